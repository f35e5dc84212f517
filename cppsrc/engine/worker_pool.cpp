// The worker threads behind worker_pool: started on demand, kept for the life of the
// process, each with its stack and malloc arena taken before it counts.
#include "engine/worker_pool.h"

#include <condition_variable>
#include <mutex>
#include <new>

#include <pthread.h>
#include <unistd.h>

#include "engine/fork_hooks.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"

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

// Made once, never destroyed: workers wait on it until the process ends.
pool_state& state() {
    static pool_state* const made = new pool_state();
    return *made;
}

}  // namespace

worker_pool& worker_pool::instance() {
    static worker_pool* const pool = [] {
        (void)state();
        register_fork_hooks({&worker_pool::prepare_fork, &worker_pool::parent_after_fork,
                             &worker_pool::child_after_fork});
        return new worker_pool();
    }();
    return *pool;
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
        ++s.starting;
        // Created under the lock: a fork meanwhile waits for it, and the child's count
        // is then right.
        const int code = pthread_create(&id, &attr, &worker_pool::worker_main, this);
        pthread_attr_destroy(&attr);
        if (code != 0) {
            --s.starting;
            break;
        }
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
