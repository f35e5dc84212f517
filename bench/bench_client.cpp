// Client library throughput and footprint against the device emulator on loopback:
// push_task_request calls per second from 1 and 8 threads, and the process's
// resident memory after 100,000 pushed-and-finished tasks.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "VeltorInterface.h"
#include "device_emulator.h"

namespace {

std::atomic<bool> gOpened{false};
std::atomic<bool> gLoggedIn{false};
std::atomic<long> gFinished{0};
std::atomic<long> gPushed{0};

// I/O thread of the library.
void on_opened() { gOpened = true; }
// I/O thread of the library.
void on_login(const char*) { gLoggedIn = true; }
// I/O thread of the library.
void on_finished(const char*) { ++gFinished; }

bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag.load();
}

// One emulator and one logged-in session for the whole program.
veltor_emulator::DeviceEmulator& service() {
    static veltor_emulator::DeviceEmulator* emulator = [] {
        veltor_emulator::EmulatorOptions options;
        options.port = 0;
        options.logFrames = false;
        auto* e = new veltor_emulator::DeviceEmulator(options);
        e->start();
        set_on_opened_callback(on_opened);
        set_login_response_callback(on_login);
        set_task_finished_post_callback(on_finished);
        connect_to_server("127.0.0.1", e->port());
        if (wait_for(gOpened, std::chrono::seconds(10))) request_login("bench", "bench");
        wait_for(gLoggedIn, std::chrono::seconds(10));
        return e;
    }();
    return *emulator;
}

const char* const kGates = "{\"gates\":[{\"type\":\"X90\",\"qubitIndex\":0,\"controlQubit\":-1,\"controlQubit2\":-1,\"angle\":90}]}";

// Resident memory after the allocator has returned its free pages, so that the
// figure shows what is kept rather than the peak of the queues in flight.
long rss_kib() {
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_PushTask(benchmark::State& state) {
    service();
    if (!gLoggedIn) {
        state.SkipWithError("no session with the emulator");
        return;
    }
    for (auto _ : state) {
        if (push_task_request("bench", "throughput", kGates, 1) == -1) {
            state.SkipWithError("push_task_request failed");
            break;
        }
        ++gPushed;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushTask)->Threads(1)->Threads(8)->UseRealTime();

// Waits until every task pushed so far has finished: the calls return once the
// frame is handed over, so a burst leaves work in flight on both sides.
bool drain() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (gFinished.load() < gPushed.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return gFinished.load() >= gPushed.load();
}

// Pushes 100,000 tasks, waits until every one has finished, and reports the
// growth of the process's resident memory. Tasks pushed within one second share
// their id, so this shows what the session keeps per pushed and finished task.
void BM_RssAfterPushedAndFinishedTasks(benchmark::State& state) {
    service();
    if (!gLoggedIn) {
        state.SkipWithError("no session with the emulator");
        return;
    }
    constexpr long kTasks = 100000;
    for (auto _ : state) {
        if (!drain()) state.SkipWithError("earlier tasks did not finish in time");
        service().clear_frames();  // the emulator's own list of received frames is not the session's
        const long before = rss_kib();
        for (long i = 0; i < kTasks; ++i)
            if (push_task_request("bench", "footprint", kGates, 1) != -1) ++gPushed;
        if (!drain()) state.SkipWithError("tasks did not finish in time");
        service().clear_frames();
        const long after = rss_kib();
        state.counters["rss_before_MiB"] = before / 1024.0;
        state.counters["rss_after_MiB"] = after / 1024.0;
        state.counters["bytes_per_task"] = (after - before) * 1024.0 / kTasks;
    }
}
BENCHMARK(BM_RssAfterPushedAndFinishedTasks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same growth when every finished task has an id of its own (as over days of
// use): 100,000 finished posts with distinct ids and a 16-outcome result each.
void BM_RssAfterDistinctFinishedTasks(benchmark::State& state) {
    veltor_emulator::DeviceEmulator& emulator = service();
    if (!gLoggedIn) {
        state.SkipWithError("no session with the emulator");
        return;
    }
    constexpr long kTasks = 100000;
    std::string result = "[";
    for (int i = 0; i < 16; ++i) result += std::string(i ? "," : "") + "0.0625";
    result += "]";
    for (auto _ : state) {
        if (!drain()) state.SkipWithError("earlier tasks did not finish in time");
        emulator.clear_frames();
        const long before = rss_kib();
        const long finishedBefore = gFinished.load();
        for (long i = 0; i < kTasks; ++i) {
            emulator.send_text("{\"msg_id\":\"task_finished_post\",\"task_id\":\"d" + std::to_string(i) +
                               "\",\"task_state\":\"S\",\"task_result\":{\"execution\":" + result + "}}");
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (gFinished.load() - finishedBefore < kTasks && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        emulator.clear_frames();
        const long after = rss_kib();
        state.counters["rss_before_MiB"] = before / 1024.0;
        state.counters["rss_after_MiB"] = after / 1024.0;
        state.counters["bytes_per_task"] = (after - before) * 1024.0 / kTasks;
    }
}
BENCHMARK(BM_RssAfterDistinctFinishedTasks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
