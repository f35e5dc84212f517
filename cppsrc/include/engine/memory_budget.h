// How much memory this process can still obtain, the error raised before a step of a
// simulation that would need more (far better than the kernel's OOM killer), and the
// one place where memory kept for reuse is made to give way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/memory_tuning.h"

namespace veltor {

// A std::bad_alloc, so that every caller that handles allocation failure handles it
// too (the Python binding turns it into MemoryError with this message).
class memory_exhausted : public std::bad_alloc {
 public:
  memory_exhausted(const std::string& step, std::size_t needed, std::size_t available);
  const char* what() const noexcept override { return message_.what(); }
  std::size_t needed() const noexcept { return needed_; }
  std::size_t available() const noexcept { return available_; }

 private:
  std::runtime_error message_;  // copies without throwing, unlike std::string
  std::size_t needed_;
  std::size_t available_;
};

// What the system says about memory. The budget reads it through this interface only,
// so that tests can put a fake in its place.
struct memory_figures {
  virtual ~memory_figures() = default;
  // The machine's MemAvailable and the room left under the memory cgroups (page cache
  // counted as free), the least of them; SIZE_MAX when none can be read.
  virtual std::size_t system_room() = 0;
  // Whether RLIMIT_AS is set (one getrlimit call for the system's figures).
  virtual bool address_space_limited() = 0;
  // RLIMIT_AS less VmSize; SIZE_MAX without a limit or when VmSize cannot be read.
  virtual std::size_t address_space_room() = 0;
};
// Puts `figures` in place of the system's for the whole process (nullptr: the
// system's again). For tests; the caller keeps the object alive while it is in place.
void use_memory_figures(memory_figures* figures) noexcept;

// The figures in place: under an address-space limit a thread that cannot be created
// ends the process, and stacks and mappings take the room whether touched or not.
bool address_space_limited();
std::size_t address_space_room();

// The figure the checks go by, for tests and tools (the checks read it in their own
// steps). Measured, it is system_room() with memory kept for
// reuse counted as the kernel will see it once it gives way, less kUncountedMemory and
// a kPageTableShare-th, and at most the address space left beside what is kept.
// VELTOR_AVAILABLE_MEMORY replaces it: a whole number of bytes, or of KiB, MiB, GiB
// or TiB with the suffix K, M, G or T (KiB, MiB, GiB, TiB alike), 0 meaning no memory
// at all; unset or empty, the figure is measured. Any other value throws
// std::invalid_argument naming the variable and the value.
std::size_t available_memory();
// The figure as measured, whatever VELTOR_AVAILABLE_MEMORY says: for choices that
// follow the kernel's own pressure.
std::size_t measured_available_memory();

// Throws memory_exhausted when `bytes` exceed available_memory(). `step` names what
// the memory is for, as in "measuring qubit 3". With the figure measured, a need
// under kSmallMemoryNeed passes without a look; a given figure applies to every need.
// Kept memory counts as available: beside a given figure the oldest gives way until
// the need fits beside the rest; a measured figure that refuses is read again once it
// has all gone; beside a measured figure that admits the need, while no share runs,
// eager kept memory over a kEagerShareOfRoom-th of what the step leaves is made lazy,
// so that the kernel can take back the room the figure counted it as.
void require_memory(std::size_t bytes, const std::string& step);

// While one lives on a thread, require_memory on that thread returns at once: the
// work's whole peak was reserved up front by a plan, so its steps are covered, and its
// outcome must not hang on a reading taken while other planned work allocates beside
// it. Kept memory still gives way to new blocks (make_room_for_block).
class planned_steps_scope {
 public:
  planned_steps_scope() noexcept;
  ~planned_steps_scope();
  planned_steps_scope(const planned_steps_scope&) = delete;
  planned_steps_scope& operator=(const planned_steps_scope&) = delete;
};

// What a keeper of reusable memory holds (see memory_reclaimer).
struct kept_memory {
  std::size_t bytes = 0;      // all of it, lazily freed or not: it all takes address space
  std::size_t eager = 0;      // not lazily freed: the kernel counts it as used
  // In use or kept eager, written since it was lazily freed: the kernel lists it as
  // reclaimable until it next scans it, though it is used.
  std::size_t rewritten = 0;
};

// Memory that the process keeps for reuse and can give back: the state blocks' caches.
struct memory_reclaimer {
  virtual ~memory_reclaimer() = default;
  // A snapshot. Read under the budget's lock: it takes no lock and allocates nothing.
  virtual kept_memory kept() noexcept = 0;
  // Gives memory back, oldest first, until at most `bytes` are kept; returns the bytes
  // given back.
  virtual std::size_t give_back_over(std::size_t bytes) noexcept = 0;
  // Lazily frees (MADV_FREE) all that is kept eager.
  virtual void make_lazy() noexcept = 0;
};
// Makes `reclaimer` the one the budget counts and makes give way, for the life of the
// process. Call it before it keeps anything.
void register_memory_reclaimer(memory_reclaimer* reclaimer) noexcept;

// Kept memory gives way: the oldest goes back until at most `keep_at_most` bytes are
// kept; then, where over `eager_at_most` bytes are eager, all of it is made lazy.
// Returns the bytes given back. Every way the engine makes room goes through here.
std::size_t make_room(std::size_t keep_at_most, std::size_t eager_at_most = SIZE_MAX) noexcept;

// Between calls: eager kept memory from kSmallMemoryNeed up that is over a
// kEagerShareOfRoom-th of the measured figure is made lazy, so that the rest of the
// program never meets it; a reading that found room for as much within
// kEagerRecheckNs is not taken again.
void settle_kept_memory() noexcept;

// Called before a new block is mapped while no kept block could serve it:
// where shares are outstanding, the oldest kept memory gives way until the shares and
// what is kept fit in the figure together. Blocks that work reuses within its share
// need no room, so kept blocks stay until new memory needs their place.
void make_room_for_block() noexcept;

// Called before `bytes` of address space are mapped outside the state blocks (a
// worker's stack and malloc arena): kept memory gives way as before a new block and, under an
// address-space limit, until the mapping fits beside the rest. Returns the address
// space left then (SIZE_MAX without a limit).
std::size_t make_room_for_mapping(std::size_t bytes) noexcept;

// A share of the memory that work running side by side (the parts of a "parallel"
// simulation) claims before it allocates: each such check alone would pass, and then
// together they would exceed memory. Shares are counted against the figure that
// available_memory() gave while no share was held, so memory that running work has
// already allocated is not counted twice. A running share goes back when it is
// destroyed; keep() turns it into a share of a result that outlives the work, which
// still counts but is no longer waited for.
class memory_reservation {
 public:
  memory_reservation() noexcept = default;
  memory_reservation(memory_reservation&& other) noexcept;
  memory_reservation& operator=(memory_reservation&& other) noexcept;
  memory_reservation(const memory_reservation&) = delete;
  memory_reservation& operator=(const memory_reservation&) = delete;
  ~memory_reservation();

  // Holds only `bytes` (at most what it holds now) from now on, for a result.
  void keep(std::size_t bytes);
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  friend memory_reservation reserve_memory(std::size_t bytes, const std::string& step);
  friend bool try_reserve_memory(std::size_t bytes, const std::string& step, memory_reservation& out);

  memory_reservation(std::size_t bytes, unsigned generation) noexcept
      : bytes_(bytes), held_(true), running_(true), generation_(generation) {}
  void release() noexcept;

  std::size_t bytes_ = 0;
  bool held_ = false;
  bool running_ = false;
  // The ledger's generation when it was granted: a child made by fork() starts with
  // no shares, and the parent's, which it may still hold in objects, count for nothing.
  unsigned generation_ = 0;
};

// Claims `bytes` for work that is about to run. When they do not fit beside the
// running shares, waits for those to go back outside the host (outside_host: their
// owners may need the host's lock to finish), calling interruption_point() every
// kShareWaitSlice (which may throw to end the wait). Throws memory_exhausted at once
// when they would not fit even if no other work were running, so no wait is endless:
// a waiting caller holds no share, and running work does not wait. Kept memory counts
// beside the shares, but gives way only when new memory is mapped
// (make_room_for_block), since the work granted a share reuses it. Small shares under
// a measured figure do not each read it: up to kSmallMemoryNeed of them in all go on
// its last reading, but a share that does not fit on a reading left by earlier work
// reads it again before it is refused or waits.
memory_reservation reserve_memory(std::size_t bytes, const std::string& step);

// The same claim without the wait: false, leaving `out` as it was, when the bytes do
// not fit beside the running shares now; else `out` holds the share (what it held
// before goes back). Throws memory_exhausted as reserve_memory does.
bool try_reserve_memory(std::size_t bytes, const std::string& step, memory_reservation& out);

// What the shares leave of the figure now, after a fresh reading where the last one
// was left by earlier work: for a refusal's message where a claim cannot wait.
std::size_t unclaimed_memory();

// a * b and a + b, saturating at SIZE_MAX instead of wrapping.
std::size_t saturating_mul(std::size_t a, std::size_t b);
std::size_t saturating_add(std::size_t a, std::size_t b);

// Bytes of the amplitudes of `qubits` qubits (SIZE_MAX when not addressable).
std::size_t state_bytes(unsigned long qubits);

}  // namespace veltor
