// A process-wide pool of worker threads that outlive the work they run, so that work
// split over threads starts no thread once the pool is warm.
#pragma once

#include <cstddef>

namespace veltor {

// A unit of work for a worker: the caller owns it and keeps it alive until run() has
// returned, so the pool never allocates to queue it. run() must not throw.
class pool_task {
public:
    virtual void run() noexcept = 0;

protected:
    ~pool_task() = default;

private:
    friend class worker_pool;
    pool_task* next_ = nullptr;
};

// Workers wait for tasks and run them one at a time, oldest first. A worker takes its
// stack and its malloc arena as it starts, before it counts as alive: what a worker
// holds is then in the process's figures, and no task runs on a thread whose
// allocations fall back on mappings of their own for want of an arena. Workers never
// end: at exit the process ends them wherever they wait. A child made by fork() has
// none of its parent's workers and starts its own as it needs them; tasks queued in the
// parent stay there.
//
// Every call is thread-safe. Workers must not call back into the pool's growth.
class worker_pool {
public:
    static worker_pool& instance();

    // Workers alive in this process now.
    int workers() const noexcept;
    // Starts workers until `count` are alive, one at a time, each waiting until the new
    // one has taken its stack and arena. Stops early, quietly, where no task is spare
    // (spare_tasks) or the system refuses a thread. Returns the workers alive then.
    int grow_to(int count) noexcept;
    // Queues `task` for the next idle worker. The caller must have at least one worker
    // alive (grow_to) or the task waits until one starts.
    void post(pool_task& task) noexcept;
    // Bumped by every fork() in the child: work that a caller handed to workers before
    // a fork will never run in the child, where the caller can tell by this.
    unsigned generation() const noexcept;

    // The address space that one more worker may take under an address-space limit: its
    // stack (the default thread stack and guard) and a malloc arena that glibc may make
    // for it, which it maps at twice its size before it trims the mapping.
    static std::size_t worker_cost() noexcept;

    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

private:
    constexpr worker_pool() = default;
    static const bool fork_hooks_set_;
    static void* worker_main(void* pool) noexcept;
    static void prepare_fork() noexcept;
    static void parent_after_fork() noexcept;
    static void child_after_fork() noexcept;
};

}  // namespace veltor
