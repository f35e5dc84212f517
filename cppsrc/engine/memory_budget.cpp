// Reads the memory that the process can still get, holds the shares of work running
// side by side, and makes memory kept for reuse give way when that room is taken.
#include "engine/memory_budget.h"

#include <algorithm>
#include <atomic>
#include <complex>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <sys/resource.h>

#include "engine/cgroup_memory.h"
#include "engine/fork_hooks.h"
#include "engine/interruption.h"
#include "engine/steady_time.h"

namespace veltor {

namespace {

// Sizes in messages: a figure under 1 MiB must not print as 0.0 MiB.
std::string size_text(std::size_t bytes) {
  char text[64];
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  else if (bytes < (std::size_t(1) << 20))
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// "needs X of memory, but only Y is available"; where X and Y round to the same text,
// the exact bytes tell them apart.
std::string shortage_text(const std::string& step, std::size_t needed, std::size_t available) {
  if (needed == SIZE_MAX)
    return step + " needs more memory than can be addressed (" + size_text(available) + " is available)";
  std::string need = size_text(needed), room = size_text(available);
  if (need == room && needed != available) {
    need += " (" + std::to_string(needed) + " bytes)";
    room += " (" + std::to_string(available) + " bytes)";
  }
  return step + " needs " + need + " of memory, but only " + room + " is available";
}

// VELTOR_AVAILABLE_MEMORY: digits, then nothing or one binary unit. False for
// anything else, and for a figure that does not fit in a size_t.
bool parse_memory_figure(const std::string& text, std::size_t& bytes) {
  std::size_t digits = 0;
  std::size_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const std::size_t digit = static_cast<std::size_t>(text[digits] - '0');
    if (value > (SIZE_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return false;
  const std::string unit = text.substr(digits);
  static const char* const units[] = {"K", "M", "G", "T"};
  unsigned shift = 0;
  if (!unit.empty()) {
    for (unsigned i = 0; i < 4 && shift == 0; ++i)
      if (unit == units[i] || unit == std::string(units[i]) + "iB") shift = 10 * (i + 1);
    if (shift == 0) return false;
  }
  if (value > (SIZE_MAX >> shift)) return false;
  bytes = value << shift;
  return true;
}

// The figure given by VELTOR_AVAILABLE_MEMORY, if any: cheap to get, and applied
// exactly to every need.
bool given_figure(std::size_t& bytes) {
  const char* given = std::getenv("VELTOR_AVAILABLE_MEMORY");
  if (given == nullptr || *given == '\0') return false;
  if (!parse_memory_figure(given, bytes))
    throw std::invalid_argument(std::string("VELTOR_AVAILABLE_MEMORY is \"") + given +
                                "\": give a whole number of bytes, or of KiB, MiB, GiB or TiB "
                                "followed by K, M, G or T (for example 8G)");
  return true;
}

// "Key:   123 kB" from a /proc file, in bytes.
bool read_kib_field(const char* path, const std::string& key, std::size_t& bytes) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      bytes = static_cast<std::size_t>(std::strtoull(line.c_str() + key.size(), nullptr, 10)) * 1024;
      return true;
    }
  }
  return false;
}

// Several /proc and cgroup files, which cost far more to read than a small
// simulation takes.
struct system_figures final : memory_figures {
  std::size_t system_room() override {
    std::size_t machine = SIZE_MAX;
    if (!read_kib_field("/proc/meminfo", "MemAvailable:", machine)) machine = SIZE_MAX;
    return std::min(machine, cgroup_available());
  }
  bool address_space_limited() override {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  }
  std::size_t address_space_room() override {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    std::size_t used = 0;
    if (!read_kib_field("/proc/self/status", "VmSize:", used)) return SIZE_MAX;
    return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
  }
};

std::atomic<memory_figures*> figures_in_place{nullptr};

memory_figures& figures() {
  if (memory_figures* in_place = figures_in_place.load(std::memory_order_acquire)) return *in_place;
  static system_figures* const system = new system_figures();  // threads may outlive exit
  return *system;
}

std::atomic<memory_reclaimer*> reclaimer{nullptr};

kept_memory kept_now() noexcept {
  memory_reclaimer* r = reclaimer.load(std::memory_order_acquire);
  return r != nullptr ? r->kept() : kept_memory{};
}

// Kept memory counts as available, as it gives way before memory is taken on that
// count: the kernel counts lazily freed pages so already, the eager ones as used, and
// rewritten ones as reclaimable though they are used. It all takes address space.
std::size_t measured_figure() {
  const kept_memory kept = kept_now();
  std::size_t room = figures().system_room();
  if (room != SIZE_MAX) {
    room = saturating_add(room, kept.eager);
    room = room > kept.rewritten ? room - kept.rewritten : 0;
    const std::size_t headroom = kUncountedMemory + room / kPageTableShare;
    room = room > headroom ? room - headroom : 0;
  }
  const std::size_t address = figures().address_space_room();
  if (address != SIZE_MAX) room = std::min(room, saturating_add(address, kept.bytes));
  return room;
}

// The eager bytes that the last look found room for, and when (steady clock, ns).
std::atomic<std::size_t> eager_found_room{0};
std::atomic<std::int64_t> eager_found_room_at{0};

// Work whose steps a plan covers, on this thread (planned_steps_scope).
thread_local int planned_steps = 0;

bool shares_running() noexcept;

}  // namespace

void use_memory_figures(memory_figures* in_place) noexcept {
  figures_in_place.store(in_place, std::memory_order_release);
}

bool address_space_limited() { return figures().address_space_limited(); }

std::size_t address_space_room() { return figures().address_space_room(); }

memory_exhausted::memory_exhausted(const std::string& step, std::size_t needed, std::size_t available)
    : message_(shortage_text(step, needed, available)), needed_(needed), available_(available) {}

std::size_t available_memory() {
  std::size_t given = 0;
  return given_figure(given) ? given : measured_figure();
}

std::size_t measured_available_memory() { return measured_figure(); }

std::size_t make_room(std::size_t keep_at_most, std::size_t eager_at_most) noexcept {
  memory_reclaimer* r = reclaimer.load(std::memory_order_acquire);
  if (r == nullptr) return 0;
  std::size_t given_back = 0;
  if (r->kept().bytes > keep_at_most) given_back = r->give_back_over(keep_at_most);
  if (keep_at_most == 0) eager_found_room.store(0);  // memory is short: look again next time
  if (eager_at_most == SIZE_MAX) return given_back;
  const std::size_t eager = r->kept().eager;
  if (eager == 0) return given_back;
  if (eager > eager_at_most) {
    eager_found_room.store(0);
    r->make_lazy();
  } else {
    eager_found_room.store(eager_at_most);
    eager_found_room_at.store(steady_ns());
  }
  return given_back;
}

void settle_kept_memory() noexcept {
  const std::size_t eager = kept_now().eager;
  if (eager < kSmallMemoryNeed) return;  // not worth reading the figures for
  if (eager <= eager_found_room.load() && steady_ns() - eager_found_room_at.load() < kEagerRecheckNs) return;
  std::size_t room = 0;
  try {
    room = measured_figure();
  } catch (...) {  // unreadable: be careful
  }
  make_room(SIZE_MAX, room / kEagerShareOfRoom);
}

void require_memory(std::size_t bytes, const std::string& step) {
  if (planned_steps > 0) return;
  std::size_t room = 0;
  if (given_figure(room)) {
    // Kept memory counts against a figure given by hand, as shares do.
    if (bytes <= room) make_room(room - bytes);
  } else {
    if (bytes < kSmallMemoryNeed) return;
    // Giving kept memory back before a refusal also mends a reading that the kernel's
    // lists had not caught up with.
    room = measured_figure();
    if (bytes > room && make_room(0) > 0) room = measured_figure();
    // Work on shares has make_room_for_block instead.
    if (bytes <= room && !shares_running()) make_room(SIZE_MAX, (room - bytes) / kEagerShareOfRoom);
  }
  if (bytes > room) throw memory_exhausted(step, bytes, room);
}

planned_steps_scope::planned_steps_scope() noexcept { ++planned_steps; }

planned_steps_scope::~planned_steps_scope() { --planned_steps; }

namespace {

// The shares of work running side by side, process wide: simulations of different
// calls (a call made from a signal handler during another) share the machine too.
// Kept memory counts beside the shares, so that what the process holds stays within
// the figure; it gives way when a new block is mapped (make_room_for_block), not when
// a share is granted, since the work that gets the share is likely to reuse it.
struct share_ledger {
  std::mutex mutex;
  std::condition_variable returned;
  // available_memory() when the first outstanding share was made.
  std::size_t figure = 0;
  std::size_t held = 0;     // every outstanding share, kept ones included
  std::size_t kept = 0;     // shares of results, which go back only when their owner is done
  // With the figure measured, small shares may go on an earlier reading (see
  // update_figure): `stale` while the outstanding shares stand on one, `unread` the
  // bytes let in on it since it was read, `measured` once there is a reading at all.
  bool stale = false;
  bool measured = false;
  std::size_t unread = 0;
  // Bumped in a child made by fork(): the shares granted before belong to threads that
  // the child does not have.
  unsigned generation = 0;
  // Bumped whenever shares go back, so that a waiter misses none between its look and
  // its wait.
  unsigned returns = 0;
};

share_ledger* ledger_instance = nullptr;

// fork() may come while another thread holds the ledger (a signal handler that forks
// during a "parallel" call): the lock is taken around it, so the child gets it free.
void lock_ledger() noexcept { ledger_instance->mutex.lock(); }
void unlock_ledger() noexcept { ledger_instance->mutex.unlock(); }

// The parent's shares would never come back in the child, whose calls would then
// wait for them for ever or be refused: the child starts with none, and reads the
// figure again.
void start_child_ledger() noexcept {
  share_ledger* l = ledger_instance;
  // Threads that waited for a share in the parent are not in the child.
  new (&l->returned) std::condition_variable();
  l->held = 0;
  l->kept = 0;
  l->stale = true;
  l->measured = false;
  l->unread = 0;
  ++l->generation;
  l->mutex.unlock();  // taken by lock_ledger on this very thread
}

share_ledger& ledger() {
  static share_ledger* const instance = [] {
    ledger_instance = new share_ledger();  // never destroyed: threads may outlive exit
    set_fork_hooks(fork_piece::share_ledger, {&lock_ledger, &unlock_ledger, &start_child_ledger});
    return ledger_instance;
  }();
  return *instance;
}

// Made as the engine is loaded, so that no fork() meets them half made.
const bool made_at_load = (ledger(), figures(), true);

// Brings l.figure up to date for a share of `bytes`, under the ledger's lock. The
// figure is read when no share is outstanding, so that it does not count running
// work twice. Small shares, as small needs elsewhere, do not each read the system's
// figures: they go on the last reading until together they have let in
// kSmallMemoryNeed since it, or until one does not fit on it (`recheck`). The first
// large share then reads it again, even beside small running shares, which it counts
// twice at a cost of under kSmallMemoryNeed.
void update_figure(share_ledger& l, std::size_t bytes, bool recheck) {
  std::size_t given = 0;
  if (given_figure(given)) {
    if (l.held == 0) l.figure = given;
    l.measured = false;
    return;
  }
  if (!l.stale) return;
  if (l.measured && !recheck && saturating_add(l.unread, bytes) < kSmallMemoryNeed) return;
  l.figure = measured_figure();
  if (address_space_limited()) l.figure = l.figure > kShareSlack ? l.figure - kShareSlack : 0;
  l.measured = true;
  l.stale = false;
  l.unread = 0;
}

bool shares_running() noexcept {
  share_ledger& l = ledger();
  const std::lock_guard<std::mutex> lock(l.mutex);
  return l.held > l.kept;
}

bool fits(const share_ledger& l, std::size_t bytes) { return l.held <= l.figure && bytes <= l.figure - l.held; }

// One look, under the ledger's lock, at whether a share of `bytes` fits now. Before
// it is refused or made to wait, a reading left by earlier work is taken again.
// Throws memory_exhausted when it would not fit even alone.
bool fits_now(share_ledger& l, std::size_t bytes, const std::string& step) {
  if (l.held == 0) l.stale = true;  // the last reading, if any, was taken for earlier work
  update_figure(l, bytes, false);
  if (fits(l, bytes)) return true;
  if (l.stale) {
    update_figure(l, bytes, true);
    if (fits(l, bytes)) return true;
  }
  // Kept shares stay until their call ends, so they bound even a caller alone.
  const std::size_t alone = l.figure > l.kept ? l.figure - l.kept : 0;
  if (bytes > alone) throw memory_exhausted(step, bytes, alone);
  return false;
}

// Under the ledger's lock, once the bytes fit.
void count_in(share_ledger& l, std::size_t bytes) {
  l.held += bytes;
  if (l.stale) l.unread += bytes;
}

}  // namespace

void register_memory_reclaimer(memory_reclaimer* keeper) noexcept {
  reclaimer.store(keeper, std::memory_order_release);
}

memory_reservation reserve_memory(std::size_t bytes, const std::string& step) {
  share_ledger& l = ledger();
  for (;;) {
    unsigned seen = 0;
    {
      const std::lock_guard<std::mutex> lock(l.mutex);
      if (fits_now(l, bytes, step)) {
        count_in(l, bytes);
        return memory_reservation(bytes, l.generation);
      }
      seen = l.returns;
    }
    // Here some share is running (with none, held == kept and the bytes would fit),
    // and running work goes back without waiting for anybody. The share's owner may
    // need the host's lock to finish (a call interrupted by a signal handler that let
    // this caller in), so the wait holds none of it.
    outside_host waiting;
    {
      std::unique_lock<std::mutex> lock(l.mutex);
      l.returned.wait_for(lock, kShareWaitSlice, [&] { return l.returns != seen; });
    }
    waiting.enter();
    interruption_point();
  }
}

bool try_reserve_memory(std::size_t bytes, const std::string& step, memory_reservation& out) {
  share_ledger& l = ledger();
  memory_reservation share;
  {
    const std::lock_guard<std::mutex> lock(l.mutex);
    if (!fits_now(l, bytes, step)) return false;
    count_in(l, bytes);
    share = memory_reservation(bytes, l.generation);
  }
  out = std::move(share);  // what `out` held goes back outside the lock
  return true;
}

std::size_t unclaimed_memory() {
  share_ledger& l = ledger();
  const std::lock_guard<std::mutex> lock(l.mutex);
  if (l.held == 0) l.stale = true;
  update_figure(l, 0, true);
  return l.figure > l.held ? l.figure - l.held : 0;
}

void make_room_for_block() noexcept {
  share_ledger& l = ledger();
  std::size_t room = 0;
  {
    const std::lock_guard<std::mutex> lock(l.mutex);
    if (l.held == 0) return;  // no shares: require_memory looks after the steps
    room = l.figure > l.held ? l.figure - l.held : 0;
  }
  make_room(room);
}

std::size_t make_room_for_mapping(std::size_t bytes) noexcept {
  make_room_for_block();
  std::size_t room = 0;  // unreadable (no memory for the reading): no room
  try {
    room = address_space_room();
  } catch (...) {
  }
  if (room == SIZE_MAX || room >= bytes) return room;
  // Every kept byte takes address space, eager or lazily freed.
  const std::size_t short_by = bytes - room, kept = kept_now().bytes;
  return saturating_add(room, make_room(kept > short_by ? kept - short_by : 0));
}

memory_reservation::memory_reservation(memory_reservation&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)), held_(std::exchange(other.held_, false)), running_(other.running_),
      generation_(other.generation_) {}

memory_reservation& memory_reservation::operator=(memory_reservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
    held_ = std::exchange(other.held_, false);
    running_ = other.running_;
    generation_ = other.generation_;
  }
  return *this;
}

memory_reservation::~memory_reservation() { release(); }

void memory_reservation::keep(std::size_t bytes) {
  if (!held_) return;
  share_ledger& l = ledger();
  {
    const std::lock_guard<std::mutex> lock(l.mutex);
    if (bytes > bytes_) bytes = bytes_;
    if (generation_ != l.generation) {  // granted before a fork, in the parent
      bytes_ = bytes;
      running_ = false;
      return;
    }
    l.held -= bytes_ - bytes;
    if (!running_) l.kept -= bytes_;
    l.kept += bytes;
    bytes_ = bytes;
    running_ = false;
    ++l.returns;
  }
  l.returned.notify_all();
}

void memory_reservation::release() noexcept {
  if (!held_) return;
  share_ledger& l = ledger();
  {
    const std::lock_guard<std::mutex> lock(l.mutex);
    if (generation_ == l.generation) {
      l.held -= bytes_;
      if (!running_) l.kept -= bytes_;
      ++l.returns;
    }
  }
  held_ = false;
  bytes_ = 0;
  l.returned.notify_all();
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > SIZE_MAX / a) return SIZE_MAX;
  return a * b;
}

std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

std::size_t state_bytes(unsigned long qubits) {
  if (qubits >= 60) return SIZE_MAX;
  return (std::size_t(1) << qubits) * sizeof(std::complex<double>);
}

}  // namespace veltor
