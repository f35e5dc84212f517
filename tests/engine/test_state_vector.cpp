// Amplitude vectors made through the public std::vector interface start at zero; only
// the engine's own fresh-state helpers skip that fill. Blocks are aligned as the
// kernels need, and large ones go back to the system when freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "address_sanitized.h"
#include "engine/memory_budget.h"
#include "engine/state_vector.h"
#include "fake_memory_figures.h"

namespace {

using cplx = std::complex<double>;

// Leaves freed blocks of `count` amplitudes full of a non-zero pattern, so that a
// vector that reuses one without filling it shows the old values.
void dirtyTheHeap(std::size_t count) {
  std::vector<state_vector> blocks;
  for (int i = 0; i < 8; ++i) blocks.emplace_back(count, cplx(7.5, -3.25));
}

bool allZero(const state_vector& v, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i] != cplx(0, 0)) return false;
  return true;
}

std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key)
    if (key == "VmRSS:" && status >> kib) return kib;
  return 0;
}

}  // namespace

TEST(StateBlocks, AlignedAsTheKernelsNeedAndWholeToTheLastByte) {
  const std::size_t KiB = 1024, MiB = KiB * KiB;
  const struct {
    std::size_t bytes, align;
  } cases[] = {{0, 64},          {1, 64},           {1000, 64},        {128 * KiB - 1, 64},
               {128 * KiB, 64},  {300 * KiB + 5, 64}, {2 * MiB - 1, 64}, {2 * MiB, 2 * MiB},
               {5 * MiB + 3, 2 * MiB}};
  for (const auto& c : cases) {
    void* block = veltor::allocate_state_block(c.bytes);
    ASSERT_NE(block, nullptr) << c.bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.align, 0u) << c.bytes;
    if (c.bytes > 0) {
      std::memset(block, 0x5a, c.bytes);
      EXPECT_EQ(static_cast<unsigned char*>(block)[c.bytes - 1], 0x5a) << c.bytes;
    }
    veltor::free_state_block(block, c.bytes);
  }
  veltor::free_state_block(nullptr, 0);
  EXPECT_THROW(veltor::allocate_state_block(std::size_t(-1) - 100), std::bad_alloc);
}

TEST(StateBlocks, FreedLargeBlocksGoBackToTheSystem) {
  if (veltor_testing::kAddressSanitized) GTEST_SKIP() << "the address sanitizer keeps freed blocks in quarantine";
  // Threads side by side free states of mixed sizes while small blocks of the host
  // land behind them. From malloc's arenas the freed states stayed in the process
  // (glibc moves its mmap threshold up after the first large free, and an arena
  // cannot give back memory below a block still in use).
  const std::size_t before = residentKiB();
  std::vector<std::thread> threads;
  std::vector<std::vector<void*>> pins(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &pins] {
      for (int round = 0; round < 12; ++round) {
        const std::size_t amplitudes = std::size_t(1) << (14 + (t + round) % 7);  // 256 KiB to 16 MiB
        state_vector state = make_zero_state(amplitudes);
        state_vector copy = copy_state(state);
        pins[static_cast<std::size_t>(t)].push_back(std::malloc(64));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::size_t after = residentKiB();
  for (std::vector<void*>& list : pins)
    for (void* p : list) std::free(p);
  // Only what is kept for reuse stays, and a little more.
  const std::size_t kept = veltor::cached_block_bytes() / 1024;
  EXPECT_LT(after, before + kept + 4 * 1024)
      << "resident " << before << " kB before, " << after << " kB after, " << kept << " kB kept";
}

TEST(StateBlocks, FreedBlocksServeTheSizesInUseNow) {
  if (veltor_testing::kAddressSanitized) GTEST_SKIP() << "under the address sanitizer every block comes from its malloc";
  const std::size_t KiB = 1024, MiB = KiB * KiB;
  veltor::release_cached_blocks();
  // Freed 1 MiB blocks fill what is kept of blocks under 2 MiB...
  std::vector<void*> earlier;
  for (int i = 0; i < 24; ++i) earlier.push_back(veltor::allocate_state_block(MiB));
  for (void* block : earlier) veltor::free_state_block(block, MiB);
  const std::size_t full = veltor::cached_block_bytes();
  EXPECT_GE(full, 8 * MiB);
  // ...and a block of another size, freed, comes back itself: formerly the cache kept
  // the blocks that filled it first, and this one was unmapped and mapped anew on
  // every call. Its pages hold what they held, or zeros where the kernel took them
  // back meanwhile.
  void* first = nullptr;
  for (int round = 0; round < 3; ++round) {
    auto* block = static_cast<unsigned char*>(veltor::allocate_state_block(256 * KiB));
    if (round == 0) first = block;
    if (round > 0) {
      EXPECT_EQ(block, first);
      EXPECT_TRUE(block[256 * KiB - 1] == round || block[256 * KiB - 1] == 0) << round;
    }
    block[256 * KiB - 1] = static_cast<unsigned char>(round + 1);
    veltor::free_state_block(block, 256 * KiB);
  }
  EXPECT_LE(veltor::cached_block_bytes(), full);
  veltor::release_cached_blocks();
  EXPECT_EQ(veltor::cached_block_bytes(), 0u);
}

TEST(StateBlocks, KeptBlocksStayEagerWithinACallAndWhereMemoryIsPlentiful) {
  if (veltor_testing::kAddressSanitized) GTEST_SKIP() << "under the address sanitizer every block comes from its malloc";
  const std::size_t MiB = 1024 * 1024;
  veltor::release_cached_blocks();
  veltor_testing::FakeMemoryFigures memory(16 * MiB);  // 1 MiB kept is over a 32nd of it
  void* block = nullptr;
  {
    const veltor::block_reuse_scope outer;
    {
      const veltor::block_reuse_scope nested;  // a call made inside another
      block = veltor::allocate_state_block(MiB);
      veltor::free_state_block(block, MiB);
    }
    // Reused within the call, a kept block costs nothing to write again.
    EXPECT_EQ(veltor::eager_cached_block_bytes(), MiB);
    void* again = veltor::allocate_state_block(MiB);
    EXPECT_EQ(again, block);
    EXPECT_EQ(veltor::rewritten_block_bytes(), 0u);
    veltor::free_state_block(again, MiB);
  }
  // Between calls the kernel may take its pages back; written again after that, they
  // stay on its lists of reclaimable pages, so the block counts as rewritten.
  EXPECT_EQ(veltor::cached_block_bytes(), MiB);
  EXPECT_EQ(veltor::eager_cached_block_bytes(), 0u);
  void* later = veltor::allocate_state_block(MiB);
  EXPECT_EQ(later, block);
  EXPECT_EQ(veltor::rewritten_block_bytes(), MiB);
  // Freed between calls, it is settled at once: where memory is plentiful it stays
  // eager, else it is lazily freed. Kept eager, its pages are still on the kernel's
  // lists: formerly it left the record, and the figure counted it twice, once as
  // eager and once as the kernel's.
  memory.leave(32 * MiB);  // the kept eager MiB counts as room, the rewritten one as used
  veltor::free_state_block(later, MiB);
  EXPECT_EQ(veltor::rewritten_block_bytes(), MiB);
  EXPECT_EQ(veltor::eager_cached_block_bytes(), MiB);
  // Within a second, no more than that reading found room for needs no new reading...
  memory.readings = 0;
  later = veltor::allocate_state_block(MiB);
  veltor::free_state_block(later, MiB);
  EXPECT_EQ(veltor::eager_cached_block_bytes(), MiB);
  EXPECT_EQ(memory.readings.load(), 0);
  // ...but more does. Then 2 MiB kept eager count as room and 1 MiB rewritten as
  // used: the figure is 64 MiB - 1, and 2 MiB are over a 32nd of it.
  memory.system = veltor_testing::systemRoomLeaving(64 * MiB - 1) - MiB;
  later = veltor::allocate_state_block(MiB);
  void* more = veltor::allocate_state_block(MiB);
  veltor::free_state_block(later, MiB);
  EXPECT_EQ(memory.readings.load(), 0);
  EXPECT_EQ(veltor::rewritten_block_bytes(), MiB);  // in use again, eager all along
  veltor::free_state_block(more, MiB);
  EXPECT_EQ(memory.readings.load(), 1);
  EXPECT_EQ(veltor::eager_cached_block_bytes(), 0u);
  EXPECT_EQ(veltor::cached_block_bytes(), 2 * MiB);
  EXPECT_EQ(veltor::rewritten_block_bytes(), 0u);  // lazily freed again, as the kernel lists it
  later = veltor::allocate_state_block(MiB);
  EXPECT_EQ(veltor::rewritten_block_bytes(), MiB);
  veltor::release_cached_blocks();
  veltor::free_state_block(later, MiB);  // kept eager: its pages are on the kernel's lists
  EXPECT_EQ(veltor::rewritten_block_bytes(), MiB);
  EXPECT_EQ(veltor::release_cached_blocks(), MiB);
  EXPECT_EQ(veltor::rewritten_block_bytes(), 0u);  // unmapped
  // Under 1 MiB stays eager without a look at the figures.
  veltor::release_cached_blocks();
  memory.readings = 0;
  later = veltor::allocate_state_block(MiB / 2);
  veltor::free_state_block(later, MiB / 2);
  EXPECT_EQ(veltor::eager_cached_block_bytes(), MiB / 2);
  EXPECT_EQ(memory.readings.load(), 0);
  veltor::release_cached_blocks();
}

TEST(StateBlocks, EagerKeptBlocksGiveWayBeforeAStepTakesTheRoomTheyWereCountedAs) {
  if (veltor_testing::kAddressSanitized) GTEST_SKIP() << "under the address sanitizer every block comes from its malloc";
  // The measured figure counts eager kept blocks as room, but the kernel cannot take
  // them back: formerly a sequential call took new memory on their count, and in a
  // full memory group the kernel killed the process. A step now lazily frees them
  // first where they are over a 32nd of what it leaves.
  const std::size_t MiB = 1024 * 1024;
  veltor::release_cached_blocks();
  veltor_testing::FakeMemoryFigures memory(1024 * MiB);
  const auto keep_two_eager = [MiB, &memory] {
    veltor::release_cached_blocks();  // fresh blocks: none counts as rewritten
    memory.leave(1024 * MiB);         // where the call ends, memory is plentiful
    const veltor::block_reuse_scope call;
    void* a = veltor::allocate_state_block(MiB);
    void* b = veltor::allocate_state_block(MiB);
    veltor::free_state_block(a, MiB);
    veltor::free_state_block(b, MiB);
  };
  keep_two_eager();
  ASSERT_EQ(veltor::eager_cached_block_bytes(), 2 * MiB);
  const struct {
    std::size_t left, need;
    bool share_running;
    std::size_t eager_after;
  } cases[] = {
      {100 * MiB, 30 * MiB, false, 2 * MiB},  // 70 MiB left: 2 MiB is under a 32nd
      {100 * MiB, 40 * MiB, false, 0},        // 60 MiB left: 2 MiB is over a 32nd
      {100 * MiB, MiB - 1, false, 2 * MiB},   // a small need reads nothing
      {40 * MiB, 40 * MiB, false, 0},         // the need takes the room
      {40 * MiB, 40 * MiB, true, 2 * MiB},    // shares have make_room_for_block
  };
  for (const auto& c : cases) {
    keep_two_eager();
    memory.system = veltor_testing::systemRoomLeaving(c.left) - 2 * MiB;  // the kept eager 2 MiB count as room
    veltor::memory_reservation share;
    if (c.share_running) share = veltor::reserve_memory(MiB, "a part");
    veltor::require_memory(c.need, "a step");
    EXPECT_EQ(veltor::eager_cached_block_bytes(), c.eager_after) << c.left << " " << c.need;
    EXPECT_EQ(veltor::cached_block_bytes(), 2 * MiB);  // lazily freed, still kept for reuse
  }
  veltor::release_cached_blocks();
}

TEST(StateBlocks, KeptBlocksGiveWayToAMappingUnderAnAddressSpaceLimit) {
  if (veltor_testing::kAddressSanitized) GTEST_SKIP() << "the address sanitizer's shadow makes an address-space limit unusable";
  // Kept blocks hold address space whether their pages are eager or lazily freed. A
  // thread's stack is mapped outside the blocks, so nothing made them give way to
  // it: under a tight limit every later thread start was refused.
  const std::size_t MiB = 1024 * 1024;
  veltor::release_cached_blocks();
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(veltor::allocate_state_block(MiB));
  for (void* block : blocks) veltor::free_state_block(block, MiB);
  ASSERT_EQ(veltor::cached_block_bytes(), 8 * MiB);
  EXPECT_EQ(veltor::make_room_for_mapping(5 * MiB), SIZE_MAX);  // no limit: nothing to make room in
  EXPECT_EQ(veltor::cached_block_bytes(), 8 * MiB);

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t vm_kib = 0;
  while (status >> key)
    if (key == "VmSize:" && status >> vm_kib) break;
  ASSERT_GT(vm_kib, 0u);
  rlimit tight = before;
  tight.rlim_cur = vm_kib * 1024 + 2 * MiB;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const std::size_t room = veltor::make_room_for_mapping(5 * MiB);
  const std::size_t kept = veltor::cached_block_bytes();
  void* stack = mmap(nullptr, 5 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
  EXPECT_GE(room, 5 * MiB);
  EXPECT_NE(stack, MAP_FAILED);
  // Only the oldest blocks that stood in its way went.
  EXPECT_GE(kept, 3 * MiB);
  EXPECT_LE(kept, 5 * MiB);
  if (stack != MAP_FAILED) munmap(stack, 5 * MiB);
  veltor::release_cached_blocks();
}

TEST(StateBlocks, AChildForkedWhileOtherThreadsUseTheBlocksAndSharesCanUseThem) {
  // fork() may come while another thread holds a cache's lock or the ledger's: the
  // engine's fork hooks take them around it, ledger first, so the child gets them free.
  if (veltor_testing::kAddressSanitized)
    GTEST_SKIP() << "the address sanitizer's allocator, which serves every block there, does not take its "
                    "own lock around fork(): a child forked while the busy threads allocate may wait on it "
                    "for ever (3 children in 30, each run, on two loaded cores)";
  const std::size_t KiB = 1024;
  // Made before the threads start: a fork while another thread is making them would
  // leave the child waiting on their construction.
  veltor::free_state_block(veltor::allocate_state_block(128 * KiB), 128 * KiB);
  veltor::reserve_memory(4096, "made first");
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t)
    busy.emplace_back([&stop, t, KiB] {
      while (!stop.load()) {
        void* block = veltor::allocate_state_block((128 + 64 * t) * KiB);
        const veltor::memory_reservation share = veltor::reserve_memory(4096, "a part");
        veltor::free_state_block(block, (128 + 64 * t) * KiB);
        if (t == 0) veltor::release_cached_blocks();
      }
    });
  int hung = 0, failed = 0;
  for (int round = 0; round < 30; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      void* block = veltor::allocate_state_block(256 * KiB);
      veltor::free_state_block(block, 256 * KiB);
      const veltor::memory_reservation share = veltor::reserve_memory(4096, "the child's part");
      veltor::release_cached_blocks();
      _exit(share.bytes() == 4096 ? 0 : 1);
    }
    int status = -1;
    for (int waited = 0; waited < 500 && waitpid(child, &status, WNOHANG) != child; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!WIFEXITED(status)) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else if (WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  veltor::release_cached_blocks();
}

TEST(StateVectorConstruction, PublicFormsGiveZeroAmplitudes) {
  struct Case {
    std::string name;
    std::function<state_vector()> make;
    std::size_t zeroFrom;
  };
  const std::size_t n = 100;
  const std::vector<Case> cases = {
      {"vector(n)", [&] { return state_vector(n); }, 0},
      {"resize of an empty vector", [&] { state_vector v; v.resize(n); return v; }, 0},
      {"growth of a zero state", [&] { state_vector v = make_zero_state(4); v.resize(n); return v; }, 0},
      {"growth of a copied state",
       [&] { state_vector v = copy_state(state_vector(4, cplx(1, 1))); v.resize(n); return v; }, 4},
      {"growth of a copy-constructed state",
       [&] { const state_vector z = make_zero_state(4); state_vector v(z); v.resize(n); return v; }, 0},
      {"growth after move assignment",
       [&] { state_vector v; v = make_ground_state(2); v.resize(n); return v; }, 1},
  };
  for (const Case& c : cases) {
    dirtyTheHeap(n);
    const state_vector v = c.make();
    ASSERT_EQ(v.size(), n) << c.name;
    EXPECT_TRUE(allZero(v, c.zeroFrom)) << c.name;
  }
}

TEST(StateVectorConstruction, EngineHelpersStillWriteEveryAmplitude) {
  for (std::size_t n : {std::size_t(1), std::size_t(100), std::size_t(1) << 15}) {
    dirtyTheHeap(n);
    EXPECT_TRUE(allZero(make_zero_state(n))) << n;
    dirtyTheHeap(n);
    state_vector unfilled = veltor::make_unfilled_state(n);
    ASSERT_EQ(unfilled.size(), n);
    // Whatever the helper leaves, a later resize of its vector fills the new part.
    unfilled.resize(n + 10);
    EXPECT_TRUE(allZero(unfilled, n)) << n;
  }
}
