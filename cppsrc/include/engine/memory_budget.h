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
// RLIMIT_AS. SIZE_MAX when none of them can be read. VELTOR_AVAILABLE_MEMORY (bytes)
// or set_available_memory_for_testing replaces the figure.
std::size_t available_memory();
// 0 restores the measured figure.
void set_available_memory_for_testing(std::size_t bytes);

// Throws memory_exhausted when `bytes` exceed available_memory(). `step` names what
// the memory is for, as in "measuring qubit 3".
void require_memory(std::size_t bytes, const std::string& step);

// a * b and a + b, saturating at SIZE_MAX instead of wrapping.
std::size_t saturating_mul(std::size_t a, std::size_t b);
std::size_t saturating_add(std::size_t a, std::size_t b);

// Bytes of the amplitudes of `qubits` qubits (SIZE_MAX when not addressable).
std::size_t state_bytes(unsigned long qubits);

}  // namespace veltor
