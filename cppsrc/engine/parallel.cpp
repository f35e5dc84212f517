// The size below which parallel_for stays on the calling thread, whether this process
// may start OpenMP teams at all (not in a child forked after a team existed), and how
// large a team fits under an address-space or task limit.
#include "engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <new>

#include <pthread.h>
#include <unistd.h>

#include "engine/fork_hooks.h"
#include "engine/memory_budget.h"
#include "engine/task_limits.h"

namespace veltor {

namespace {
std::atomic<std::size_t> threshold{kDefaultParallelThreshold};
std::atomic<bool> team_started{false};
std::atomic<bool> team_lost{false};

// libgomp keeps, for each thread that starts teams, the threads of its last team: a
// smaller team lets the rest exit, a larger one creates threads. This is that pool's
// size as far as this thread knows (1: none), and whether a limit was in force when
// it last looked.
thread_local int team_size = 1;
thread_local bool team_limited = false;

// Never destroyed: workers may start teams while the process exits.
std::mutex& start_lock = *new std::mutex();

// Runs in the child right after fork(), before fork() returns there, with only the
// forking thread alive: a start that another thread had under way stays in the parent.
void after_fork_in_child() noexcept {
    new (&start_lock) std::mutex();
    if (team_started.load(std::memory_order_relaxed)) team_lost.store(true, std::memory_order_relaxed);
}

// Set before any team can start, as the engine is loaded, so that no fork() meets it
// half done.
const bool fork_hooks_set = [] {
    fork_hooks hooks;
    hooks.child = &after_fork_in_child;
    set_fork_hooks(fork_piece::thread_starts, hooks);
    return true;
}();

std::size_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::size_t round_to_page(std::size_t bytes) {
    const std::size_t page = page_size();
    return saturating_add(bytes, page - 1) / page * page;
}

// A thread's stack as glibc maps it: the stack rounded to pages, then its guard, then
// a page for what the thread's start allocates besides.
std::size_t thread_cost(std::size_t stack, std::size_t guard) {
    return saturating_add(saturating_add(round_to_page(stack), round_to_page(guard)), page_size());
}

void default_stack(std::size_t& stack, std::size_t& guard) {
    stack = std::size_t(8) << 20;
    guard = page_size();
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
    if (pthread_attr_getguardsize(&attr, &size) == 0) guard = size;
    pthread_attr_destroy(&attr);
}

// libgomp reads its stack size once, as it is loaded; so does this (the engine is
// loaded with it), so that a later change of the environment misleads neither.
// A size below the system's minimum is refused by libgomp, which keeps the default.
std::size_t measure_team_thread_cost() {
    std::size_t stack = 0, guard = 0;
    default_stack(stack, guard);
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        std::size_t bytes = 0;
        const char* text = std::getenv(name);
        if (text != nullptr && parse_omp_stacksize(text, bytes)) {
            if (bytes >= static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack = bytes;
            break;
        }
    }
    return thread_cost(stack, guard);
}

std::size_t measure_default_thread_cost() {
    std::size_t stack = 0, guard = 0;
    default_stack(stack, guard);
    return thread_cost(stack, guard);
}

const std::size_t team_cost_at_load = measure_team_thread_cost();

// Starts this thread's team at `team` threads in a region of its own, under the start
// lock where a limit is in force, and records what it came to.
int start_team(int team) {
    note_team_started();
    int started = team;
#pragma omp parallel num_threads(team)
    {
        if (omp_get_thread_num() == 0) started = omp_get_num_threads();
    }
    record_thread_team(started);
    return team_size;
}

// The threads that fit beside `keep_back` bytes under an address-space limit, read
// after anything else the start takes; 0 where the room cannot be read.
std::size_t threads_beside(std::size_t keep_back) {
    std::size_t room = address_space_room();
    if (room == SIZE_MAX) return 0;
    room = room > kTeamSlack ? room - kTeamSlack : 0;
    return room > keep_back ? (room - keep_back) / team_thread_cost() : 0;
}

// Grows this thread's team towards `wanted` threads by the spare tasks and, under an
// address-space limit (`keep_back` given), by the stacks that fit beside what the run
// keeps back. Where either bounds it, the team is started here, under the start lock,
// so that no other start counts the same tasks; else the caller's region starts it, as
// libgomp grows its teams anyway. Returns the team to run with.
int grow_team(int wanted, const std::size_t* keep_back) {
    const std::lock_guard<std::mutex> lock(start_lock);
    std::size_t extra = spare_tasks();
    if (extra == SIZE_MAX && keep_back == nullptr) return wanted;
    team_limited = true;
    if (keep_back != nullptr) extra = std::min(extra, threads_beside(*keep_back));
    const int team = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(wanted),
                                                            saturating_add(static_cast<std::size_t>(team_size), extra)));
    return team <= team_size ? team_size : start_team(team);
}

}  // namespace

bool threads_usable() { return !team_lost.load(std::memory_order_relaxed); }

void note_team_started() { team_started.store(true, std::memory_order_relaxed); }

std::size_t parallel_threshold() { return threshold.load(std::memory_order_relaxed); }

void set_parallel_threshold(std::size_t items) {
    threshold.store(items, std::memory_order_relaxed);
}

std::size_t team_thread_cost() { return team_cost_at_load; }

std::size_t default_thread_cost() {
    // Read each time: pthread_setattr_default_np may change it.
    return measure_default_thread_cost();
}

bool parse_omp_stacksize(const char* text, std::size_t& bytes) {
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const char* p = text;
    while (is_space(*p)) ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    std::size_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const std::size_t digit = static_cast<std::size_t>(*p - '0');
        if (value > (SIZE_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    while (is_space(*p)) ++p;
    unsigned shift = 10;
    if (*p != '\0') {
        switch (std::tolower(static_cast<unsigned char>(*p))) {
            case 'b': shift = 0; break;
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            default: return false;
        }
        ++p;
        while (is_space(*p)) ++p;
        if (*p != '\0') return false;
    }
    if (value > (SIZE_MAX >> shift)) return false;
    bytes = value << shift;
    return true;
}

void start_of_thread() noexcept {
    // This engine's thread-local data: built into glibc's static block, but a build
    // that leaves it to the default model gets it allocated here, on first use.
    const volatile int touched = team_size;
    (void)touched;
    // The C++ runtime's: what a first throw reads.
    (void)std::uncaught_exceptions();
    // libgomp's settings of this thread, as they already are.
    omp_set_num_threads(omp_get_max_threads());
    // An arena for this thread's allocations (or, where none can be made, the first
    // page of its own).
    void* volatile first = std::malloc(1);
    std::free(first);
}

int fit_thread_team(int team) {
    if (team <= team_size) {
        // Under a limit the pool stays whole: the threads it would let go might not be
        // had again, and the split does not change any result.
        if (team_limited) return team_size;
        return team;
    }
    team_limited = address_space_limited();
    if (team_limited) return team_size;
    return grow_team(team, nullptr);
}

void record_thread_team(int threads) { team_size = std::max(1, threads); }

void release_thread_team() noexcept {
    if (team_size <= 1 || omp_in_parallel()) return;
    (void)omp_pause_resource_all(omp_pause_soft);
    team_size = 1;
    team_limited = false;
}

std::mutex& thread_start_lock() noexcept { return start_lock; }

void prepare_thread_team(std::size_t keep_back) {
    if (kThreadSanitized || omp_in_parallel() || !threads_usable()) return;
    team_limited = address_space_limited();
    if (!team_limited) return;
    const int wanted = omp_get_max_threads();
    if (wanted > team_size) (void)grow_team(wanted, &keep_back);
}

}  // namespace veltor
