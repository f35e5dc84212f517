// Freed blocks kept for reuse, oldest first, within a bound in bytes and in blocks.
#include "engine/block_cache.h"

namespace veltor {

namespace {
// One counter serves every block_cache in the process and starts at 1, so a smaller stamp always
// means a block kept earlier, whichever cache it went into.
std::atomic<std::uint64_t> next_stamp{1};
}  // namespace

block_cache::block_cache(std::size_t bytes_bound, std::size_t block_bound, drop_fn drop)
    : bytes_bound_(bytes_bound), block_bound_(block_bound), drop_(drop) {
    blocks_.reserve(block_bound);  // so that keeping a block never allocates
}

// The caller must hold mutex_, and i must be below blocks_.size(). Erasing keeps the rest in
// order, so index 0 stays the oldest. bytes_ stays the sum of all kept blocks, and eager_bytes_
// the sum of those not yet lazy.
cached_block block_cache::remove(std::size_t i) noexcept {
    const cached_block block = blocks_[i];
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
    bytes_.fetch_sub(block.bytes, std::memory_order_relaxed);
    if (!block.lazy) eager_bytes_.fetch_sub(block.bytes, std::memory_order_relaxed);
    return block;
}

void* block_cache::take(std::size_t bytes, bool* lazy) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only an exact size matches, searched from the newest end. With sizes [64, 128, 64], take(64)
    // returns the block at index 2.
    for (std::size_t i = blocks_.size(); i-- > 0;) {
        if (blocks_[i].bytes != bytes) continue;
        const cached_block block = remove(i);
        if (lazy != nullptr) *lazy = block.lazy;
        return block.start;
    }
    return nullptr;
}

// The caller must hold mutex_.
bool block_cache::take_oldest(cached_block& oldest) noexcept {
    if (blocks_.empty()) return false;
    oldest = remove(0);
    return true;
}

// advise runs under the lock, once for each eager block. The blocks stay cached and bytes_ is
// unchanged; only eager_bytes_ falls. The result is the bytes made lazy.
std::size_t block_cache::make_lazy(advise_fn advise) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t made = 0;
    for (cached_block& block : blocks_) {
        if (block.lazy) continue;
        advise(block);
        block.lazy = true;
        eager_bytes_.fetch_sub(block.bytes, std::memory_order_relaxed);
        made += block.bytes;
    }
    return made;
}

void block_cache::keep(cached_block block) noexcept {
    // A block larger than the whole byte bound skips the loop and is dropped at once.
    if (block.bytes <= bytes_bound_) {
        // Each round drops one old block outside the lock; other threads keeping blocks
        // meanwhile can at worst make this one give up.
        for (std::size_t round = 0; round <= block_bound_; ++round) {
            cached_block oldest;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // With a bound of 1000 bytes, 900 held and 200 offered, the oldest block is
                // dropped and the test runs again. A block_bound_ of 0 never passes, so the block
                // ends up dropped.
                if (bytes() + block.bytes <= bytes_bound_ && blocks_.size() < block_bound_) {
                    // The stamp is taken under the lock, so blocks_ stays in stamp order.
                    block.stamp = next_stamp.fetch_add(1, std::memory_order_relaxed);
                    blocks_.push_back(block);
                    bytes_.fetch_add(block.bytes, std::memory_order_relaxed);
                    if (!block.lazy) eager_bytes_.fetch_add(block.bytes, std::memory_order_relaxed);
                    return;
                }
                // If the cache is empty and there is still no room, the loop stops and the offered
                // block itself is dropped.
                if (!take_oldest(oldest)) break;
            }
            // drop_ runs with mutex_ released.
            drop_(oldest);
        }
    }
    drop_(block);
}

// Returns the bytes dropped, or 0 when the cache was empty.
std::size_t block_cache::drop_oldest() noexcept {
    cached_block oldest;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!take_oldest(oldest)) return 0;
    }
    drop_(oldest);
    return oldest.bytes;
}

bool block_cache::oldest_stamp(std::uint64_t& stamp) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (blocks_.empty()) return false;
    stamp = blocks_.front().stamp;
    return true;
}

std::size_t block_cache::drop_all() noexcept {
    std::size_t dropped = 0;
    while (const std::size_t bytes = drop_oldest()) dropped += bytes;
    return dropped;
}

}  // namespace veltor
