// Periodic timer: start and stop rules, the rhythm of its calls and calls that
// never overlap. Rhythm is checked on recorded call times against lower bounds
// the timer guarantees, so a loaded machine cannot make these tests fail.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "looping_timer.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

// Start and end time of each callback call.
class CallLog {
public:
    // Each begin and end appends a time under the same lock. The timer thread can then record
    // while a test thread reads.
    void begin() {
        std::lock_guard<std::mutex> lock(mtx_);
        starts_.push_back(steady::now());
    }
    void end() {
        std::lock_guard<std::mutex> lock(mtx_);
        ends_.push_back(steady::now());
    }
    // Returns a copy taken under the lock, so the caller gets a snapshot that later appends cannot
    // change.
    std::vector<steady::time_point> starts() const {
        std::lock_guard<std::mutex> lock(mtx_);
        return starts_;
    }
    std::vector<steady::time_point> ends() const {
        std::lock_guard<std::mutex> lock(mtx_);
        return ends_;
    }
    // Counts calls that have begun, including one still running.
    size_t count() const { return starts().size(); }
    // Polls until n calls have ended (or 10 s passed).
    bool wait_for_calls(size_t n) const {
        const auto limit = steady::now() + 10s;
        while (steady::now() < limit) {
            // Checks ended calls, so a true result means the n-th call has returned and its end
            // time is recorded.
            if (ends().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    // Mutable so the const readers can lock it too.
    mutable std::mutex mtx_;
    std::vector<steady::time_point> starts_;
    std::vector<steady::time_point> ends_;
};

// Stopping a timer that never ran, twice in a row, must return without starting the timer or
// calling the callback.
TEST(LoopingTimer, StopOfTimerNeverStartedReturns) {
    std::atomic<int> calls{0};
    // The tests read the interval 1 as one second and wait against 1 s bounds.
    LoopingTimer timer(1, [&] { ++calls; });
    EXPECT_FALSE(timer.is_running());
    timer.stop();
    timer.stop();
    EXPECT_FALSE(timer.is_running());
    EXPECT_EQ(calls.load(), 0);
}

TEST(LoopingTimer, StopWithinFirstIntervalMeansNoCall) {
    std::atomic<int> calls{0};
    LoopingTimer timer(1, [&] { ++calls; });
    timer.start();
    EXPECT_TRUE(timer.is_running());
    // Stops 0.2 s into the first period. The later sleep reaches 1.4 s after start, past where the
    // first call would have fallen.
    std::this_thread::sleep_for(200ms);
    timer.stop();
    EXPECT_FALSE(timer.is_running());
    std::this_thread::sleep_for(1200ms);  // no call begins after stop returned
    EXPECT_EQ(calls.load(), 0);
}

TEST(LoopingTimer, SecondStartKeepsOneThreadAndItsRhythm) {
    CallLog log;
    LoopingTimer timer(1, [&] {
        log.begin();
        log.end();
    });
    const auto first_start = steady::now();
    timer.start();
    std::this_thread::sleep_for(500ms);
    const auto second_start = steady::now();
    timer.start();
    ASSERT_TRUE(log.wait_for_calls(2));
    timer.stop();
    const auto calls = log.starts();
    // Started at 0 and again at 0.5 s. A first call at or after 1 s but less than 1 s after the
    // second start shows the second start kept the first period.
    EXPECT_GE(calls[0] - first_start, 1s);
    EXPECT_LT(calls[0] - second_start, 1s) << "the second start began a new period";
    EXPECT_GE(calls[1] - calls[0], 1s) << "a second timer thread is calling too";
}

TEST(LoopingTimer, RestartBeginsANewPeriod) {
    CallLog log;
    LoopingTimer timer(1, [&] {
        log.begin();
        log.end();
    });
    timer.start();
    std::this_thread::sleep_for(600ms);
    timer.stop();
    const auto restart = steady::now();
    timer.start();
    ASSERT_TRUE(log.wait_for_calls(1));
    timer.stop();
    // The old rhythm would have called 0.4 s after the restart.
    EXPECT_GE(log.starts()[0] - restart, 1s);
}

TEST(LoopingTimer, EmptyCallbackTicksHarmlessly) {
    // The callback is null. The timer must survive its first tick at 1 s and still stop.
    LoopingTimer timer(1, nullptr);
    timer.start();
    std::this_thread::sleep_for(1300ms);
    EXPECT_TRUE(timer.is_running());
    timer.stop();
    EXPECT_FALSE(timer.is_running());
}

TEST(LoopingTimer, SlowCallbackDelaysNextCallWithoutOverlap) {
    CallLog log;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    LoopingTimer timer(1, [&] {
        log.begin();
        // Counts callers inside at once. most_inside keeps the highest count seen, which stays 1
        // as long as no two calls overlap.
        const int now = ++inside;
        if (now > most_inside) most_inside = now;
        // Sleeps 1.5 s, longer than the interval, so a timer that fires on a fixed rate would
        // begin the next call during this one.
        std::this_thread::sleep_for(1500ms);
        --inside;
        log.end();
    });
    timer.start();
    ASSERT_TRUE(log.wait_for_calls(2));
    timer.stop();
    // The next call comes one interval after the previous one returned.
    EXPECT_GE(log.starts()[1] - log.ends()[0], 1s);
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(inside.load(), 0);
}

TEST(LoopingTimer, StopWaitsForRunningCallback) {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    LoopingTimer timer(1, [&] {
        entered = true;
        std::this_thread::sleep_for(500ms);
        finished = true;
    });
    timer.start();
    while (!entered) std::this_thread::sleep_for(10ms);
    // The callback sets finished 0.5 s after entering, so it reads true here only if stop waited
    // for the running call to return.
    timer.stop();
    EXPECT_TRUE(finished.load());
}

TEST(LoopingTimer, CallbackMayStopItsOwnTimer) {
    CallLog log;
    LoopingTimer* self = nullptr;
    LoopingTimer timer(1, [&] {
        log.begin();
        self->stop();  // must neither deadlock nor throw on joining itself
        log.end();
    });
    // Set before start, so the callback never dereferences a null pointer.
    self = &timer;
    timer.start();
    ASSERT_TRUE(log.wait_for_calls(1));
    // A second call would have begun 1 s after the first returned. 1.5 s without one shows the
    // self-stop held.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log.count(), 1u);
    EXPECT_FALSE(timer.is_running());
    timer.start();  // and it can be started again afterwards
    ASSERT_TRUE(log.wait_for_calls(2));
    timer.stop();
}

TEST(LoopingTimer, StartAndStopFromManyThreads) {
    std::atomic<int> calls{0};
    LoopingTimer timer(1, [&] { ++calls; });
    std::thread threads[4];
    for (int t = 0; t < 4; ++t) {
        threads[t] = std::thread([&timer, t] {
            // Thread t starts on odd i+t and stops on even, so neighbouring threads issue opposite
            // calls at the same moment.
            for (int i = 0; i < 200; ++i) (i + t) % 2 ? timer.start() : timer.stop();
        });
    }
    for (auto& t : threads) t.join();
    // A final stop from this thread leaves the timer stopped, whichever racing call came last.
    timer.stop();
    EXPECT_FALSE(timer.is_running());
}

TEST(LoopingTimer, ThrowingCallbackDoesNotEndTheTimer) {
    CallLog log;
    LoopingTimer timer(1, [&] {
        log.begin();
        log.end();
        throw 1;
    });
    timer.start();
    // Two ended calls show the timer thread kept running after the exception thrown by the first.
    EXPECT_TRUE(log.wait_for_calls(2));
    timer.stop();
}

}  // namespace
