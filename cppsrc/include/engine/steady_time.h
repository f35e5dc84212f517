// The steady clock in nanoseconds, for readings that hold for a while and are kept in atomics.
#pragma once

#include <chrono>
#include <cstdint>

namespace veltor {

inline std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace veltor
