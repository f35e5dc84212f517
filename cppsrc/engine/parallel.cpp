// The size below which parallel_for stays on the calling thread, and whether this
// process may start OpenMP teams at all (not in a child forked after a team existed).
#include "engine/parallel.h"

#include <atomic>

#include <pthread.h>

namespace veltor {

namespace {
std::atomic<std::size_t> threshold{kDefaultParallelThreshold};
std::atomic<bool> team_started{false};
std::atomic<bool> team_lost{false};

// Runs in the child right after fork(), before fork() returns there. Only
// async-signal-safe work: two atomic operations.
void after_fork_in_child() {
    if (team_started.load(std::memory_order_relaxed)) team_lost.store(true, std::memory_order_relaxed);
}
}  // namespace

bool threads_usable() { return !team_lost.load(std::memory_order_relaxed); }

void note_team_started() {
    // Registered once, before the first team, so no fork can slip in between.
    static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    (void)registered;
    team_started.store(true, std::memory_order_relaxed);
}

std::size_t parallel_threshold() { return threshold.load(std::memory_order_relaxed); }

void set_parallel_threshold(std::size_t items) {
    threshold.store(items, std::memory_order_relaxed);
}

}  // namespace veltor
