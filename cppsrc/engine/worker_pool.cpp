// The worker threads behind worker_pool: started on demand, kept for the life of the
// process, each with its stack and malloc arena taken before it counts.
#include "engine/worker_pool.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include <pthread.h>

#include "engine/fork_hooks.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"
#include "engine/task_limits.h"

namespace veltor {

namespace {

struct pool_state {
    std::mutex mutex;
    std::condition_variable task_ready;
    std::condition_variable worker_ready;
    pool_task* first = nullptr;  // oldest queued task
    pool_task* last = nullptr;
    int alive = 0;
    int starting = 0;  // started, not yet ready
    unsigned generation = 0;
};

// Made as the engine is loaded, so that no fork() meets it half made, and never
// destroyed: workers wait on it until the process ends.
pool_state& made_state = *new pool_state();

pool_state& state() { return made_state; }

}  // namespace

const bool worker_pool::fork_hooks_set_ = [] {
    set_fork_hooks(fork_piece::worker_pool,
                   {&worker_pool::prepare_fork, &worker_pool::parent_after_fork, &worker_pool::child_after_fork});
    return true;
}();

worker_pool& worker_pool::instance() {
    // Constant-initialised: no guard that a fork() could catch half taken.
    static worker_pool pool;
    return pool;
}

void* worker_pool::worker_main(void*) noexcept {
    // The thread's own data and its malloc arena, while the room counted for them is
    // there (see worker_cost); tasks find them taken.
    start_of_thread();
    pool_state& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    --s.starting;
    ++s.alive;
    s.worker_ready.notify_all();
    for (;;) {
        s.task_ready.wait(lock, [&] { return s.first != nullptr; });
        pool_task* task = s.first;
        s.first = task->next_;
        if (s.first == nullptr) s.last = nullptr;
        task->next_ = nullptr;
        lock.unlock();
        task->run();
        lock.lock();
    }
}

int worker_pool::workers() const noexcept {
    pool_state& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.alive;
}

int worker_pool::grow_to(int count) noexcept {
    pool_state& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.alive + s.starting < count) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) break;
        (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t id;
        int code = EAGAIN;
        {
            // A worker takes a spare task only where teams, which end the process when
            // they cannot start a thread, would still find theirs.
            const std::lock_guard<std::mutex> starting(thread_start_lock());
            if (spare_tasks() > 0) {
                ++s.starting;
                // Created under the lock: a fork meanwhile waits for it, and the
                // child's count is then right.
                code = pthread_create(&id, &attr, &worker_pool::worker_main, this);
                if (code != 0) --s.starting;
            }
        }
        pthread_attr_destroy(&attr);
        if (code != 0) break;
        // One at a time, so that each has its arena before the next looks for one.
        s.worker_ready.wait(lock, [&] { return s.starting == 0; });
    }
    s.worker_ready.wait(lock, [&] { return s.starting == 0; });
    return s.alive;
}

void worker_pool::post(pool_task& task) noexcept {
    pool_state& s = state();
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        task.next_ = nullptr;
        if (s.last != nullptr)
            s.last->next_ = &task;
        else
            s.first = &task;
        s.last = &task;
    }
    s.task_ready.notify_one();
}

unsigned worker_pool::generation() const noexcept {
    pool_state& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.generation;
}

std::size_t worker_pool::worker_cost() noexcept {
    return saturating_add(saturating_add(default_thread_cost(), kThreadStartSlack), 2 * kArenaBytes);
}

void worker_pool::prepare_fork() noexcept { state().mutex.lock(); }

void worker_pool::parent_after_fork() noexcept { state().mutex.unlock(); }

// The child has none of the workers, and the tasks queued belong to callers in the
// parent. Its waits are made anew: no thread of the child waits on them.
void worker_pool::child_after_fork() noexcept {
    pool_state& s = state();
    new (&s.task_ready) std::condition_variable();
    new (&s.worker_ready) std::condition_variable();
    s.first = s.last = nullptr;
    s.alive = 0;
    s.starting = 0;
    ++s.generation;
    s.mutex.unlock();
}

}  // namespace veltor
