// Periodic timer: start and stop rules, the rhythm of its calls and calls that
// never overlap. Waits are generous so that a loaded machine does not matter.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "looping_timer.h"

using namespace std::chrono_literals;

namespace {

TEST(LoopingTimer, StopOfTimerNeverStartedReturns) {
    std::atomic<int> calls{0};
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
    std::this_thread::sleep_for(200ms);
    timer.stop();
    EXPECT_FALSE(timer.is_running());
    std::this_thread::sleep_for(1200ms);  // no call begins after stop returned
    EXPECT_EQ(calls.load(), 0);
}

TEST(LoopingTimer, SecondStartKeepsOneThreadAndItsRhythm) {
    std::atomic<int> calls{0};
    LoopingTimer timer(1, [&] { ++calls; });
    timer.start();
    std::this_thread::sleep_for(700ms);
    timer.start();  // no second thread, no new period
    std::this_thread::sleep_for(650ms);
    EXPECT_EQ(calls.load(), 1);  // the call came 1 s after the first start, not after the second
    std::this_thread::sleep_for(1000ms);
    timer.stop();
    EXPECT_EQ(calls.load(), 2);
}

TEST(LoopingTimer, RestartBeginsANewPeriod) {
    std::atomic<int> calls{0};
    LoopingTimer timer(1, [&] { ++calls; });
    timer.start();
    std::this_thread::sleep_for(600ms);
    timer.stop();
    timer.start();
    std::this_thread::sleep_for(700ms);  // the old rhythm would have called at 1.0 s
    EXPECT_EQ(calls.load(), 0);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls.load(), 1);
    timer.stop();
}

TEST(LoopingTimer, EmptyCallbackTicksHarmlessly) {
    LoopingTimer timer(1, nullptr);
    timer.start();
    std::this_thread::sleep_for(1300ms);
    EXPECT_TRUE(timer.is_running());
    timer.stop();
    EXPECT_FALSE(timer.is_running());
}

TEST(LoopingTimer, SlowCallbackDelaysNextCallWithoutOverlap) {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    LoopingTimer timer(1, [&] {
        const int now = ++inside;
        if (now > most_inside) most_inside = now;
        std::this_thread::sleep_for(1500ms);
        --inside;
        ++calls;
    });
    timer.start();
    // Calls begin at 1 s and 3.5 s (interval after the previous call returned).
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(calls.load(), 1);
    timer.stop();  // waits for the running call, if any
    EXPECT_EQ(inside.load(), 0);
    EXPECT_EQ(most_inside.load(), 1);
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
    timer.stop();
    EXPECT_TRUE(finished.load());
}

TEST(LoopingTimer, CallbackMayStopItsOwnTimer) {
    std::atomic<int> calls{0};
    LoopingTimer* self = nullptr;
    LoopingTimer timer(1, [&] {
        ++calls;
        self->stop();  // must neither deadlock nor throw on joining itself
    });
    self = &timer;
    timer.start();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(timer.is_running());
    timer.start();  // and it can be started again afterwards
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(calls.load(), 2);
    timer.stop();
}

TEST(LoopingTimer, StartAndStopFromManyThreads) {
    std::atomic<int> calls{0};
    LoopingTimer timer(1, [&] { ++calls; });
    std::thread threads[4];
    for (int t = 0; t < 4; ++t) {
        threads[t] = std::thread([&timer, t] {
            for (int i = 0; i < 200; ++i) (i + t) % 2 ? timer.start() : timer.stop();
        });
    }
    for (auto& t : threads) t.join();
    timer.stop();
    EXPECT_FALSE(timer.is_running());
}

TEST(LoopingTimer, ThrowingCallbackDoesNotEndTheTimer) {
    std::atomic<int> calls{0};
    LoopingTimer timer(1, [&] {
        ++calls;
        throw 1;
    });
    timer.start();
    std::this_thread::sleep_for(2300ms);
    timer.stop();
    EXPECT_EQ(calls.load(), 2);
}

}  // namespace
