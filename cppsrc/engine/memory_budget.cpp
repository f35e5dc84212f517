// Reads the memory that the process can still get from /proc and the cgroup files.
#include "engine/memory_budget.h"

#include <atomic>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <pthread.h>
#include <sys/resource.h>

#include "engine/cgroup_memory.h"
#include "engine/interruption.h"
#include "engine/state_vector.h"

namespace veltor {

namespace {

std::atomic<bool> testing_figure_set{false};
std::atomic<std::size_t> testing_figure{0};
std::atomic<std::size_t (*)()> testing_reader{nullptr};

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

// The figure set for testing or by VELTOR_AVAILABLE_MEMORY, if any: cheap to get, and
// applied exactly to every need.
bool given_figure(std::size_t& bytes) {
  if (testing_figure_set.load(std::memory_order_acquire)) {
    bytes = testing_figure.load(std::memory_order_relaxed);
    return true;
  }
  const char* forced = std::getenv("VELTOR_AVAILABLE_MEMORY");
  if (forced == nullptr || *forced == '\0') return false;
  if (!parse_memory_figure(forced, bytes))
    throw std::invalid_argument(std::string("VELTOR_AVAILABLE_MEMORY is \"") + forced +
                                "\": give a whole number of bytes, or of KiB, MiB, GiB or TiB "
                                "followed by K, M, G or T (for example 8G)");
  return true;
}

// Memory taken beside the checked needs, besides page tables (see measured_figure).
constexpr std::size_t kUncountedMemory = std::size_t(4) << 20;

// The system's figures: several /proc and cgroup files, which cost far more to read
// than a small simulation takes. Blocks kept for reuse count as available, as they
// give way before memory is taken on that count: the kernel counts lazily freed pages
// so already (as reclaimable, beside the page cache), the others as used; all of them
// take address space. Blocks written again after they were lazily freed, in use or
// kept eager, count as used, which the kernel's lists may not show yet.
std::size_t measured_figure() {
  if (std::size_t (*reader)() = testing_reader.load(std::memory_order_acquire)) return reader();
  std::size_t room = SIZE_MAX, machine = 0;
  if (read_kib_field("/proc/meminfo", "MemAvailable:", machine)) room = machine;
  const std::size_t group = cgroup_available();
  if (group < room) room = group;
  if (room != SIZE_MAX) {
    room = saturating_add(room, eager_cached_block_bytes());
    const std::size_t rewritten = rewritten_block_bytes();
    room = room > rewritten ? room - rewritten : 0;
    // What no check counts comes out of the same memory: page tables (1/512 of what
    // is mapped on 4 KiB pages), a huge page that rounds up the end of a block, the
    // small allocations of the allocator and the interpreter. Kept out of the figure,
    // so that a step that passes its check is not the one that the kernel kills.
    const std::size_t headroom = kUncountedMemory + room / 512;
    room = room > headroom ? room - headroom : 0;
  }
  const std::size_t address = address_space_room();
  if (address != SIZE_MAX) {
    const std::size_t beside_kept = saturating_add(address, cached_block_bytes());
    if (beside_kept < room) room = beside_kept;
  }
  return room;
}

// Whether work runs on shares now (see reserve_memory); kept results' shares aside.
bool shares_running() noexcept;

}  // namespace

std::size_t address_space_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t used = 0;
  if (!read_kib_field("/proc/self/status", "VmSize:", used)) return SIZE_MAX;
  return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
}

memory_exhausted::memory_exhausted(const std::string& step, std::size_t needed, std::size_t available)
    : message_(shortage_text(step, needed, available)), needed_(needed), available_(available) {}

std::size_t available_memory() {
  std::size_t given = 0;
  return given_figure(given) ? given : measured_figure();
}

std::size_t measured_available_memory() { return measured_figure(); }

void set_available_memory_for_testing(std::size_t bytes) {
  testing_figure.store(bytes, std::memory_order_relaxed);
  testing_figure_set.store(true, std::memory_order_release);
}

void clear_available_memory_for_testing() { testing_figure_set.store(false, std::memory_order_release); }

void set_memory_reader_for_testing(std::size_t (*reader)()) { testing_reader.store(reader, std::memory_order_release); }

namespace {
thread_local bool steps_planned = false;
}  // namespace

planned_steps_scope::planned_steps_scope() noexcept : previous_(steps_planned) { steps_planned = true; }
planned_steps_scope::~planned_steps_scope() { steps_planned = previous_; }

void require_memory(std::size_t bytes, const std::string& step) {
  if (steps_planned) return;
  std::size_t room = 0;
  if (given_figure(room)) {
    // Blocks kept for reuse count against a figure given by hand, as shares do: the
    // oldest give way until the step fits beside the rest.
    if (bytes <= room && saturating_add(bytes, cached_block_bytes()) > room) release_cached_blocks_over(room - bytes);
  } else {
    if (bytes < kSmallMemoryNeed) return;
    // Kept blocks count as available; giving them back before a refusal also mends a
    // reading that the kernel's lists had not caught up with.
    room = measured_figure();
    if (bytes > room && release_cached_blocks() > 0) room = measured_figure();
    // The figure counted eager kept blocks as room, and the step is about to take
    // memory on it: where they are a notable part of what will be left, the kernel
    // must be able to take them back (work on shares has make_room_for_block instead).
    if (bytes <= room && eager_cached_block_bytes() > 0 && !shares_running()) kept_blocks_give_way(room - bytes);
  }
  if (bytes > room) throw memory_exhausted(step, bytes, room);
}

namespace {

// The shares of work running side by side, process wide: simulations of different
// calls (a call made from a signal handler during another) share the machine too.
// Blocks kept for reuse (cached_block_bytes) count beside the shares: what the
// process holds stays within the figure. They give way when a new block is mapped
// (make_room_for_block), not when a share is granted: the work that gets the share
// is likely to reuse them.
struct share_ledger {
  std::mutex mutex;
  std::condition_variable returned;
  // available_memory() when the first outstanding share was made, kept blocks
  // counted as available.
  std::size_t figure = 0;
  std::size_t held = 0;     // every outstanding share, kept ones included
  std::size_t kept = 0;     // shares of results, which go back only when their owner is done
  // Room taken for as long as any other share is outstanding (reserve_lasting_room).
  std::size_t lasting = 0;
  // With the figure measured, small shares may go on an earlier reading (see
  // update_figure): `stale` while the outstanding shares stand on one, `unread` the
  // bytes let in on it since it was read, `measured` once there is a reading at all.
  bool stale = false;
  bool measured = false;
  std::size_t unread = 0;
  // Bumped in a child made by fork(): the shares granted before belong to threads that
  // the child does not have, so the child starts with none (see after_fork_in_child).
  unsigned generation = 0;
};

share_ledger* ledger_instance = nullptr;

// fork() may come while another thread holds the ledger (a signal handler that forks
// during a "parallel" call): the lock is taken around it, so the child gets it free.
void before_fork() noexcept {
  if (ledger_instance != nullptr) ledger_instance->mutex.lock();
}
void after_fork_in_parent() noexcept {
  if (ledger_instance != nullptr) ledger_instance->mutex.unlock();
}
// The parent's shares would never come back in the child, whose calls would then
// wait for them for ever or be refused: the child starts with fresh shares, and the
// parent's figure is read again.
void after_fork_in_child() noexcept {
  share_ledger* l = ledger_instance;
  if (l == nullptr) return;
  // Threads that waited for a share in the parent are not in the child.
  new (&l->returned) std::condition_variable();
  l->held = 0;
  l->kept = 0;
  l->lasting = 0;
  l->stale = true;
  l->measured = false;
  l->unread = 0;
  ++l->generation;
  l->mutex.unlock();  // taken by before_fork on this very thread
}

share_ledger& ledger() {
  static share_ledger* const instance = [] {
    ledger_instance = new share_ledger();  // never destroyed: threads may outlive exit
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return ledger_instance;
  }();
  return *instance;
}

// Room that shares leave under an address-space limit (see update_figure).
constexpr std::size_t kShareSlack = std::size_t(2) << 20;

// How often a waiting caller looks at its interruption check.
constexpr std::chrono::milliseconds kShareWaitSlice{20};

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
  // Under an address-space limit the shares leave room for what no share counts and
  // what must not fail: a thread's first allocations (its thread-local data, where
  // glibc ends the process when it cannot have them; libgomp's, where libgomp does),
  // and the small allocations of the calling threads meanwhile.
  rlimit limit{};
  if (testing_reader.load(std::memory_order_acquire) == nullptr && getrlimit(RLIMIT_AS, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY)
    l.figure = l.figure > kShareSlack ? l.figure - kShareSlack : 0;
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

// Under the ledger's lock, after a share went back or was kept: once no work runs on
// shares, lasting room leaves them for the figure, which it then bounds until the
// next reading sees what it holds. (A waiting caller would otherwise wait for it.)
void end_lasting_room_alone(share_ledger& l) {
  if (l.lasting == 0 || l.held - l.kept != l.lasting) return;
  l.figure = l.figure > l.lasting ? l.figure - l.lasting : 0;
  l.held -= l.lasting;
  l.lasting = 0;
}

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

}  // namespace

memory_reservation reserve_memory(std::size_t bytes, const std::string& step) {
  share_ledger& l = ledger();
  std::unique_lock<std::mutex> lock(l.mutex);
  while (!fits_now(l, bytes, step)) {
    // Here some share is running (with none, held == kept and the bytes would fit),
    // and running work goes back without waiting for anybody: this wait ends.
    l.returned.wait_for(lock, kShareWaitSlice);
    lock.unlock();
    interruption_point();
    lock.lock();
  }
  l.held += bytes;
  if (l.stale) l.unread += bytes;
  memory_reservation share;
  share.bytes_ = bytes;
  share.held_ = true;
  share.running_ = true;
  share.generation_ = l.generation;
  return share;
}

bool try_reserve_memory(std::size_t bytes, const std::string& step, memory_reservation& out) {
  share_ledger& l = ledger();
  memory_reservation share;
  {
    const std::lock_guard<std::mutex> lock(l.mutex);
    if (!fits_now(l, bytes, step)) return false;
    l.held += bytes;
    if (l.stale) l.unread += bytes;
    share.bytes_ = bytes;
    share.held_ = true;
    share.running_ = true;
    share.generation_ = l.generation;
  }
  out = std::move(share);  // gives back what `out` held, which takes the lock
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
  if (cached_block_bytes() > room) release_cached_blocks_over(room);
}

namespace {
// address_space_room, where a failure to read it (no memory for the reading) is no room.
std::size_t address_space_room_or_none() noexcept {
  try {
    return address_space_room();
  } catch (...) {
    return 0;
  }
}
}  // namespace

std::size_t make_room_for_mapping(std::size_t bytes) noexcept {
  if (cached_block_bytes() == 0) return address_space_room_or_none();
  make_room_for_block();
  const std::size_t room = address_space_room_or_none();
  if (room == SIZE_MAX || room >= bytes) return room;
  // Every kept block takes address space, eager or lazily freed.
  const std::size_t short_by = bytes - room, kept = cached_block_bytes();
  return saturating_add(room, release_cached_blocks_over(kept > short_by ? kept - short_by : 0));
}

memory_reservation::memory_reservation(memory_reservation&& other) noexcept
    : bytes_(other.bytes_), held_(other.held_), running_(other.running_), generation_(other.generation_) {
  other.held_ = false;
  other.bytes_ = 0;
}

memory_reservation& memory_reservation::operator=(memory_reservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    held_ = other.held_;
    running_ = other.running_;
    generation_ = other.generation_;
    other.held_ = false;
    other.bytes_ = 0;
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
    end_lasting_room_alone(l);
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
      end_lasting_room_alone(l);
    }
  }
  held_ = false;
  bytes_ = 0;
  l.returned.notify_all();
}

bool reserve_lasting_room(std::size_t bytes) {
  share_ledger& l = ledger();
  const std::lock_guard<std::mutex> lock(l.mutex);
  if (l.held == 0 || !fits(l, bytes)) return false;
  l.held += bytes;
  l.lasting += bytes;
  return true;
}

memory_reservation memory_reservation::split(std::size_t bytes) noexcept {
  memory_reservation part;
  if (!held_) return part;
  if (bytes > bytes_) bytes = bytes_;
  // The ledger's sums do not change: the bytes only pass from one share to the other.
  const std::lock_guard<std::mutex> lock(ledger().mutex);
  bytes_ -= bytes;
  part.bytes_ = bytes;
  part.held_ = true;
  part.running_ = running_;
  part.generation_ = generation_;
  return part;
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
