// Splits index ranges over OpenMP threads; small ranges stay on the calling thread,
// where starting a thread team would cost more than the work.
#pragma once

#include <cstddef>
#include <mutex>

#include <omp.h>

#include "engine/memory_tuning.h"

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

// libgomp ends the process where it cannot create a thread of a team: for want of a
// task (a pids cgroup's pids.max, RLIMIT_NPROC) or of address space for its stack
// (RLIMIT_AS). So a team grows only by the threads that fit in the spare tasks
// (spare_tasks), and under an address-space limit only prepare_thread_team starts
// threads, before a simulation maps its state; parallel_for then keeps to the team
// this thread already has.

// The address space that one more thread of an OpenMP team takes: libgomp's stack
// (OMP_STACKSIZE, else GOMP_STACKSIZE, as they were when the engine was loaded, else
// the default pthread stack size), its guard and a page.
std::size_t team_thread_cost();
// The same for a thread started with default attributes (the pool's workers).
std::size_t default_thread_cost();
// libgomp's reading of OMP_STACKSIZE: a whole number with an optional unit B, K, M or
// G (either case; K when none), spaces around either. False for anything else, and
// for a size that overflows.
bool parse_omp_stacksize(const char* text, std::size_t& bytes);
// On the thread that is about to run a simulation, before it maps anything large:
// under an address-space limit, starts as much of this thread's OpenMP team
// (omp_get_max_threads threads) as fits beside `keep_back` bytes that the run will
// hold. The run's own memory checks then see the stacks as taken, so it fits beside
// its team, runs with fewer threads, or is refused; no thread creation can end the
// process later. Without a limit it does nothing: parallel_for starts teams as needed.
void prepare_thread_team(std::size_t keep_back);
// The team parallel_for starts when it would like `team` threads (2 or more): `team`
// where the threads fit; under an address-space limit, the threads this thread has
// already (1: none), never more; under a task limit, as many as the spare tasks allow,
// started here (down to 1, the calling thread alone). Under either, a team is kept
// whole once made: the threads it would let go might not be had again. Reads the
// limits only when `team` is more than there are.
int fit_thread_team(int team);
// What the team that fit_thread_team allowed came to; libgomp keeps that many.
void record_thread_team(int threads);
// Lets go of this thread's team, if it has one: a worker does so when it has run its
// parts, so that idle workers hold no threads besides their own.
void release_thread_team() noexcept;

// Held while the engine starts threads (a team's, a worker): a start reads the spare
// tasks and takes them before the next start reads them again.
std::mutex& thread_start_lock() noexcept;

// Called first on a thread that the engine starts, and on a caller's thread before its
// first call holds memory: takes this thread's share of the engine's and the C++
// runtime's thread-local data, and attaches it to a malloc arena, while the room
// counted for its start is there (kThreadStartSlack), so that nothing fails later, far
// from a handler, where a failure ends the process.
void start_of_thread() noexcept;

// Calls fn(begin, end) on disjoint sub-ranges that together cover [0, count), one
// contiguous block per thread, with no more threads than count / threshold (under an
// address-space limit, as many as the thread's team has: some may get none). Every
// item must be independent of every other one, so the result does not depend on
// how the range is split. Inside an already running parallel region the whole
// range runs on the calling thread. Every thread that calls this has a team of its
// own (libgomp's): callers that run several states side by side should lower
// omp_set_num_threads on those threads.
template <class Fn>
void parallel_for(std::size_t count, Fn&& fn) {
    if (count == 0) return;
    // Each thread gets at least `threshold` items: a team costs a wake-up and a
    // barrier, which small ranges do not repay.
    const std::size_t threshold = parallel_threshold() == 0 ? 1 : parallel_threshold();
    const std::size_t useful = count / threshold;
    const std::size_t max_threads = static_cast<std::size_t>(omp_get_max_threads());
    const int team = static_cast<int>(useful < max_threads ? useful : max_threads);
    const int fitted = team <= 1 || kThreadSanitized || omp_in_parallel() || !threads_usable()
                           ? 1
                           : fit_thread_team(team);
    if (fitted <= 1) {
        fn(std::size_t(0), count);
        return;
    }
    note_team_started();
    int started = fitted;
#pragma omp parallel num_threads(fitted)
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t id = static_cast<std::size_t>(omp_get_thread_num());
        if (id == 0) started = static_cast<int>(threads);
        // Block bounds computed as count * id / threads, without overflow for any
        // count that fits a state vector.
        const std::size_t per = count / threads, extra = count % threads;
        const std::size_t begin = id * per + (id < extra ? id : extra);
        const std::size_t end = begin + per + (id < extra ? 1 : 0);
        if (begin < end) fn(begin, end);
    }
    record_thread_team(started);
}

}  // namespace veltor
