// One pthread_atfork registration for the whole engine, which runs the hooks of every
// piece in a fixed order.
#include "engine/fork_hooks.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <pthread.h>

namespace veltor {

namespace {

fork_hooks registered[kMostForkHooks];
// Hooks are written before the count that publishes them.
std::atomic<int> count{0};
std::mutex adding;

void run_prepare() {
    const int n = count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (registered[i].prepare != nullptr) registered[i].prepare();
}

void run_parent() {
    for (int i = count.load(std::memory_order_acquire); i-- > 0;)
        if (registered[i].parent != nullptr) registered[i].parent();
}

void run_child() {
    for (int i = count.load(std::memory_order_acquire); i-- > 0;)
        if (registered[i].child != nullptr) registered[i].child();
}

}  // namespace

void register_fork_hooks(const fork_hooks& hooks) noexcept {
    const std::lock_guard<std::mutex> lock(adding);
    static const bool installed = pthread_atfork(&run_prepare, &run_parent, &run_child) == 0;
    const int n = count.load(std::memory_order_relaxed);
    if (!installed || n == kMostForkHooks) std::abort();
    registered[n] = hooks;
    count.store(n + 1, std::memory_order_release);
}

}  // namespace veltor
