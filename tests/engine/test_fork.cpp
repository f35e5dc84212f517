// A process forked after the engine ran a thread team must still be able to run
// parallel ranges (sequentially) instead of waiting for threads left in the parent;
// one forked while other threads use every piece of the engine can use each of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "address_sanitized.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"
#include "engine/part_scheduler.h"
#include "engine/state_manager.h"
#include "engine/state_vector.h"
#include "engine/worker_pool.h"

namespace {

// Sum of 0..count-1 through parallel_for, each block adding its own share.
unsigned long long blockSum(std::size_t count) {
  std::atomic<unsigned long long> total{0};
  veltor::parallel_for(count, [&](std::size_t begin, std::size_t end) {
    unsigned long long s = 0;
    for (std::size_t i = begin; i < end; ++i) s += i;
    total += s;
  });
  return total.load();
}

// Waits up to `seconds` for the child; kills it when it is still running.
// Returns its exit status, or -1 when it had to be killed.
int waitOrKill(pid_t child, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

}  // namespace

TEST(ForkAfterTeam, ChildRunsRangesAndCircuits) {
  const std::size_t savedThreshold = veltor::parallel_threshold();
  const int savedThreads = omp_get_max_threads();
  // A team of several threads even on a one-core machine.
  omp_set_num_threads(4);
  veltor::set_parallel_threshold(1024);
  const std::size_t count = std::size_t(1) << 16;
  const unsigned long long expected = (unsigned long long)count * (count - 1) / 2;
  ASSERT_EQ(blockSum(count), expected);  // starts the team in this process

  // The same circuit in the parent and in the child must give the same bits.
  std::vector<gate_unit> hadamards, phases;
  for (unsigned long q = 0; q < 13; ++q) {
    hadamards.emplace_back("H", q);
    phases.emplace_back(q % 2 ? "T" : "S", q);
  }
  const circuit c({circuit_unit(hadamards), circuit_unit(phases)});
  state_manager parent;
  parent.execute_inplace(c);
  const probability_vector reference = parent.getProbabilities();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (blockSum(count) != expected) code = 1;
    state_manager m;
    m.execute_inplace(c);
    if (m.getProbabilities() != reference) code = 2;
    _exit(code);
  }
  EXPECT_EQ(waitOrKill(child, 60), 0) << "-1: the child hung in the thread team";
  // The parent keeps its threads.
  EXPECT_TRUE(veltor::threads_usable());
  EXPECT_EQ(blockSum(count), expected);
  veltor::set_parallel_threshold(savedThreshold);
  omp_set_num_threads(savedThreads);
}

namespace {

circuit hadamardLayer(unsigned long qubits) {
  std::vector<gate_unit> layer;
  for (unsigned long q = 0; q < qubits; ++q) layer.emplace_back("H", q);
  return circuit({circuit_unit(layer)});
}

veltor::part_outcome simulatePart(const circuit& c) {
  state_manager m;
  m.execute_inplace(c);
  veltor::part_outcome out;
  out.probabilities = m.getProbabilities();
  return out;
}

TEST(ForkWhileBusy, AChildCanUseEveryPieceThatOtherThreadsHeld) {
  // The pieces are made as the engine is loaded, and the fork hooks take or make anew
  // every lock they have: the ledger's, the block caches', the pool's and the one that
  // thread starts take. Nothing is made here before the busy threads start.
  if (veltor_testing::kAddressSanitized)
    GTEST_SKIP() << "the address sanitizer's allocator does not take its own lock around fork(): a child "
                    "forked while the busy threads allocate may wait on it for ever";
  const std::size_t savedThreshold = veltor::parallel_threshold();
  veltor::set_parallel_threshold(256);  // the parts' ranges start and let go of teams
  const std::size_t KiB = 1024;
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  // Blocks and shares.
  busy.emplace_back([&] {
    while (!stop.load()) {
      void* block = veltor::allocate_state_block(192 * KiB);
      const veltor::memory_reservation share = veltor::reserve_memory(4096, "a part");
      veltor::free_state_block(block, 192 * KiB);
      veltor::release_cached_blocks();
    }
  });
  // Calls whose parts run on workers, each of which starts a team and lets it go.
  busy.emplace_back([&] {
    const std::vector<circuit> parts(4, hadamardLayer(11));
    while (!stop.load()) {
      veltor::memory_reservation kept;
      (void)veltor::run_parts(parts, {&simulatePart, &veltor::in_place_needs},
                              [](std::size_t i) { return "part " + std::to_string(i); }, kept);
    }
  });
  // A thread of its own whose team grows and is let go.
  busy.emplace_back([&] {
    omp_set_num_threads(4);
    while (!stop.load()) {
      (void)blockSum(std::size_t(1) << 12);
      veltor::release_thread_team();
    }
  });
  const std::vector<circuit> childParts(3, hadamardLayer(6));
  const probability_vector reference = simulatePart(childParts[0]).probabilities;
  int hung = 0, failed = 0;
  for (int round = 0; round < 30; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      void* block = veltor::allocate_state_block(256 * KiB);
      veltor::free_state_block(block, 256 * KiB);
      veltor::memory_reservation kept;
      if (veltor::reserve_memory(4096, "the child's part").bytes() != 4096) code = 1;
      if (veltor::run_parts(childParts, {&simulatePart, &veltor::in_place_needs},
                            [](std::size_t i) { return "part " + std::to_string(i); }, kept)
              .probabilities != reference)
        code = 2;
      if (blockSum(std::size_t(1) << 12) != (std::size_t(1) << 12) * ((std::size_t(1) << 12) - 1) / 2) code = 3;
      veltor::release_cached_blocks();
      _exit(code);
    }
    const int code = waitOrKill(child, 20);
    if (code == -1) ++hung;
    else if (code != 0) ++failed;
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  veltor::set_parallel_threshold(savedThreshold);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace

