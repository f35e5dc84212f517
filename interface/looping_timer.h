// Periodic timer: calls a function once per interval on a thread of its own,
// used by the session for its heartbeat and its reconnection countdown.
#ifndef VELTOR_LOOPING_TIMER_H
#define VELTOR_LOOPING_TIMER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class LoopingTimer {
public:
    LoopingTimer(int interval, std::function<void()> callback);
    ~LoopingTimer();
    LoopingTimer(const LoopingTimer&) = delete;
    LoopingTimer& operator=(const LoopingTimer&) = delete;

    // The first call comes one interval after start; start while started does nothing.
    void start();
    // Returns once the timer thread has ended (a running callback finishes first).
    void stop();
    bool is_running() const;

private:
    void run_timer();
    bool called_from_timer_thread() const;

    int interval;
    std::function<void()> callback;
    std::thread timer_thread;
    bool running = false;
    std::condition_variable cv;
    mutable std::mutex mtx;
    // start and stop may come from different threads: they take turns here. The
    // timer thread never takes this lock, so stop may hold it while joining.
    std::mutex control_mtx;
    // Lets a callback start or stop its own timer without joining itself.
    std::atomic<std::thread::id> tick_thread_id{};
};

#endif
