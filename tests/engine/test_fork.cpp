// A process forked after the engine ran a thread team must still be able to run
// parallel ranges (sequentially) instead of waiting for threads left in the parent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/parallel.h"
#include "engine/state_manager.h"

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
