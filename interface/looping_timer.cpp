// Periodic timer: one thread per started timer, waiting on a condition variable
// so that stop wakes it at once.
#include "looping_timer.h"

#include <chrono>
#include <utility>

LoopingTimer::LoopingTimer(int interval, std::function<void()> callback)
    : interval(interval), callback(std::move(callback)) {}

LoopingTimer::~LoopingTimer() {
    stop();
    // A thread that stopped itself from its own callback is still joinable.
    if (timer_thread.joinable() && !called_from_timer_thread()) timer_thread.join();
}

bool LoopingTimer::called_from_timer_thread() const {
    return tick_thread_id.load() == std::this_thread::get_id();
}

bool LoopingTimer::is_running() const {
    std::lock_guard<std::mutex> lock(mtx);
    return running;
}

void LoopingTimer::start() {
    if (called_from_timer_thread()) {
        // From the timer's own callback: the loop is alive, keep it going.
        std::lock_guard<std::mutex> lock(mtx);
        running = true;
        return;
    }
    std::lock_guard<std::mutex> control(control_mtx);
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (running) return;
    }
    // A thread that stopped itself may still be finishing its last callback.
    if (timer_thread.joinable()) timer_thread.join();
    {
        std::lock_guard<std::mutex> lock(mtx);
        running = true;
    }
    timer_thread = std::thread(&LoopingTimer::run_timer, this);
}

void LoopingTimer::stop() {
    if (called_from_timer_thread()) {
        // Joining ourselves would deadlock: just let the loop end after this tick.
        std::lock_guard<std::mutex> lock(mtx);
        running = false;
        return;
    }
    std::lock_guard<std::mutex> control(control_mtx);
    {
        std::lock_guard<std::mutex> lock(mtx);
        running = false;
    }
    cv.notify_all();
    if (timer_thread.joinable()) timer_thread.join();
}

void LoopingTimer::run_timer() {
    tick_thread_id.store(std::this_thread::get_id());
    for (;;) {
        std::unique_lock<std::mutex> lock(mtx);
        const bool stopped = cv.wait_for(lock, std::chrono::seconds(interval), [this] { return !running; });
        if (stopped || !running) break;
        lock.unlock();
        if (callback) {
            try {
                callback();
            } catch (...) {
                // A tick must never end the timer thread with an exception.
            }
        }
    }
    tick_thread_id.store(std::thread::id());
}
