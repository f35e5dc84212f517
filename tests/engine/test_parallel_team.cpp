// The OpenMP teams that parallel_for and prepare_thread_team start: under an
// address-space limit only the preparation makes threads, as many as fit beside what
// the run keeps back; the cost counted per thread covers what a thread really maps;
// under a task limit a team takes only the spare tasks; a team let go ends its threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <sys/resource.h>

#include "address_sanitized.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"
#include "fake_task_figures.h"

namespace {

std::size_t vm_size() {
  std::size_t kib = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::strtoull(line + 7, nullptr, 10);
    std::fclose(f);
  }
  return kib * 1024;
}

// Each body runs on a thread of its own: a fresh thread has no team yet, and what this
// thread knows of its team is its own.
void on_fresh_thread(const std::function<void()>& body) {
  std::thread t(body);
  t.join();
}

// RLIMIT_AS at VmSize + `room` for the life of the scope.
class address_space_limit {
 public:
  explicit address_space_limit(std::size_t room) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = vm_size() + room;
    ok_ = setrlimit(RLIMIT_AS, &limit) == 0;
  }
  ~address_space_limit() { setrlimit(RLIMIT_AS, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The team that a parallel_for of `count` items ran with, and the ids that got items.
struct team_seen {
  int size = 0;
  std::set<int> busy;
};

team_seen run_range(std::size_t count) {
  team_seen seen;
  std::mutex m;
  veltor::parallel_for(count, [&](std::size_t, std::size_t) {
    const std::lock_guard<std::mutex> lock(m);
    seen.size = omp_get_num_threads();
    seen.busy.insert(omp_get_thread_num());
  });
  return seen;
}

class ParallelTeam : public ::testing::Test {
 protected:
  void SetUp() override {
    if (veltor::kThreadSanitized) GTEST_SKIP() << "thread-sanitized builds start no teams";
    saved_threshold_ = veltor::parallel_threshold();
    veltor::set_parallel_threshold(1);
  }
  void TearDown() override {
    if (!veltor::kThreadSanitized) veltor::set_parallel_threshold(saved_threshold_);
  }

 private:
  std::size_t saved_threshold_ = 0;
};

TEST(ParallelTeamStackSize, ReadsLibgompsFormat) {
  struct row {
    const char* text;
    bool ok;
    std::size_t bytes;
  };
  const row rows[] = {
      {"512", true, 512u << 10},          // K when no unit
      {"2M", true, 2u << 20},
      {" 4 m ", true, 4u << 20},          // spaces around either, either case
      {"1048576b", true, 1u << 20},
      {"3000k", true, 3000u << 10},
      {"1G", true, std::size_t(1) << 30},
      {"+64", true, 64u << 10},
      {"0", true, 0},
      {"4mb", false, 0},
      {"64KiB", false, 0},
      {"0x40", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"M", false, 0},
      {"-1", false, 0},
      {"2T", false, 0},
      {"18446744073709551615", false, 0},  // overflows once read as KiB
      {"18446744073709551616b", false, 0},
  };
  for (const row& r : rows) {
    std::size_t bytes = 12345;
    EXPECT_EQ(veltor::parse_omp_stacksize(r.text, bytes), r.ok) << '"' << r.text << '"';
    if (r.ok) {
      EXPECT_EQ(bytes, r.bytes) << '"' << r.text << '"';
    }
  }
}

TEST_F(ParallelTeam, ThreadCostCoversWhatATeamMaps) {
  if (veltor_testing::kAddressSanitized) GTEST_SKIP() << "the address sanitizer maps its own stacks beside each thread's";
  // A team of 5 on a fresh thread makes 4 threads. glibc may hand them stacks kept
  // from threads that ended, which only makes the growth smaller.
  std::size_t growth = 0;
  int team = 0;
  on_fresh_thread([&] {
    const std::size_t before = vm_size();
#pragma omp parallel num_threads(5)
    {
      if (omp_get_thread_num() == 0) team = omp_get_num_threads();
    }
    growth = vm_size() - before;
  });
  ASSERT_EQ(team, 5);
  EXPECT_LE(growth, 4 * veltor::team_thread_cost());
  EXPECT_GT(veltor::default_thread_cost(), std::size_t(PTHREAD_STACK_MIN));
  if (std::getenv("OMP_STACKSIZE") == nullptr && std::getenv("GOMP_STACKSIZE") == nullptr) {
    EXPECT_EQ(veltor::team_thread_cost(), veltor::default_thread_cost());
  }
}

TEST_F(ParallelTeam, WithoutALimitTeamsFollowTheRange) {
  struct rlimit limit {};
  getrlimit(RLIMIT_AS, &limit);
  if (limit.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "an address-space limit is set for this process";
  on_fresh_thread([] {
    omp_set_num_threads(4);
    EXPECT_EQ(veltor::fit_thread_team(3), 3);
    EXPECT_EQ(run_range(1000).size, 4);
    EXPECT_EQ(run_range(2).size, 2);   // a smaller team: libgomp lets the rest go
    EXPECT_EQ(run_range(3).size, 3);
    veltor::prepare_thread_team(0);    // nothing to prepare without a limit
    EXPECT_EQ(run_range(2).size, 2);
  });
}

TEST_F(ParallelTeam, UnderALimitOnlyThePreparationStartsThreads) {
  if (veltor_testing::kAddressSanitized) GTEST_SKIP() << "the address sanitizer's shadow leaves no room under RLIMIT_AS";
  const std::size_t cost = veltor::team_thread_cost();
  struct row {
    const char* what;
    double spare_threads;  // room beyond what the run keeps back, in thread costs
    int team;              // the team prepared, with 4 wanted
  };
  // The room is read when the team is prepared; what the test maps meanwhile is far
  // less than half a thread's cost, and libgomp's own needs than one more.
  const row rows[] = {
      {"no room beside the run", -2.0, 1},
      {"room for half a thread", 0.5, 1},
      {"room for two more threads", 2.5, 3},
      {"room for more than the team", 12.0, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t keep_back = 256u << 20;
    const std::size_t room = static_cast<std::size_t>(static_cast<double>(keep_back) + r.spare_threads * cost);
    on_fresh_thread([&] {
      omp_set_num_threads(4);
      const address_space_limit limit(room);
      ASSERT_TRUE(limit.ok());
      // Before the preparation no range makes a thread, however large.
      EXPECT_EQ(run_range(1000).size, 1);
      EXPECT_EQ(veltor::fit_thread_team(4), 1);
      veltor::prepare_thread_team(keep_back);
      // Afterwards every range runs on the team prepared: never more threads, and
      // never fewer, which would give up stacks that could not be made again.
      EXPECT_EQ(run_range(1000).size, r.team);
      EXPECT_EQ(run_range(1000).busy.size(), static_cast<std::size_t>(r.team));
      EXPECT_EQ(run_range(2).size, r.team);
      EXPECT_EQ(run_range(2).busy.size(), r.team == 1 ? 1u : 2u);
      EXPECT_EQ(veltor::fit_thread_team(2), r.team);
      EXPECT_EQ(veltor::fit_thread_team(4), r.team);
      // A second preparation with the room now taken by the team adds nothing.
      veltor::prepare_thread_team(keep_back);
      EXPECT_EQ(run_range(1000).size, r.team);
    });
  }
}

TEST_F(ParallelTeam, ALimitSetLaterStopsTheTeamFromGrowing) {
  if (veltor_testing::kAddressSanitized) GTEST_SKIP() << "the address sanitizer's shadow leaves no room under RLIMIT_AS";
  on_fresh_thread([] {
    omp_set_num_threads(4);
    EXPECT_EQ(run_range(2).size, 2);
    const address_space_limit limit(std::size_t(256) << 20);
    ASSERT_TRUE(limit.ok());
    // The team there may run; a larger one is not made.
    EXPECT_EQ(run_range(2).size, 2);
    EXPECT_EQ(run_range(1000).size, 2);
    EXPECT_EQ(run_range(2).size, 2);
  });
}

TEST_F(ParallelTeam, UnderATaskLimitATeamTakesOnlyTheSpareTasks) {
  struct row {
    std::size_t room;  // tasks the system would let the process start
    int team;          // the team of 6 wanted that runs
    bool kept_whole;   // a smaller range later runs on the same team
  };
  // One task is left for the rest of the process (kTaskSlack).
  const row rows[] = {
      {0, 1, true},  {1, 1, true},  {2, 2, true}, {4, 4, true},
      {7, 6, true},  {100, 6, true},
      {veltor::kPlentyOfTasks, 6, false},  // plenty: teams follow the range, as without a limit
  };
  veltor_testing::FakeTaskFigures fake;
  for (const row& r : rows) {
    SCOPED_TRACE(r.room);
    fake.fixedRoom(r.room);
    on_fresh_thread([&] {
      omp_set_num_threads(6);
      const team_seen first = run_range(1000);
      EXPECT_EQ(first.size, r.team);
      EXPECT_EQ(first.busy.size(), static_cast<std::size_t>(r.team));
      EXPECT_EQ(run_range(2).size, r.kept_whole ? r.team : 2);
    });
  }
  // A reading that found plenty holds: warm teams read nothing.
  const int readings = fake.readings.load();
  on_fresh_thread([] {
    omp_set_num_threads(6);
    for (int i = 0; i < 5; ++i) {
      (void)run_range(2);
      (void)run_range(1000);
    }
  });
  EXPECT_EQ(fake.readings.load(), readings);
}

TEST_F(ParallelTeam, UnderATaskLimitThreadsNeverPassIt) {
  // Several threads grow their teams at once, each against the same spare tasks: the
  // starts take turns, so together they stay within the limit.
  veltor_testing::FakeTaskFigures fake;
  std::atomic<std::size_t> most{0};
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      omp_set_num_threads(8);
      ++waiting;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        (void)run_range(1000);
        std::size_t now = veltor_testing::tasksNow(), seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
    });
  // The limit counts the callers' own threads, which start before it.
  while (waiting.load() < 4) std::this_thread::yield();
  fake.limitBeyondNow(12);
  const std::size_t limit = fake.limit;
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), limit - veltor::kTaskSlack);
  EXPECT_GT(most.load(), limit - 12);  // some team did start
}

TEST_F(ParallelTeam, ATeamLetGoEndsItsThreads) {
  on_fresh_thread([] {
    omp_set_num_threads(4);
    ASSERT_EQ(run_range(1000).size, 4);
    // Threads of earlier work may still be ending: only fewer can be counted later.
    const std::size_t with_team = veltor_testing::tasksNow();
    veltor::release_thread_team();
    // The three threads end on their own once let go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (veltor_testing::tasksNow() + 3 > with_team && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(veltor_testing::tasksNow() + 3, with_team);
    // The next range makes its team again.
    EXPECT_EQ(run_range(1000).size, 4);
  });
}

}  // namespace

