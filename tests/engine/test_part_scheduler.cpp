// The plan of a call's parts against rooms swept byte by byte, and their run on the
// worker pool: the leading part's outcome, failures, cancellation, fork and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/interruption.h"
#include "engine/part_scheduler.h"
#include "engine/state_manager.h"
#include "engine/worker_pool.h"
#include "engine/parallel.h"
#include "engine/task_limits.h"
#include "fake_memory_figures.h"
#include "fake_task_figures.h"

namespace {

using veltor::part_outcome;

constexpr std::size_t MiB = std::size_t(1) << 20;

// A figure given by hand for the life of the scope, so that the budget's room is exact.
class given_figure {
public:
    explicit given_figure(std::size_t bytes) {
        const char* old = std::getenv("VELTOR_AVAILABLE_MEMORY");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("VELTOR_AVAILABLE_MEMORY", std::to_string(bytes).c_str(), 1);
    }
    ~given_figure() {
        if (had_)
            setenv("VELTOR_AVAILABLE_MEMORY", saved_.c_str(), 1);
        else
            unsetenv("VELTOR_AVAILABLE_MEMORY");
    }

private:
    bool had_ = false;
    std::string saved_;
};

circuit hadamards(unsigned long qubits, unsigned long measured = 0) {
    std::vector<gate_unit> layer;
    for (unsigned long q = 0; q < qubits; ++q) layer.emplace_back("H", q);
    std::vector<circuit_unit> layers{circuit_unit(layer)};
    if (measured > 0) {
        // Every layer spans every qubit: the unmeasured ones get an identity.
        std::vector<gate_unit> last;
        for (unsigned long q = 0; q < qubits; ++q) {
            last.emplace_back(q < measured ? "MEASURE" : "I", q);
            if (q < measured) last.back().setClbitTarget(q);
        }
        layers.emplace_back(last);
    }
    return circuit(layers, measured);
}

part_outcome simulate(const circuit& c) {
    state_manager m;
    m.execute_inplace(c);
    part_outcome out;
    out.probabilities = m.getProbabilities();
    out.states = m.takeStateVector();
    return out;
}

// The engine's own runs, sized by the rule of their peaks.
const veltor::part_work simulated{&simulate, &veltor::in_place_needs};

std::string describe(std::size_t i) { return "part " + std::to_string(i); }

int threads_now() {
    int threads = -1;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
        std::fclose(f);
    }
    return threads;
}

TEST(PartPlan, BytesPerPlaceTable) {
    struct row {
        std::vector<std::size_t> peaks;
        std::size_t outcome;  // the leading part's, once it has run
        int at_once, new_workers;
        std::size_t cost, bytes;
    };
    const std::vector<row> rows = {
        {{10}, 10, 1, 0, 0, 10},
        {{10, 30, 20}, 10, 1, 0, 0, 30},   // one at a time: the largest part alone
        {{30, 10, 20}, 30, 1, 0, 0, 30},
        {{10, 30, 20}, 10, 2, 0, 0, 60},   // the leading outcome beside the two others
        {{10, 30, 20}, 4, 2, 0, 0, 54},
        {{40, 30, 20}, 4, 2, 0, 0, 70},    // the leading part beside the largest other
        {{10, 30, 20}, 4, 3, 0, 0, 60},
        {{10, 30, 20}, 4, 8, 0, 0, 60},    // no more places than parts
        {{10, 30, 20}, 4, 3, 2, 5, 70},    // and the workers to start
        {{40, 30, 20}, 100, 2, 0, 0, 90},  // an outcome never counts more than its part
        {{SIZE_MAX, 1}, 1, 2, 0, 0, SIZE_MAX},  // saturates instead of wrapping
    };
    for (const row& r : rows)
        EXPECT_EQ(veltor::plan_bytes(r.peaks, r.outcome, r.at_once, r.new_workers, r.cost), r.bytes)
            << "at_once " << r.at_once << " new workers " << r.new_workers << " outcome " << r.outcome;
}

TEST(PartPlan, MoreRoomNeverRunsFewerPartsAtOnce) {
    // A 24 MiB leading part beside 200 small ones and a few mid-size ones, swept from
    // no room to far more than they all take, with no worker alive and costly workers
    // (an address-space limit), and with workers alive.
    std::vector<std::size_t> peaks{24 * MiB};
    for (int i = 0; i < 200; ++i) peaks.push_back(4096);
    for (int i = 0; i < 3; ++i) peaks.push_back(6 * MiB);
    const std::size_t largest = 24 * MiB;
    for (const int alive : {0, 3, 8}) {
        int before = 1;
        for (std::size_t room = 0; room <= 2048 * MiB; room += MiB / 4) {
            int asked = 0;
            std::size_t last_asked = SIZE_MAX;
            const int at_once = veltor::plan_parts(peaks, 8 * MiB, 8, alive, 136 * MiB, [&](std::size_t bytes) {
                ++asked;
                // Asked for fewer parts only after more were refused: each ask is smaller.
                EXPECT_LT(bytes, last_asked);
                last_asked = bytes;
                return bytes <= room;
            });
            ASSERT_GE(at_once, before) << "room " << room << " alive " << alive;
            ASSERT_LE(at_once, 8);
            if (at_once >= 2) {
                EXPECT_LE(veltor::plan_bytes(peaks, 8 * MiB, at_once, std::max(0, at_once - alive), 136 * MiB), room);
            }
            // Side by side needs more than the largest part alone, which one at a time needs.
            if (room < largest) {
                EXPECT_EQ(at_once, 1);
            }
            EXPECT_LE(asked, 7);
            before = at_once;
        }
        EXPECT_EQ(before, 8) << "alive " << alive;
    }
}

TEST(PartPlan, NoMorePlacesThanPartsOrThreads) {
    const std::vector<std::size_t> peaks(3, MiB);
    EXPECT_EQ(veltor::plan_parts(peaks, MiB, 8, 0, 0, [](std::size_t) { return true; }), 3);
    EXPECT_EQ(veltor::plan_parts(peaks, MiB, 2, 0, 0, [](std::size_t) { return true; }), 2);
    EXPECT_EQ(veltor::plan_parts(peaks, MiB, 0, 0, 0, [](std::size_t) { return true; }), 1);
    EXPECT_EQ(veltor::plan_parts({MiB}, MiB, 8, 0, 0, [](std::size_t) { return true; }), 1);
}

// Parts whose outcome says which part ran, so a test can tell the leading one.
std::atomic<int> parts_run{0};
part_outcome numbered(const circuit& c) {
    veltor::interruption_point();
    ++parts_run;
    part_outcome out;
    out.probabilities.assign(1, static_cast<double>(c.getQubitNum()));
    return out;
}

TEST(PartRun, TheLeadingOutcomeIsASequentialRunsBitForBit) {
    std::vector<circuit> parts{hadamards(10, 2)};
    for (unsigned long q = 1; q < 12; ++q) parts.push_back(hadamards(q, q % 3));
    const part_outcome reference = simulate(parts[0]);
    for (const std::size_t room : {SIZE_MAX / 2, veltor::plan_bytes({state_manager::inPlacePeakBytes(parts[0])}, 0, 1, 0, 0)}) {
        const given_figure figure(room);
        veltor::memory_reservation kept;
        const part_outcome out = veltor::run_parts(parts, simulated, &describe, kept);
        EXPECT_EQ(out.probabilities, reference.probabilities);
        EXPECT_EQ(out.states, reference.states);
        EXPECT_GT(kept.bytes(), 0u);
    }
}

TEST(PartRun, PartsThatDoNotFitAloneAreLeftOutUnlessTheyLead) {
    const std::size_t small = state_manager::inPlacePeakBytes(hadamards(12));
    const given_figure figure(small);
    std::vector<circuit> parts{hadamards(12), hadamards(18), hadamards(11)};
    parts_run = 0;
    veltor::memory_reservation kept;
    EXPECT_EQ(veltor::run_parts(parts, {&numbered, &veltor::in_place_needs}, &describe, kept).probabilities.at(0), 12.0);
    EXPECT_EQ(parts_run.load(), 2);  // the 18-qubit part was not run

    std::swap(parts[0], parts[1]);
    kept = veltor::memory_reservation();  // the outcome above counts no more
    try {
        (void)veltor::run_parts(parts, {&numbered, &veltor::in_place_needs}, &describe, kept);
        FAIL() << "a leading part larger than the room ran";
    } catch (const veltor::memory_exhausted& e) {
        EXPECT_NE(std::string(e.what()).find("simulating part 0 needs"), std::string::npos) << e.what();
        EXPECT_EQ(e.available(), small);
    }
}

// A runner whose leading part (the one of 3 qubits) fails, and whose other parts run
// until they are cancelled.
std::atomic<int> others_started{0};
part_outcome leading_fails(const circuit& c) {
    if (c.getQubitNum() == 3) {
        // Fails once every worker has a part of its own, so that they must be stopped.
        for (int i = 0; i < 2000 && others_started.load() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("the leading part failed");
    }
    if (c.getQubitNum() == 5) throw std::runtime_error("another part failed");
    ++others_started;
    for (;;) {
        veltor::interruption_point();  // ends the part once the call is cancelled
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(PartRun, ALeadingFailureStopsTheOthersAndIsTheCallsOutcome) {
    if (omp_get_max_threads() < 3) GTEST_SKIP() << "needs three places side by side";
    const given_figure figure(SIZE_MAX / 2);
    std::vector<circuit> parts{hadamards(3)};
    for (int i = 0; i < 20; ++i) parts.push_back(hadamards(4));
    others_started = 0;
    veltor::memory_reservation kept;
    try {
        (void)veltor::run_parts(parts, {&leading_fails, &veltor::in_place_needs}, &describe, kept);
        FAIL() << "the leading part's failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the leading part failed");
    }
    // The others were stopped, not run to the end: each place started one at most.
    EXPECT_LE(others_started.load(), omp_get_max_threads());
}

TEST(PartRun, AnotherPartsFailureIsDropped) {
    std::vector<circuit> parts{hadamards(4), hadamards(5), hadamards(6)};
    for (const std::size_t room : {SIZE_MAX / 2, std::size_t(MiB)}) {  // side by side, and one at a time
        const given_figure figure(room);
        veltor::memory_reservation kept;
        EXPECT_EQ(veltor::run_parts(parts, {[](const circuit& c) -> part_outcome {
                      if (c.getQubitNum() == 5) throw std::runtime_error("dropped");
                      return numbered(c);
                  }, &veltor::in_place_needs}, &describe, kept).probabilities.at(0), 4.0);
    }
}

// The caller's own check throws after a few looks, as Ctrl-C does.
std::atomic<int> looks{0};
void interrupt_after_a_few_looks(const void*) {
    if (++looks > 3) throw std::runtime_error("interrupted");
}

part_outcome runs_until_cancelled(const circuit&) {
    ++others_started;
    for (;;) {
        veltor::interruption_point();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(PartRun, TheCallersCheckStopsEveryPartOnWorkersAndOnTheCallingThread) {
    std::vector<circuit> parts(6, hadamards(4));
    for (const std::size_t room : {SIZE_MAX / 2, std::size_t(MiB)}) {
        const given_figure figure(room);
        looks = 0;
        others_started = 0;
        const veltor::interruption_scope check(&interrupt_after_a_few_looks, nullptr);
        veltor::memory_reservation kept;
        try {
            (void)veltor::run_parts(parts, {&runs_until_cancelled, &veltor::in_place_needs}, &describe, kept);
            FAIL() << "the interruption was lost";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "interrupted");
        }
        EXPECT_GE(others_started.load(), 1);
        EXPECT_EQ(kept.bytes(), 0u);
    }
}

TEST(PartRun, AWarmCallStartsNoThreadAndThePoolStaysWithinTheThreadCount) {
    const given_figure figure(SIZE_MAX / 2);
    const std::vector<circuit> parts(200, hadamards(3));
    veltor::memory_reservation kept;
    (void)veltor::run_parts(parts, simulated, &describe, kept);
    const int threads = threads_now();
    for (int call = 0; call < 5; ++call) (void)veltor::run_parts(parts, simulated, &describe, kept);
    EXPECT_EQ(threads_now(), threads);
    EXPECT_LE(veltor::worker_pool::instance().workers(), std::max(1, omp_get_max_threads()));
}

TEST(PartRun, IdleWorkersHoldNoTeam) {
    const int threads = omp_get_max_threads();
    if (threads < 4) GTEST_SKIP() << "needs parts of two threads each, side by side";
    const given_figure figure(SIZE_MAX / 2);
    const std::size_t saved_threshold = veltor::parallel_threshold();
    veltor::set_parallel_threshold(256);  // a 12-qubit part's ranges start teams
    veltor::memory_reservation kept;
    // Every worker started, by small parts that start no team.
    (void)veltor::run_parts(std::vector<circuit>(200, hadamards(3)), simulated, &describe, kept);
    // Two parts side by side, each with a team of half the threads on its worker.
    const std::vector<circuit> parts(2, hadamards(12));
    const part_outcome reference = simulate(parts[0]);  // this thread's team counts before
    const std::size_t before = veltor_testing::tasksNow();
    const part_outcome out = veltor::run_parts(parts, simulated, &describe, kept);
    EXPECT_EQ(out.probabilities, reference.probabilities);
    veltor::set_parallel_threshold(saved_threshold);
    // The teams' threads end on their own once let go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (veltor_testing::tasksNow() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(veltor_testing::tasksNow(), before) << "workers kept their teams";
}

TEST(PartRun, UnderATaskLimitOnlyTheWorkersThatFitStartAndEveryCallRuns) {
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "one OpenMP thread: parts run on the calling thread";
    const given_figure figure(SIZE_MAX / 2);
    veltor_testing::FakeTaskFigures fake;
    const std::vector<circuit> parts(8, hadamards(3));
    const part_outcome reference = simulate(parts[0]);
    veltor::worker_pool& pool = veltor::worker_pool::instance();
    // Limits in rising order, as the pool only grows; each counts from the threads
    // there are, workers started under the limits before included.
    for (const std::size_t beyond : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(beyond);
        const std::size_t before = veltor_testing::tasksNow();
        const int workers = pool.workers();
        fake.limitBeyondNow(beyond);
        veltor::memory_reservation kept;
        EXPECT_EQ(veltor::run_parts(parts, simulated, &describe, kept).probabilities,
                  reference.probabilities);
        const std::size_t spare = beyond > veltor::kTaskSlack ? beyond - veltor::kTaskSlack : 0;
        EXPECT_LE(static_cast<std::size_t>(pool.workers() - workers), spare);
        EXPECT_LE(veltor_testing::tasksNow(), before + spare);
    }
}

TEST(PartRun, UnderAnAddressSpaceLimitOnlyTheWorkersThatFitStart) {
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "one OpenMP thread: parts run on the calling thread";
    veltor_testing::FakeMemoryFigures fake(std::size_t(8) << 30);
    const std::size_t cost = veltor::worker_pool::worker_cost();
    const std::vector<circuit> parts(8, hadamards(3));
    const int most = std::min(8, omp_get_max_threads());
    veltor::worker_pool& pool = veltor::worker_pool::instance();
    // Rooms in rising order, as the pool only grows: none fits a worker at first.
    for (const std::size_t room : {8 * MiB, cost - MiB, cost + MiB, 2 * cost + MiB, 100 * cost}) {
        fake.address = room;
        const int before = pool.workers();
        veltor::memory_reservation kept;
        EXPECT_EQ(veltor::run_parts(parts, simulated, &describe, kept).probabilities.size(), 8u);
        const int started = pool.workers() - before;
        EXPECT_GE(started, 0);
        EXPECT_LE(static_cast<std::size_t>(started) * cost, room) << "room " << room;
        if (room < cost) {
            EXPECT_EQ(started, 0) << "a worker started where none fits";
        }
    }
    EXPECT_EQ(pool.workers(), most);
}

TEST(PartRun, AChildMadeByForkRunsPartsOnWorkersOfItsOwn) {
    const given_figure figure(SIZE_MAX / 2);
    const std::vector<circuit> parts(8, hadamards(6));
    veltor::memory_reservation kept;
    const part_outcome reference = veltor::run_parts(parts, simulated, &describe, kept);
    ASSERT_GT(veltor::worker_pool::instance().workers(), 0) << "the parent has no workers";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = veltor::worker_pool::instance().workers() == 0 ? 0 : 1;
        veltor::memory_reservation child_kept;
        if (veltor::run_parts(parts, simulated, &describe, child_kept).probabilities != reference.probabilities)
            code = 2;
        else if (omp_get_max_threads() > 1 && veltor::worker_pool::instance().workers() == 0)
            code = 3;
        _exit(code);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child hung waiting for its parent's workers";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child saw its parent's workers; 2: another outcome; 3: no worker of its own";
}

}  // namespace
