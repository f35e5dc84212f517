// The cache of freed blocks keeps the sizes in use now: the oldest blocks make room
// for newer ones, whatever their size, within its bounds. Blocks here are fake
// addresses; what the cache drops is recorded instead of unmapped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/block_cache.h"

namespace {

using veltor::block_cache;
using veltor::cached_block;

std::vector<cached_block> dropped;

void recordDrop(cached_block block) noexcept { dropped.push_back(block); }

void* fake(std::uintptr_t id) { return reinterpret_cast<void*>(id << 20); }

std::vector<void*> droppedStarts() {
  std::vector<void*> starts;
  for (const cached_block& b : dropped) starts.push_back(b.start);
  return starts;
}

// One call: takes `count` blocks of `size`, new ones where none is kept, then frees
// them into the cache. Returns how many were new.
int call(block_cache& cache, std::size_t size, int count, std::uintptr_t& next) {
  std::vector<void*> held;
  int fresh = 0;
  for (int i = 0; i < count; ++i) {
    void* block = cache.take(size);
    if (block == nullptr) {
      block = fake(next++);
      ++fresh;
    }
    held.push_back(block);
  }
  for (void* block : held) cache.keep({block, size});
  return fresh;
}

struct BlockCache : ::testing::Test {
  void SetUp() override { dropped.clear(); }
};

}  // namespace

TEST_F(BlockCache, TheOldestBlocksMakeRoomForASizeInUseNow) {
  block_cache cache(4000, 100, &recordDrop);
  for (std::uintptr_t i = 1; i <= 4; ++i) cache.keep({fake(i), 1000});
  EXPECT_EQ(cache.bytes(), 4000u);
  // Another size arrives in a full cache: the two oldest blocks go, the block stays.
  cache.keep({fake(5), 1500});
  EXPECT_EQ(droppedStarts(), (std::vector<void*>{fake(1), fake(2)}));
  EXPECT_EQ(cache.bytes(), 3500u);
  EXPECT_EQ(cache.take(1500), fake(5));
  EXPECT_EQ(cache.take(1500), nullptr);
  // Of one size, the most recently kept comes back first.
  EXPECT_EQ(cache.take(1000), fake(4));
  EXPECT_EQ(cache.take(1000), fake(3));
  EXPECT_EQ(cache.take(1000), nullptr);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST_F(BlockCache, CallsOfOneSizeAfterAnotherReuseTheirBlocks) {
  // A cache full of one size, then calls of another: only the first of them needs new
  // blocks. Formerly the cache kept whatever filled it first, and every later call of
  // the other size mapped, faulted in and unmapped its blocks.
  block_cache cache(4000, 100, &recordDrop);
  std::uintptr_t next = 1;
  EXPECT_EQ(call(cache, 1000, 4, next), 4);
  EXPECT_EQ(call(cache, 500, 3, next), 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(cache, 500, 3, next), 0) << i;
}

TEST_F(BlockCache, AlternatingSizesThatFitTogetherNeedNoNewBlocks) {
  block_cache cache(8000, 100, &recordDrop);
  std::uintptr_t next = 1;
  EXPECT_EQ(call(cache, 2000, 3, next), 3);
  EXPECT_EQ(call(cache, 500, 4, next), 4);
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(call(cache, 2000, 3, next), 0) << round;
    EXPECT_EQ(call(cache, 500, 4, next), 0) << round;
  }
  EXPECT_TRUE(dropped.empty());
}

TEST_F(BlockCache, BoundsInBytesAndBlocks) {
  block_cache cache(4000, 3, &recordDrop);
  // Larger than the whole cache: dropped at once, nothing else goes.
  cache.keep({fake(1), 100});
  cache.keep({fake(2), 4001});
  EXPECT_EQ(droppedStarts(), std::vector<void*>{fake(2)});
  EXPECT_EQ(cache.bytes(), 100u);
  // At most three blocks, however small.
  for (std::uintptr_t i = 3; i <= 6; ++i) cache.keep({fake(i), 100});
  EXPECT_EQ(droppedStarts(), (std::vector<void*>{fake(2), fake(1), fake(3)}));
  EXPECT_EQ(cache.bytes(), 300u);
  EXPECT_EQ(cache.drop_all(), 300u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(dropped.size(), 6u);
  EXPECT_EQ(cache.take(100), nullptr);
}

TEST_F(BlockCache, ThreadsSideBySideStayWithinTheBound) {
  // Every block kept is either taken back, still kept, or dropped: none is lost or
  // handed out twice, and the bound holds throughout.
  static std::atomic<std::size_t> droppedBytes{0};
  droppedBytes = 0;
  block_cache cache(64 * 1000, 16, [](cached_block b) noexcept { droppedBytes += b.bytes; });
  std::atomic<std::size_t> takenBytes{0}, keptBytes{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uintptr_t i = 0; i < 2000; ++i) {
        const std::size_t size = 1000 * (1 + (i + static_cast<std::uintptr_t>(t)) % 5);
        if (cache.take(size) != nullptr) takenBytes += size;
        cache.keep({fake((static_cast<std::uintptr_t>(t) << 16) + i + 1), size});
        keptBytes += size;
        const std::size_t now = cache.bytes();
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 64 * 1000u);
  EXPECT_EQ(keptBytes.load(), takenBytes.load() + droppedBytes.load() + cache.bytes());
}

TEST_F(BlockCache, CachesSideBySideGiveUpTheirBlocksOldestFirstBetweenThem) {
  // Stamps are process wide, so that whoever empties several caches can take the
  // oldest block of them all each time.
  block_cache small(10000, 10, &recordDrop), large(10000, 10, &recordDrop);
  small.keep({fake(1), 100});
  large.keep({fake(2), 1000});
  small.keep({fake(3), 100});
  std::uint64_t a = 0, b = 0;
  ASSERT_TRUE(small.oldest_stamp(a));
  ASSERT_TRUE(large.oldest_stamp(b));
  EXPECT_LT(a, b);
  EXPECT_EQ(small.drop_oldest(), 100u);
  ASSERT_TRUE(small.oldest_stamp(a));
  EXPECT_GT(a, b);
  EXPECT_EQ(large.drop_oldest(), 1000u);
  EXPECT_FALSE(large.oldest_stamp(b));
  EXPECT_EQ(large.drop_oldest(), 0u);
  EXPECT_EQ(droppedStarts(), (std::vector<void*>{fake(1), fake(2)}));
}

TEST_F(BlockCache, LazyBlocksAreAdvisedOnceUnderTheLockAndSaySoWhenTaken) {
  static std::vector<void*> advised;
  advised.clear();
  block_cache cache(10000, 10, &recordDrop);
  cache.keep({fake(1), 100, 0, false});
  cache.keep({fake(2), 200, 0, true});
  EXPECT_EQ(cache.eager_bytes(), 100u);
  const auto advise = [](cached_block b) noexcept { advised.push_back(b.start); };
  EXPECT_EQ(cache.make_lazy(advise), 100u);
  EXPECT_EQ(cache.make_lazy(advise), 0u);
  EXPECT_EQ(advised, (std::vector<void*>{fake(1)}));
  EXPECT_EQ(cache.eager_bytes(), 0u);
  cache.keep({fake(3), 100, 0, false});
  bool lazy = true;
  EXPECT_EQ(cache.take(100, &lazy), fake(3));
  EXPECT_FALSE(lazy);
  EXPECT_EQ(cache.take(100, &lazy), fake(1));
  EXPECT_TRUE(lazy);
  EXPECT_EQ(cache.eager_bytes(), 0u);
  EXPECT_EQ(cache.bytes(), 200u);
}
