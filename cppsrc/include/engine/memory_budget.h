// How much memory this process can still obtain, and the error raised before a step
// of a simulation that would need more: far better than the kernel's OOM killer.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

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

// The least of: the machine's MemAvailable, the room left under the memory limit of
// this process's cgroup and its ancestors (v2, else v1), and the room left under
// RLIMIT_AS. SIZE_MAX when none of them can be read.
// VELTOR_AVAILABLE_MEMORY replaces the figure: a whole number of bytes, or of KiB,
// MiB, GiB or TiB with the suffix K, M, G or T (KiB, MiB, GiB, TiB alike), 0 meaning
// no memory at all; unset or empty, the figure is measured. Any other value throws
// std::invalid_argument naming the variable and the value.
std::size_t available_memory();
// The figure as measured, whatever VELTOR_AVAILABLE_MEMORY says: for choices that
// follow the kernel's own pressure.
std::size_t measured_available_memory();
// The address space left under RLIMIT_AS (its limit less VmSize): what thread stacks
// and mappings take, whether touched or not. SIZE_MAX when there is no limit (the
// common case, answered by one getrlimit call) or VmSize cannot be read.
std::size_t address_space_room();
// Replaces the figure for this process, as VELTOR_AVAILABLE_MEMORY does (0 is 0 bytes),
// until clear_available_memory_for_testing puts back the variable or the measurement.
void set_available_memory_for_testing(std::size_t bytes);
void clear_available_memory_for_testing();
// Stands in for the reading of the system's figures (nullptr: read them again), so
// that tests can see when they are read and what follows from a reading.
void set_memory_reader_for_testing(std::size_t (*reader)());

// Needs below this are not worth reading the system's figures for: reading them costs
// more than a simulation of that size. Callers add such needs up instead.
constexpr std::size_t kSmallMemoryNeed = std::size_t(1) << 20;

// Throws memory_exhausted when `bytes` exceed available_memory(). `step` names what
// the memory is for, as in "measuring qubit 3". With the figure measured, a need
// under kSmallMemoryNeed passes without a look; a figure given by
// VELTOR_AVAILABLE_MEMORY or for testing applies to every need. Freed blocks kept for
// reuse (cached_block_bytes) count as available: beside a given figure the oldest give
// way until the need fits beside the rest, and a measured figure that refuses is read
// again once they are all gone. Beside a measured figure that admits the need, while
// no share runs, eager kept blocks give way (kept_blocks_give_way) to the room left
// after it, before the step takes its memory.
void require_memory(std::size_t bytes, const std::string& step);

// Called before a new block is mapped while no kept block could serve it:
// where shares are outstanding, the oldest kept blocks give way until the shares and
// the kept blocks fit in the figure together. Blocks that work reuses within its
// share need no room, so kept blocks stay until new memory needs their place.
void make_room_for_block() noexcept;

// Called before `bytes` of address space are mapped outside the state blocks (a
// thread's stack): kept blocks give way as they do before a new block is mapped, and
// under an address-space limit also, oldest first, until the mapping fits beside the
// rest. Returns the address space left then (SIZE_MAX without a limit): a mapping that
// still does not fit will be refused.
std::size_t make_room_for_mapping(std::size_t bytes) noexcept;

// A share of the memory that work running side by side (the parts of a "parallel"
// simulation, each on a thread of its own) claims before it allocates: each such
// check alone would pass, and then together they would exceed memory. Shares are
// counted against the figure that available_memory() gave while no share was held,
// so memory that running work has already allocated is not counted twice.
// A running share goes back when it is destroyed; keep() turns it into a share of a
// result that outlives the work, which still counts but is no longer waited for.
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
  // Takes `bytes` (at most what it holds) out of this share into a share of their own,
  // which goes back on its own: what a part's thread maps goes back only once the
  // thread is joined, after the part's own share.
  memory_reservation split(std::size_t bytes) noexcept;
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  friend memory_reservation reserve_memory(std::size_t bytes, const std::string& step);
  friend bool try_reserve_memory(std::size_t bytes, const std::string& step, memory_reservation& out);
  void release() noexcept;

  std::size_t bytes_ = 0;
  bool held_ = false;
  bool running_ = false;
  // The ledger's generation when it was granted: a child made by fork() starts with
  // no shares, and the parent's, which it may still hold in objects, count for nothing.
  unsigned generation_ = 0;
};

// Claims `bytes` for work that is about to run. When they do not fit beside the
// running shares, waits for those to go back, calling interruption_point() every few
// milliseconds (which may throw to end the wait). Throws memory_exhausted at once
// when they would not fit even if no other work were running, so no wait is endless:
// a waiting caller holds no share, and running work does not wait. Freed blocks kept
// for reuse count beside the shares, but give way only when new memory is mapped
// (make_room_for_block), since the work granted a share reuses them. Small shares
// under a measured figure do not each read it: up to
// kSmallMemoryNeed of them in all go on its last reading, but a share that does not
// fit on a reading left by earlier work reads it again before it is refused or waits.
memory_reservation reserve_memory(std::size_t bytes, const std::string& step);

// The same claim, without waiting: false, claiming nothing, when `bytes` do not fit
// beside the running shares now (after a fresh reading where the last one was left by
// earlier work). Throws memory_exhausted when they would not fit even alone.
bool try_reserve_memory(std::size_t bytes, const std::string& step, memory_reservation& out);

// What the shares leave of the figure now, after a fresh reading where the last one
// was left by earlier work: for a refusal's message where a claim cannot wait.
std::size_t unclaimed_memory();

// While one lives on a thread, require_memory on that thread checks nothing: a plan
// reserved the work's whole peak up front, so its steps are covered, and a fresh
// reading taken while other planned work allocates beside it must not refuse them.
class planned_steps_scope {
 public:
  planned_steps_scope() noexcept;
  ~planned_steps_scope();
  planned_steps_scope(const planned_steps_scope&) = delete;
  planned_steps_scope& operator=(const planned_steps_scope&) = delete;

 private:
  bool previous_;
};

// Claims `bytes` beside the outstanding shares, without waiting, for what the process
// keeps once it has taken it (a malloc arena that a new thread may make): they stay
// claimed while any work runs on shares, and are then taken off the figure until it is
// next read, which sees them. False, claiming nothing, when no share is outstanding
// or they do not fit beside the shares now.
bool reserve_lasting_room(std::size_t bytes);

// a * b and a + b, saturating at SIZE_MAX instead of wrapping.
std::size_t saturating_mul(std::size_t a, std::size_t b);
std::size_t saturating_add(std::size_t a, std::size_t b);

// Bytes of the amplitudes of `qubits` qubits (SIZE_MAX when not addressable).
std::size_t state_bytes(unsigned long qubits);

}  // namespace veltor
