// Test helper: global operator new that fails on demand, for checking what code does
// when memory runs out at each of its allocations. Include it in exactly one source
// of a test executable (it defines the replaceable allocation functions).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

namespace failing_allocation {

// Allocations left before the next one fails on this thread; negative: none fails.
// Per thread, so that a worker thread's allocations neither fail nor use up the count.
inline long& countdown() {
  static thread_local long left = -1;
  return left;
}

// Makes the allocation after the next `n` on this thread throw std::bad_alloc, once.
inline void fail_after(long n) { countdown() = n; }
inline void stop_failing() { countdown() = -1; }
// Whether the armed failure has not happened yet (the code made fewer allocations).
inline bool still_armed() { return countdown() >= 0; }

// Runs op with its k-th allocation failing, for k = 0, 1, ... until op runs through
// without reaching the failure; on_failure(k) is called after each std::bad_alloc, so
// that it can check what op left behind. A failure that op swallows is a test failure.
// Returns how many allocations op made.
template <class Op, class OnFailure>
long fail_each_allocation(Op op, OnFailure on_failure) {
  for (long k = 0;; ++k) {
    fail_after(k);
    try {
      op();
    } catch (const std::bad_alloc&) {
      stop_failing();
      on_failure(k);
      continue;
    }
    const bool reached = !still_armed();
    stop_failing();
    if (!reached) return k;
    ADD_FAILURE() << "allocation " << k << " failed and nothing was thrown";
  }
}

}  // namespace failing_allocation

void* operator new(std::size_t bytes) {
  long& left = failing_allocation::countdown();
  if (left == 0) {
    left = -1;
    throw std::bad_alloc();
  }
  if (left > 0) --left;
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

// Not inlined: GCC would otherwise see free() of memory from operator new at each
// delete expression of this file and warn about a mismatch that is not there.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
