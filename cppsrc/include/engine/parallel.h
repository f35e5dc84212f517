// Splits index ranges over OpenMP threads; small ranges stay on the calling thread,
// where starting a thread team would cost more than the work.
#pragma once

#include <cstddef>
#include <cstdint>

#include <omp.h>

namespace veltor {

// libgomp is not built for ThreadSanitizer, which cannot see its barriers and would
// report every parallel region as a race; thread-sanitized builds run ranges in order.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

// Ranges below this many items run sequentially (2^14 amplitudes is about 256 KiB).
constexpr std::size_t kDefaultParallelThreshold = std::size_t(1) << 14;

// The current threshold; tests lower or raise it to compare both paths.
std::size_t parallel_threshold();
void set_parallel_threshold(std::size_t items);

// False in a process made by fork() after its parent had started an OpenMP team:
// libgomp's thread pool does not survive fork, and the child's first parallel region
// would wait for ever for threads that exist only in the parent (multiprocessing's
// default start method on Linux does exactly this). Such a child runs every range on
// the calling thread.
bool threads_usable();
// Called before a team is started, so that a later fork() knows there is one.
void note_team_started();

// Calls fn(begin, end) on disjoint sub-ranges that together cover [0, count), one
// contiguous block per thread, with no more threads than count / threshold. Every
// item must be independent of every other one, so the result does not depend on
// how the range is split. Inside an already running parallel region the whole
// range runs on the calling thread. A thread of its own (std::thread) that calls
// this starts a team of its own: callers that run several states side by side
// should lower omp_set_num_threads on those threads.
template <class Fn>
void parallel_for(std::size_t count, Fn&& fn) {
    if (count == 0) return;
    // Each thread gets at least `threshold` items: a team costs a wake-up and a
    // barrier, which small ranges do not repay.
    const std::size_t threshold = parallel_threshold() == 0 ? 1 : parallel_threshold();
    const std::size_t useful = count / threshold;
    const std::size_t max_threads = static_cast<std::size_t>(omp_get_max_threads());
    const int team = static_cast<int>(useful < max_threads ? useful : max_threads);
    if (team <= 1 || kThreadSanitized || omp_in_parallel() || !threads_usable()) {
        fn(std::size_t(0), count);
        return;
    }
    note_team_started();
#pragma omp parallel num_threads(team)
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t id = static_cast<std::size_t>(omp_get_thread_num());
        // Block bounds computed as count * id / threads, without overflow for any
        // count that fits a state vector.
        const std::size_t per = count / threads, extra = count % threads;
        const std::size_t begin = id * per + (id < extra ? id : extra);
        const std::size_t end = begin + per + (id < extra ? 1 : 0);
        if (begin < end) fn(begin, end);
    }
}

}  // namespace veltor
