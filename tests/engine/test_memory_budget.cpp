// Simulations refuse a step that needs more memory than the process can get, with a
// message, and leave the process able to run the next one; in-place runs release the
// states that they never read again; work running side by side shares one figure.
// The available figure is faked, so nothing here allocates much.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/interruption.h"
#include "engine/memory_budget.h"
#include "engine/state_manager.h"
#include "engine/state_vector.h"
#include "fake_memory_figures.h"

namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;

gate_unit measure(unsigned long q, unsigned long clbit) {
  gate_unit g("MEASURE", q);
  g.setClbitTarget(clbit);
  return g;
}

// H on every qubit, then a measurement of each of the first `measured` qubits into
// its own classical bit, one layer each.
circuit hadamardsThenMeasure(unsigned long qubits, unsigned long measured, unsigned long clbits) {
  std::vector<gate_unit> hs;
  for (unsigned long q = 0; q < qubits; ++q) hs.emplace_back("H", q);
  std::vector<circuit_unit> layers = {circuit_unit(hs)};
  for (unsigned long q = 0; q < measured; ++q) {
    std::vector<gate_unit> layer = {measure(q, q)};
    for (unsigned long r = q + 1; r < qubits; ++r) layer.emplace_back("I", r);
    layers.emplace_back(layer);
  }
  return circuit(layers, clbits);
}

// Sets an environment variable for one test, and puts back what was there.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Gives the available figure for one test, as VELTOR_AVAILABLE_MEMORY does.
struct FakeAvailable {
  explicit FakeAvailable(std::size_t bytes) : env("VELTOR_AVAILABLE_MEMORY", std::to_string(bytes).c_str()) {
    veltor::release_cached_blocks();  // only the test's own freed blocks count
  }
  ScopedEnv env;
};

std::size_t heldAmplitudes(const state_manager& m) {
  std::size_t total = 0;
  for (const quantum_state& b : m.getBranches())
    for (const state_vector& s : b.getAllQuantumState()) total += s.size();
  return total;
}

}  // namespace

TEST(MemoryBudget, AvailableIsBoundedByTheMachine) {
  std::size_t machine = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  while (meminfo >> key) {
    if (key == "MemAvailable:") {
      meminfo >> machine;
      machine *= 1024;
      break;
    }
  }
  const std::size_t available = veltor::available_memory();
  EXPECT_GT(available, 0u);
  if (machine > 0) {
    EXPECT_LE(available, machine);
  }
  {
    FakeAvailable fake(5 * MiB);
    EXPECT_EQ(veltor::available_memory(), 5 * MiB);
  }
  EXPECT_NE(veltor::available_memory(), 5 * MiB);
}

TEST(MemoryBudget, RefusedStepsSayWhatTheyNeed) {
  struct Case {
    std::string name;
    std::function<void()> run;
    std::size_t available;
    std::string step;
  };
  const std::vector<Case> cases = {
      // 2^20 amplitudes are 16 MiB.
      {"first state", [] { state_manager().execute_inplace(hadamardsThenMeasure(20, 0, 1)); }, 8 * MiB,
       "a state of 20 qubits and 1 classical bits"},
      // 4 MiB fits; splitting into 64 branches of 256 KiB does not.
      {"measurement split",
       [] { state_manager().execute_inplace(hadamardsThenMeasure(14, 7, 7)); }, 4 * MiB,
       "measuring qubit"},
      {"unaddressable state", [] { state_manager().execute_inplace(hadamardsThenMeasure(70, 0, 1)); },
       SIZE_MAX - 1, "a state of 70 qubits and 1 classical bits needs more memory than can be addressed"},
      {"classical bits", [] { state_manager().execute_inplace(hadamardsThenMeasure(2, 0, std::size_t(1) << 40)); },
       std::size_t(1) << 40, "a state of 2 qubits and 1099511627776 classical bits"},
      // The recording run splits whole histories of 16 states of 256 KiB.
      {"split of recorded histories", [] { state_manager().execute(hadamardsThenMeasure(14, 3, 3)); },
       6 * MiB, "(splitting 2 branches in two)"},
  };
  for (const Case& c : cases) {
    FakeAvailable fake(c.available);
    try {
      c.run();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const veltor::memory_exhausted& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.step), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find("needs"), std::string::npos) << what;
      EXPECT_NE(what.find("available"), std::string::npos) << what;
      EXPECT_GT(e.needed(), e.available()) << c.name;
      // Callers that only know std::bad_alloc catch it too.
      const std::bad_alloc& as_bad_alloc = e;
      EXPECT_STREQ(as_bad_alloc.what(), what.c_str());
    }
  }
  // Without the fake limit the same circuits run.
  state_manager after;
  after.execute_inplace(hadamardsThenMeasure(14, 7, 7));
  EXPECT_EQ(after.getBranches().size(), 128u);
}

TEST(MemoryBudget, InPlaceMeasurementsKeepOnlyCurrentStates) {
  const unsigned long n = 8;
  state_manager inplace, recorded;
  inplace.execute_inplace(hadamardsThenMeasure(n, n, n));
  recorded.execute(hadamardsThenMeasure(n, n, n));
  ASSERT_EQ(inplace.getBranches().size(), std::size_t(1) << n);
  // One state per branch instead of a history of n + 1.
  EXPECT_EQ(heldAmplitudes(inplace), (std::size_t(1) << n) << n);
  for (const quantum_state& b : inplace.getBranches()) {
    EXPECT_EQ(b.getAllQuantumState().size(), n + 1);
    EXPECT_EQ(b.getCurrentQuantumState().size(), std::size_t(1) << n);
  }
  // The same bits as the run that keeps everything.
  EXPECT_EQ(inplace.getProbabilities(), recorded.getProbabilities());
  for (std::size_t i = 0; i < inplace.getBranches().size(); ++i) {
    EXPECT_EQ(inplace.getBranches()[i].getClbitValues(), recorded.getBranches()[i].getClbitValues());
    EXPECT_EQ(inplace.getBranches()[i].measure(), recorded.getBranches()[i].measure()) << i;
  }
}

TEST(MemoryBudget, InPlaceMeasurementsFitWhereHistoriesWouldNot) {
  // Ten measured qubits of ten: 1024 branches of 16 KiB are 16 MiB; with histories
  // they would be eleven times that.
  FakeAvailable fake(40 * MiB);
  state_manager m;
  m.execute_inplace(hadamardsThenMeasure(10, 10, 10));
  EXPECT_EQ(m.getBranches().size(), 1024u);
  EXPECT_THROW(state_manager().execute(hadamardsThenMeasure(10, 10, 10)), veltor::memory_exhausted);
}

namespace {

// Waits for a future with a deadline, so that a test that would hang fails instead.
template <class T>
bool readyWithin(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return f.wait_for(limit) == std::future_status::ready;
}

}  // namespace

TEST(MemoryBudget, FigureFromTheEnvironment) {
  const std::size_t KiB = 1024, GiB = std::size_t(1) << 30;
  const struct {
    const char* text;
    std::size_t bytes;
  } good[] = {{"123", 123},         {"0", 0},          {"1K", KiB},
              {"1KiB", KiB},        {"64M", 64 * MiB}, {"64MiB", 64 * MiB},
              {"8G", 8 * GiB},      {"20GiB", 20 * GiB}, {"2T", 2048 * GiB},
              {"007", 7},           {"18446744073709551615", SIZE_MAX}};
  for (const auto& c : good) {
    ScopedEnv env("VELTOR_AVAILABLE_MEMORY", c.text);
    EXPECT_EQ(veltor::available_memory(), c.bytes) << c.text;
  }
  // Formerly the first digit was enough: "1e10" read as 1 byte.
  for (const char* bad : {"1e10", "8X", "8g", "8 G", " 8", "8 ", "-5", "+5", "G", "0x10", "1.5G", "8GB",
                          "18446744073709551616", "17179869184G"}) {
    ScopedEnv env("VELTOR_AVAILABLE_MEMORY", bad);
    try {
      veltor::available_memory();
      ADD_FAILURE() << bad << ": accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("VELTOR_AVAILABLE_MEMORY"), std::string::npos) << what;
      EXPECT_NE(what.find(std::string("\"") + bad + "\""), std::string::npos) << what;
    }
  }
  // Empty is unset: the measured figure, which is not zero.
  ScopedEnv env("VELTOR_AVAILABLE_MEMORY", "");
  EXPECT_GT(veltor::available_memory(), 0u);
}

TEST(MemoryBudget, ZeroIsNoMemoryInBothPlaces) {
  {
    ScopedEnv env("VELTOR_AVAILABLE_MEMORY", "0");
    EXPECT_THROW(state_manager().execute_inplace(hadamardsThenMeasure(2, 0, 0)), veltor::memory_exhausted);
  }
  {
    FakeAvailable fake(0);
    EXPECT_EQ(veltor::available_memory(), 0u);
    EXPECT_THROW(state_manager().execute_inplace(hadamardsThenMeasure(2, 0, 0)), veltor::memory_exhausted);
  }
  state_manager after;
  after.execute_inplace(hadamardsThenMeasure(2, 0, 0));
  EXPECT_EQ(after.getBranches().size(), 1u);
}

TEST(MemoryBudget, SmallFiguresAreNotShownAsZero) {
  const struct {
    std::size_t needed, available;
    const char* text;
  } cases[] = {
      {64, 0, "x needs 64 bytes of memory, but only 0 bytes is available"},
      {1023, 1, "x needs 1023 bytes of memory, but only 1 bytes is available"},
      {1536, 1024, "x needs 1.5 KiB of memory, but only 1.0 KiB is available"},
      {3 * MiB, MiB - 1, "x needs 3.0 MiB of memory, but only 1024.0 KiB is available"},
      // Figures that round alike show their bytes.
      {24 * MiB + 300, 24 * MiB,
       "x needs 24.0 MiB (25166124 bytes) of memory, but only 24.0 MiB (25165824 bytes) is available"},
      {2048 + 1, 2048, "x needs 2.0 KiB (2049 bytes) of memory, but only 2.0 KiB (2048 bytes) is available"},
  };
  for (const auto& c : cases) EXPECT_STREQ(veltor::memory_exhausted("x", c.needed, c.available).what(), c.text);
}

namespace {

// The system's figures faked for one test, starting with no freed blocks kept, so
// that only the test's own count.
struct FakeSystem : veltor_testing::FakeMemoryFigures {
  explicit FakeSystem(std::size_t figure) : FakeMemoryFigures(figure) {
    veltor::release_cached_blocks();
    readings = 0;
  }
};

// Frees a block of `bytes` into the cache of freed blocks and returns its start;
// nullptr where blocks are not kept (under the address sanitizer they all come from
// its malloc).
void* keepAFreedBlock(std::size_t bytes) {
  const std::size_t before = veltor::cached_block_bytes();
  void* block = veltor::allocate_state_block(bytes);
  std::memset(block, 1, bytes);
  veltor::free_state_block(block, bytes);
  return veltor::cached_block_bytes() == before + bytes ? block : nullptr;
}

// Page faults taken by this thread so far.
long faultsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

}  // namespace

TEST(MemoryBudget, SmallNeedsDoNotReadTheSystemsFigures) {
  // As in a call: the blocks that the runs free are settled when it ends, which may
  // read the figures too.
  const veltor::block_reuse_scope call;
  FakeSystem system(0);
  const std::size_t small = veltor::kSmallMemoryNeed - 1;
  EXPECT_NO_THROW(veltor::require_memory(small, "small"));
  // A two-qubit run with a measurement: its first state and its split are small.
  state_manager bell;
  bell.execute_inplace(hadamardsThenMeasure(2, 1, 1));
  EXPECT_EQ(bell.getProbabilities().size(), 4u);
  EXPECT_EQ(system.readings.load(), 0);
  EXPECT_THROW(veltor::require_memory(veltor::kSmallMemoryNeed, "large"), veltor::memory_exhausted);
  EXPECT_EQ(system.readings.load(), 1);
  // Small steps of a recording run still add up to a check: 256 KiB a gate.
  EXPECT_THROW(state_manager().execute(hadamardsThenMeasure(14, 0, 0)), veltor::memory_exhausted);
  EXPECT_EQ(system.readings.load(), 2);
  // A figure given by hand applies to every need, however small, and reads nothing.
  FakeAvailable fake(64);
  EXPECT_NO_THROW(veltor::require_memory(64, "fits"));
  EXPECT_THROW(veltor::require_memory(65, "one byte over"), veltor::memory_exhausted);
  EXPECT_THROW(state_manager().execute_inplace(hadamardsThenMeasure(3, 0, 0)), veltor::memory_exhausted);  // 128 bytes
  EXPECT_EQ(system.readings.load(), 2);
}

TEST(MemoryBudget, PeakOfAnInPlaceRunCoversWhatItHolds) {
  const struct {
    unsigned long qubits, measured, clbits;
  } cases[] = {{4, 0, 0}, {6, 3, 3}, {8, 8, 8}, {10, 2, 40}};
  for (const auto& c : cases) {
    const circuit program = hadamardsThenMeasure(c.qubits, c.measured, c.clbits);
    const std::size_t peak = state_manager::inPlacePeakBytes(program);
    state_manager m;
    m.execute_inplace(program);
    const std::size_t held = heldAmplitudes(m) * 16 + (std::size_t(1) << c.qubits) * sizeof(double) +
                             m.getBranches().size() * c.clbits * sizeof(int);
    EXPECT_GE(peak, held) << c.qubits << " qubits, " << c.measured << " measured";
    // Bookkeeping aside, not far above: a share too large would make parts wait for nothing.
    EXPECT_LE(peak, held + m.getBranches().size() * 1024) << c.qubits << " qubits, " << c.measured << " measured";
  }
  // A qubit measured twice splits once (the second measurement ends the run).
  const circuit twice({circuit_unit({measure(0, 0), gate_unit("I", 1)}), circuit_unit({measure(0, 1)})}, 2);
  EXPECT_EQ(state_manager::inPlacePeakBytes(twice), state_manager::inPlacePeakBytes(hadamardsThenMeasure(2, 1, 2)));
  EXPECT_THROW(state_manager().execute_inplace(twice), std::exception);
  EXPECT_EQ(state_manager::inPlacePeakBytes(hadamardsThenMeasure(70, 0, 1)), SIZE_MAX);
}

TEST(MemoryShares, ShareThatDoesNotFitWaitsForRunningWork) {
  FakeAvailable fake(100 * MiB);
  veltor::memory_reservation first = veltor::reserve_memory(60 * MiB, "first");
  std::atomic<bool> granted{false};
  auto second = std::async(std::launch::async, [&] {
    veltor::memory_reservation share = veltor::reserve_memory(60 * MiB, "second");
    granted = true;
    return share.bytes();
  });
  // Not granted while the first runs, however long it runs.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(granted);
  first = veltor::memory_reservation();  // the first is done
  ASSERT_TRUE(readyWithin(second));
  EXPECT_EQ(second.get(), 60 * MiB);
  // Shares that fit side by side are granted at once.
  veltor::memory_reservation a = veltor::reserve_memory(50 * MiB, "a");
  veltor::memory_reservation b = veltor::reserve_memory(50 * MiB, "b");
  EXPECT_EQ(a.bytes() + b.bytes(), 100 * MiB);
}

TEST(MemoryShares, ShareThatCannotFitEvenAloneFailsAtOnce) {
  FakeAvailable fake(100 * MiB);
  veltor::memory_reservation running = veltor::reserve_memory(90 * MiB, "running");
  try {
    veltor::reserve_memory(101 * MiB, "a part of 26 qubits");
    ADD_FAILURE() << "granted";
  } catch (const veltor::memory_exhausted& e) {
    EXPECT_STREQ(e.what(), "a part of 26 qubits needs 101.0 MiB of memory, but only 100.0 MiB is available");
  }
}

TEST(MemoryShares, KeptResultsAreNotWaitedFor) {
  // A kept share goes back only when its call ends, after every part: waiting for it
  // would never end. What does not fit beside it fails instead.
  FakeAvailable fake(100 * MiB);
  veltor::memory_reservation leading = veltor::reserve_memory(70 * MiB, "leading");
  leading.keep(40 * MiB);
  EXPECT_EQ(leading.bytes(), 40 * MiB);
  auto late = std::async(std::launch::async, [] { return veltor::reserve_memory(61 * MiB, "late").bytes(); });
  ASSERT_TRUE(readyWithin(late));
  EXPECT_THROW(late.get(), veltor::memory_exhausted);
  // Beside it, 60 MiB still fit.
  EXPECT_EQ(veltor::reserve_memory(60 * MiB, "fits").bytes(), 60 * MiB);
  leading = veltor::memory_reservation();
  EXPECT_EQ(veltor::reserve_memory(100 * MiB, "all").bytes(), 100 * MiB);
}

TEST(MemoryShares, WaitEndsWhenTheCheckThrows) {
  FakeAvailable fake(100 * MiB);
  veltor::memory_reservation running = veltor::reserve_memory(80 * MiB, "running");
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    const veltor::interruption_scope scope(
        [](const void* flag) {
          if (static_cast<const std::atomic<bool>*>(flag)->load()) throw std::runtime_error("stopped");
        },
        &stop);
    return veltor::reserve_memory(80 * MiB, "waiting").bytes();
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  stop = true;
  ASSERT_TRUE(readyWithin(waiting));
  EXPECT_THROW(waiting.get(), std::runtime_error);
  // The interrupted wait left nothing behind.
  running = veltor::memory_reservation();
  EXPECT_EQ(veltor::reserve_memory(100 * MiB, "all").bytes(), 100 * MiB);
}

TEST(MemoryShares, ThreadsSideBySideNeverHoldMoreThanTheFigure) {
  FakeAvailable fake(100 * MiB);
  std::atomic<std::size_t> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const std::size_t bytes = (10 + 7 * ((t + round) % 8)) * MiB;  // 10 to 59 MiB
        veltor::memory_reservation share = veltor::reserve_memory(bytes, "part");
        const std::size_t now = held += bytes;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        held -= bytes;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 100 * MiB);
  EXPECT_GT(most.load(), 59 * MiB);  // more than one share at a time
  EXPECT_EQ(veltor::reserve_memory(100 * MiB, "all").bytes(), 100 * MiB);
}

TEST(MemoryShares, SmallSharesGoOnTheLastReading) {
  FakeSystem system(100 * MiB);
  veltor::reserve_memory(2 * MiB, "large");  // a share from 1 MiB up reads the figure
  EXPECT_EQ(system.readings.load(), 1);
  // The memory runs out, but small shares do not look until they have let in 1 MiB
  // together since that reading: 255 of 4 KiB, one after another.
  system.leave(0);
  int granted = 0;
  try {
    for (; granted < 1000; ++granted) veltor::reserve_memory(4096, "small");
  } catch (const veltor::memory_exhausted& e) {
    EXPECT_STREQ(e.what(), "small needs 4.0 KiB of memory, but only 0 bytes is available");
  }
  EXPECT_EQ(granted, 255);
  EXPECT_EQ(system.readings.load(), 2);
  // A large share beside small ones that run on an earlier reading reads it again.
  system.leave(100 * MiB);
  veltor::reserve_memory(2 * MiB, "large");
  EXPECT_EQ(system.readings.load(), 3);
  veltor::memory_reservation small = veltor::reserve_memory(4096, "small");
  system.leave(4 * MiB);
  EXPECT_THROW(veltor::reserve_memory(5 * MiB, "large"), veltor::memory_exhausted);
  EXPECT_EQ(system.readings.load(), 4);
  // Small shares beside a running large one go on its reading, as before.
  veltor::memory_reservation large = veltor::reserve_memory(3 * MiB, "large");
  for (int i = 0; i < 100; ++i) veltor::reserve_memory(4096, "small");
  EXPECT_EQ(system.readings.load(), 4);
}

TEST(MemoryShares, AReadingBelowWhatRunningSharesHoldMakesTheNextWait) {
  FakeSystem system(100 * MiB);
  veltor::reserve_memory(2 * MiB, "large");
  // 255 small shares run on that reading; the 256th reads again and finds 8 KiB: it
  // fits alone, but not beside the 1020 KiB that run.
  std::vector<veltor::memory_reservation> running;
  for (int i = 0; i < 255; ++i) running.push_back(veltor::reserve_memory(4096, "small"));
  system.leave(8192);
  auto next = std::async(std::launch::async, [] { return veltor::reserve_memory(4096, "small").bytes(); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  running.clear();
  ASSERT_TRUE(readyWithin(next));
  EXPECT_EQ(next.get(), 4096u);
}

TEST(MemoryShares, AReadingLeftByEarlierWorkIsTakenAgainBeforeARefusalOrAWait) {
  const std::size_t KiB = 1024;
  FakeSystem system(300 * KiB);
  EXPECT_THROW(veltor::reserve_memory(1536 * KiB, "a part of 16 qubits"), veltor::memory_exhausted);
  EXPECT_EQ(system.readings.load(), 1);
  // The shortage is over. A small share that does not fit on the reading that the
  // refused call left reads again instead of failing: formerly every later call was
  // refused on it, since a share that failed let nothing in to bring the next reading.
  system.leave(100 * MiB);
  EXPECT_EQ(veltor::reserve_memory(768 * KiB, "a part of 15 qubits").bytes(), 768 * KiB);
  EXPECT_EQ(system.readings.load(), 2);
  // Small shares that fit still go on the last reading.
  for (int i = 0; i < 10; ++i) veltor::reserve_memory(4096, "small");
  EXPECT_EQ(system.readings.load(), 2);
  // Nor does a share wait on an old reading: beside a small share that runs on it,
  // the next reads again and finds room.
  system.leave(300 * KiB);
  EXPECT_THROW(veltor::reserve_memory(1536 * KiB, "a part of 16 qubits"), veltor::memory_exhausted);
  veltor::memory_reservation running = veltor::reserve_memory(200 * KiB, "running");
  EXPECT_EQ(system.readings.load(), 3);
  system.leave(100 * MiB);
  auto next = std::async(std::launch::async, [&] { return veltor::reserve_memory(200 * KiB, "next").bytes(); });
  ASSERT_TRUE(readyWithin(next));
  EXPECT_EQ(next.get(), 200 * KiB);
  EXPECT_EQ(system.readings.load(), 4);
}

TEST(MemoryShares, KeptBlocksGiveWayOldestFirstOnlyWhenNewMemoryNeedsTheirRoom) {
  {
    FakeAvailable fake(10 * MiB);
    void* older = keepAFreedBlock(MiB);
    if (older == nullptr) GTEST_SKIP() << "freed blocks are not kept in this build";
    // A share that fits beside the shares alone is granted, and the kept block stays
    // for the work that gets it.
    veltor::memory_reservation share = veltor::reserve_memory(9 * MiB + MiB / 2, "a part");
    EXPECT_EQ(veltor::cached_block_bytes(), MiB);
    // A block of the size kept comes from the cache and needs no room.
    void* reused = veltor::allocate_state_block(MiB);
    EXPECT_EQ(reused, older);
    veltor::free_state_block(reused, MiB);
    EXPECT_EQ(veltor::cached_block_bytes(), MiB);
    // New memory does: 9.5 MiB held and 1 MiB kept exceed the figure, so the block goes.
    void* fresh = veltor::allocate_state_block(MiB / 2);
    EXPECT_EQ(veltor::cached_block_bytes(), 0u);
    veltor::free_state_block(fresh, MiB / 2);
    share = veltor::memory_reservation();
    // Without shares, a step makes room beside a given figure: the oldest blocks go
    // until it fits beside the rest.
    veltor::release_cached_blocks();
    older = veltor::allocate_state_block(MiB);
    void* newer = veltor::allocate_state_block(MiB);
    veltor::free_state_block(older, MiB);
    veltor::free_state_block(newer, MiB);
    ASSERT_EQ(veltor::cached_block_bytes(), 2 * MiB);
    EXPECT_NO_THROW(veltor::require_memory(8 * MiB + MiB / 2, "a step"));
    EXPECT_EQ(veltor::cached_block_bytes(), MiB);
    void* left = veltor::allocate_state_block(MiB);
    EXPECT_EQ(left, newer);
    veltor::free_state_block(left, MiB);
    EXPECT_NO_THROW(veltor::require_memory(10 * MiB, "the whole figure"));
    EXPECT_EQ(veltor::cached_block_bytes(), 0u);
  }
  {
    // With the figure measured, kept blocks count as available, as the kernel counts
    // their lazily freed pages: they stay beside a share that fits the reading.
    FakeSystem system(5 * MiB);
    ASSERT_NE(keepAFreedBlock(MiB), nullptr);
    EXPECT_EQ(veltor::reserve_memory(4 * MiB + MiB / 2, "a share").bytes(), 4 * MiB + MiB / 2);
    EXPECT_EQ(veltor::cached_block_bytes(), MiB);
    EXPECT_NO_THROW(veltor::require_memory(4 * MiB + MiB / 2, "a step"));
    EXPECT_EQ(veltor::cached_block_bytes(), MiB);
    // Before a refusal they are given back and the figure read again.
    const int before = system.readings.load();
    try {
      veltor::require_memory(6 * MiB, "a step");
      ADD_FAILURE() << "granted";
    } catch (const veltor::memory_exhausted& e) {
      EXPECT_EQ(e.available(), 5 * MiB);
    }
    EXPECT_EQ(system.readings.load(), before + 2);
    EXPECT_EQ(veltor::cached_block_bytes(), 0u);
  }
}

TEST(MemoryShares, PartsThatTakeTurnsReuseTheBlocksOfThoseBefore) {
  // Under a figure that holds one part at a time, each part finds the blocks of the
  // part before it kept: they are neither given back nor faulted in again.
  FakeAvailable fake(3 * MiB);
  const std::size_t sizes[] = {MiB, MiB / 2, MiB / 4};
  std::vector<long> faults;
  for (int part = 0; part < 6; ++part) {
    const veltor::memory_reservation share = veltor::reserve_memory(2 * MiB, "a part");
    const long before = faultsOfThisThread();
    std::vector<void*> blocks;
    for (std::size_t bytes : sizes) {
      blocks.push_back(veltor::allocate_state_block(bytes));
      std::memset(blocks.back(), part + 1, bytes);
    }
    faults.push_back(faultsOfThisThread() - before);
    for (std::size_t i = 0; i < blocks.size(); ++i) veltor::free_state_block(blocks[i], sizes[i]);
  }
  if (veltor::cached_block_bytes() == 0) GTEST_SKIP() << "freed blocks are not kept in this build";
  // The first part faults in its 1.75 MiB (448 pages); the later ones, a few pages at most.
  EXPECT_GT(faults[0], 300);
  for (int part = 1; part < 6; ++part) EXPECT_LT(faults[part], 32) << "part " << part;
  EXPECT_EQ(veltor::cached_block_bytes(), MiB + MiB / 2 + MiB / 4);
}

TEST(MemoryShares, AChildMadeByForkStartsWithSharesOfItsOwn) {
  // A signal handler may fork while parts run: the child has none of their threads,
  // so their shares would never come back there, and its own call waited for ever.
  FakeAvailable fake(40 * MiB);
  veltor::memory_reservation running = veltor::reserve_memory(30 * MiB, "running in the parent");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    {
      veltor::memory_reservation own = veltor::reserve_memory(40 * MiB, "the child's part");
      if (own.bytes() != 40 * MiB) code = 1;
    }
    running = veltor::memory_reservation();  // the parent's share counts for nothing here
    if (veltor::reserve_memory(40 * MiB, "again").bytes() != 40 * MiB) code = 2;
    _exit(code);
  }
  int status = -1;
  for (int waited = 0; waited < 1000 && waitpid(child, &status, WNOHANG) != child; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child waited for the parent's share";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's own share is still counted here.
  auto late = std::async(std::launch::async, [] { return veltor::reserve_memory(11 * MiB, "late").bytes(); });
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  running = veltor::memory_reservation();
  ASSERT_TRUE(readyWithin(late));
  EXPECT_EQ(late.get(), 11 * MiB);
}

TEST(MemoryFigures, TheMeasuredFigureIsTheSystemsRoomLessHeadroomAndAtMostTheAddressSpace) {
  const std::size_t GiB = std::size_t(1) << 30;
  const struct {
    std::size_t system, address, figure;
  } cases[] = {
      {SIZE_MAX, SIZE_MAX, SIZE_MAX},                     // nothing readable: no bound
      {0, SIZE_MAX, 0},
      {4 * MiB, SIZE_MAX, 0},                             // all of it headroom
      {GiB, SIZE_MAX, GiB - 4 * MiB - 2 * MiB},           // 4 MiB and a 512th
      {GiB, 10 * MiB, 10 * MiB},                          // the address space bounds it
      {SIZE_MAX, 10 * MiB, 10 * MiB},                     // with no headroom of its own
      {GiB, 2 * GiB, GiB - 4 * MiB - 2 * MiB},
  };
  FakeSystem system(0);
  for (const auto& c : cases) {
    system.system = c.system;
    system.address = c.address;
    EXPECT_EQ(veltor::available_memory(), c.figure) << c.system << " " << c.address;
    EXPECT_EQ(veltor::measured_available_memory(), c.figure) << c.system << " " << c.address;
    EXPECT_EQ(veltor::address_space_limited(), c.address != SIZE_MAX);
    EXPECT_EQ(veltor::address_space_room(), c.address);
  }
  // A given figure stands in for the measured one, which choices that follow the
  // kernel still read.
  ScopedEnv env("VELTOR_AVAILABLE_MEMORY", "5M");
  EXPECT_EQ(veltor::available_memory(), 5 * MiB);
  EXPECT_EQ(veltor::measured_available_memory(), GiB - 4 * MiB - 2 * MiB);
}

TEST(MemoryFigures, KeptBlocksCountAsTheKernelWillSeeThemOnceTheyGiveWay) {
  // An eager kept block is used in the kernel's eyes but gives way before memory is
  // taken on its count: it is added to the system's room. Under an address-space
  // limit every kept block holds room that it gives back.
  FakeSystem system(64 * MiB);
  const veltor::block_reuse_scope call;  // keeps the block eager
  if (keepAFreedBlock(MiB) == nullptr) GTEST_SKIP() << "freed blocks are not kept in this build";
  ASSERT_EQ(veltor::eager_cached_block_bytes(), MiB);
  const std::size_t with_kept = system.system + MiB;
  EXPECT_EQ(veltor::available_memory(), with_kept - veltor::kUncountedMemory - with_kept / veltor::kPageTableShare);
  system.address = 10 * MiB;
  EXPECT_EQ(veltor::available_memory(), 11 * MiB);
  veltor::release_cached_blocks();
}

TEST(MemoryFigures, SystemFiguresAreBackInPlaceOnceTheFakeGoes) {
  {
    FakeSystem system(0);
    EXPECT_EQ(veltor::measured_available_memory(), 0u);
  }
  EXPECT_GT(veltor::measured_available_memory(), 0u);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  EXPECT_EQ(veltor::address_space_limited(), limit.rlim_cur != RLIM_INFINITY);
}

TEST(MemoryRoom, KeptBlocksGiveWayOldestFirstDownToTheBoundAndTurnLazyOverTheirs) {
  FakeSystem system(SIZE_MAX);
  const veltor::block_reuse_scope call;  // nothing settles the blocks meanwhile
  const auto keep_three = [] {
    veltor::release_cached_blocks();
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(veltor::allocate_state_block(MiB));
    for (void* b : blocks) veltor::free_state_block(b, MiB);
    return blocks;
  };
  keep_three();
  if (veltor::cached_block_bytes() != 3 * MiB) GTEST_SKIP() << "freed blocks are not kept in this build";
  const struct {
    std::size_t keep_at_most, eager_at_most, given_back, kept, eager;
  } cases[] = {
      {SIZE_MAX, SIZE_MAX, 0, 3 * MiB, 3 * MiB},       // no bound: nothing to do
      {3 * MiB, SIZE_MAX, 0, 3 * MiB, 3 * MiB},
      {2 * MiB + 1, SIZE_MAX, MiB, 2 * MiB, 2 * MiB},  // whole blocks go
      {MiB, SIZE_MAX, 2 * MiB, MiB, MiB},
      {0, SIZE_MAX, 3 * MiB, 0, 0},
      {SIZE_MAX, 3 * MiB, 0, 3 * MiB, 3 * MiB},        // at the eager bound: stays eager
      {SIZE_MAX, 3 * MiB - 1, 0, 3 * MiB, 0},          // over it: all of it lazy, still kept
      {2 * MiB, 2 * MiB, MiB, 2 * MiB, 2 * MiB},       // what is left is within the bound
  };
  for (const auto& c : cases) {
    const std::vector<void*> blocks = keep_three();
    const std::string row = std::to_string(c.keep_at_most) + " " + std::to_string(c.eager_at_most);
    EXPECT_EQ(veltor::make_room(c.keep_at_most, c.eager_at_most), c.given_back) << row;
    EXPECT_EQ(veltor::cached_block_bytes(), c.kept) << row;
    EXPECT_EQ(veltor::eager_cached_block_bytes(), c.eager) << row;
    // The oldest went first: the newest are what is left, the newest of them first.
    std::vector<void*> left;
    for (std::size_t i = 0; i < c.kept / MiB; ++i) left.push_back(veltor::allocate_state_block(MiB));
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], blocks[2 - i]) << row;
    for (void* b : left) veltor::free_state_block(b, MiB);
  }
  EXPECT_EQ(system.readings.load(), 0);  // the bounds are the caller's: nothing is read
  veltor::release_cached_blocks();
}

TEST(MemoryShares, TryReserveNeverWaits) {
  FakeAvailable fake(100 * MiB);
  veltor::memory_reservation running = veltor::reserve_memory(60 * MiB, "running");
  veltor::memory_reservation share;
  // Fits beside the running share.
  ASSERT_TRUE(veltor::try_reserve_memory(30 * MiB, "fits", share));
  EXPECT_EQ(share.bytes(), 30 * MiB);
  // Does not fit beside the two now: false at once, where reserve_memory would wait
  // for this thread's own shares for ever, and `share` holds what it held.
  auto beside = std::async(std::launch::async, [&] { return veltor::try_reserve_memory(20 * MiB, "beside", share); });
  ASSERT_TRUE(readyWithin(beside));
  EXPECT_FALSE(beside.get());
  EXPECT_EQ(share.bytes(), 30 * MiB);
  // Would not fit even alone: the same error as reserve_memory.
  try {
    veltor::try_reserve_memory(101 * MiB, "a part of 26 qubits", share);
    ADD_FAILURE() << "granted";
  } catch (const veltor::memory_exhausted& e) {
    EXPECT_STREQ(e.what(), "a part of 26 qubits needs 101.0 MiB of memory, but only 100.0 MiB is available");
  }
  EXPECT_EQ(share.bytes(), 30 * MiB);
  // A new grant replaces what `share` held, which goes back: 60 + 10 are held after it.
  ASSERT_TRUE(veltor::try_reserve_memory(10 * MiB, "replaces", share));
  EXPECT_EQ(share.bytes(), 10 * MiB);
  veltor::memory_reservation rest;
  EXPECT_TRUE(veltor::try_reserve_memory(30 * MiB, "the rest", rest));
  EXPECT_FALSE(veltor::try_reserve_memory(1, "one byte", running));
  EXPECT_EQ(running.bytes(), 60 * MiB);
  // A kept result bounds even a caller alone, as it does a wait.
  running.keep(50 * MiB);
  share = veltor::memory_reservation();
  rest = veltor::memory_reservation();
  EXPECT_THROW(veltor::try_reserve_memory(51 * MiB, "beside the result", share), veltor::memory_exhausted);
  EXPECT_TRUE(veltor::try_reserve_memory(50 * MiB, "beside the result", share));
}

TEST(MemoryShares, TryReserveReadsAgainWhereTheLastReadingWasLeftByEarlierWork) {
  const std::size_t KiB = 1024;
  FakeSystem system(300 * KiB);
  EXPECT_THROW(veltor::reserve_memory(1536 * KiB, "earlier"), veltor::memory_exhausted);
  EXPECT_EQ(system.readings.load(), 1);
  // The shortage is over: a small share that does not fit on the reading that the
  // refused call left reads again instead of being refused.
  system.leave(100 * MiB);
  veltor::memory_reservation share;
  ASSERT_TRUE(veltor::try_reserve_memory(768 * KiB, "small", share));
  EXPECT_EQ(system.readings.load(), 2);
  // Beside it, on its own fresh reading, what does not fit is refused on that reading.
  system.leave(200 * MiB);
  veltor::memory_reservation more;
  EXPECT_FALSE(veltor::try_reserve_memory(100 * MiB - 512 * KiB, "more", more));
  EXPECT_EQ(more.bytes(), 0u);
  EXPECT_EQ(system.readings.load(), 2);
  // A small share running on a reading left by earlier work: the next that does not
  // fit on it reads again and finds room.
  share = veltor::memory_reservation();
  system.leave(300 * KiB);
  EXPECT_THROW(veltor::reserve_memory(1536 * KiB, "earlier"), veltor::memory_exhausted);
  ASSERT_TRUE(veltor::try_reserve_memory(200 * KiB, "running", share));
  EXPECT_EQ(system.readings.load(), 3);
  system.leave(100 * MiB);
  ASSERT_TRUE(veltor::try_reserve_memory(200 * KiB, "next", more));
  EXPECT_EQ(system.readings.load(), 4);
}

TEST(MemoryBudget, PlannedStepsNeitherReadNorCheckOnTheirThread) {
  FakeSystem system(0);
  {
    const veltor::planned_steps_scope plan;
    EXPECT_NO_THROW(veltor::require_memory(64 * MiB, "a planned step"));
    {
      const veltor::planned_steps_scope nested;
      EXPECT_NO_THROW(veltor::require_memory(SIZE_MAX, "a nested step"));
    }
    EXPECT_NO_THROW(veltor::require_memory(64 * MiB, "after the nested plan"));
    {
      ScopedEnv env("VELTOR_AVAILABLE_MEMORY", "0");  // a given figure neither
      EXPECT_NO_THROW(veltor::require_memory(64 * MiB, "a planned step"));
    }
    EXPECT_EQ(system.readings.load(), 0);
    // Other threads still check their steps.
    auto other = std::async(std::launch::async, [] { veltor::require_memory(64 * MiB, "another thread's step"); });
    ASSERT_TRUE(readyWithin(other));
    EXPECT_THROW(other.get(), veltor::memory_exhausted);
  }
  EXPECT_THROW(veltor::require_memory(64 * MiB, "after the plan"), veltor::memory_exhausted);
}

TEST(MemoryBudget, KeptBlocksStillGiveWayToNewBlocksOfPlannedWork) {
  FakeAvailable fake(10 * MiB);
  if (keepAFreedBlock(MiB) == nullptr) GTEST_SKIP() << "freed blocks are not kept in this build";
  // The plan reserved the work's peak; beside it the kept block does not fit.
  const veltor::memory_reservation peak = veltor::reserve_memory(9 * MiB + MiB / 2, "the plan");
  const veltor::planned_steps_scope plan;
  // Unplanned, the step would make room beside the given figure: 9.5 + 1 MiB are over it.
  veltor::require_memory(9 * MiB + MiB / 2, "a planned step");
  EXPECT_EQ(veltor::cached_block_bytes(), MiB);
  void* fresh = veltor::allocate_state_block(MiB / 2);
  EXPECT_EQ(veltor::cached_block_bytes(), 0u);
  veltor::free_state_block(fresh, MiB / 2);
  veltor::release_cached_blocks();
}
