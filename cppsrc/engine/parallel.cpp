// The size below which parallel_for stays on the calling thread.
#include "engine/parallel.h"

#include <atomic>

namespace veltor {

namespace {
std::atomic<std::size_t> threshold{kDefaultParallelThreshold};
}

std::size_t parallel_threshold() { return threshold.load(std::memory_order_relaxed); }

void set_parallel_threshold(std::size_t items) {
    threshold.store(items, std::memory_order_relaxed);
}

}  // namespace veltor
