// Splits index ranges over OpenMP threads; small ranges stay on the calling thread,
// where starting a thread team would cost more than the work.
#pragma once

#include <cstddef>
#include <cstdint>

#include <omp.h>
#include <pthread.h>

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

// Under an address-space limit (RLIMIT_AS) a thread that libgomp cannot create ends
// the process, and the stacks of a team's threads are address space like any block.
// So under a limit only prepare_thread_team starts threads, before a simulation maps
// its state; parallel_for then keeps to the team this thread already has.

// The address space that one more thread of an OpenMP team takes: libgomp's stack
// (OMP_STACKSIZE, else GOMP_STACKSIZE, as they were when the engine was loaded, else
// the default pthread stack size), its guard and a page.
std::size_t team_thread_cost();
// The same for a thread started with default attributes (std::thread, std::async).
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
// without a limit; under one, the threads this thread has already (1: none), never
// more. Reads the limit only when `team` is more than there are.
int fit_thread_team(int team);
// What the team that fit_thread_team allowed came to; libgomp keeps that many.
void record_thread_team(int threads);

// Room that a fresh thread needs beside its stack before it can run anything: glibc
// allocates the thread-local data of modules loaded at run time (the C++ runtime) on
// first use, libgomp its per-thread settings. A thread that finds no malloc arena of
// its own and cannot make one (64 MiB of address space) allocates from an existing
// one, which grows by at least 1 MiB at a time where it cannot grow in place. glibc
// and libgomp end the process when these fail, so a thread is started only with this
// room beside it, and takes them at once (start_of_thread).
constexpr std::size_t kThreadStartSlack = (std::size_t(5) << 20) / 4;

// Called first on a thread that the engine starts: takes this thread's share of the
// engine's and the C++ runtime's thread-local data, and attaches it to a malloc arena,
// while the room counted for its start is there, so that nothing fails later, far
// from a handler, where a failure ends the process.
void start_of_thread() noexcept;

// A thread on a stack of its own mapping (the default stack size, with a guard page),
// which goes back to the system as soon as the thread is joined: glibc keeps the
// stacks of its own threads mapped after they end, until they are joined and beyond
// (up to 40 MiB of them, for later threads), where an address-space limit still counts
// them. Another allocation's room cannot be taken between the check and the start:
// the stack is mapped first, with kThreadStartSlack beside it, which the thread gives
// back just before it takes its thread-local data.
class mapped_thread {
public:
    mapped_thread() noexcept = default;
    // Joins a thread still running.
    ~mapped_thread();
    mapped_thread(const mapped_thread&) = delete;
    mapped_thread& operator=(const mapped_thread&) = delete;

    // Runs `body` (which must not throw) on a new thread: on a stack of its own
    // mapping, or with `own_stack` false on one of glibc's (cheaper where glibc has one
    // kept, for when address space is not scarce). Throws std::system_error (EAGAIN)
    // when the stack cannot be mapped or the thread cannot start; then nothing is left
    // mapped and `body` is not run.
    void start(void (*body)(void*), void* context, bool own_stack = true);
    // Waits for the thread to end and unmaps its stack; nothing when none runs.
    void join() noexcept;
    bool joinable() const noexcept { return running_; }
    // The address space that one such thread maps while it runs, its start's slack
    // included: the default stack, its guard, and kThreadStartSlack.
    static std::size_t cost();
    // Whether one more such thread may make a malloc arena of its own: glibc gives a
    // new thread the arena of one that has ended, and makes a new one (kArenaBytes of
    // address space, kept for the life of the process) only when more threads run at
    // once than ever before. Counts these threads only.
    static bool may_make_arena() noexcept;
    static constexpr std::size_t kArenaBytes = std::size_t(64) << 20;

private:
    static void* trampoline(void* self);
    void note_started() noexcept;
    pthread_t id_{};
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t slack_ = 0;  // at the mapping's top, given back by the thread as it starts
    void (*body_)(void*) = nullptr;
    void* context_ = nullptr;
    bool running_ = false;
};

// Calls fn(begin, end) on disjoint sub-ranges that together cover [0, count), one
// contiguous block per thread, with no more threads than count / threshold (under an
// address-space limit, as many as the thread's team has: some may get none). Every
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
