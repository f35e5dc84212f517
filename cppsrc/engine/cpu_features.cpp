// Run-time check for the AVX-512 kernel loops, with a switch for tests.
#include "engine/cpu_features.h"

#include <atomic>

namespace veltor {

namespace {
bool detect() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
}

std::atomic<bool>& enabled_flag() {
    static std::atomic<bool> flag{detect()};
    return flag;
}
}  // namespace

bool wide_vectors_supported() {
    static const bool supported = detect();
    return supported;
}

bool wide_vectors_enabled() { return enabled_flag().load(std::memory_order_relaxed); }

bool set_wide_vectors(bool enabled) {
    return enabled_flag().exchange(enabled && wide_vectors_supported(), std::memory_order_relaxed);
}

}  // namespace veltor
