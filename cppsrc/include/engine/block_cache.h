// A bounded store of freed memory blocks kept for the next block of the same size, so
// that its pages need not be faulted in again; the oldest go first when it is full.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace veltor {

struct cached_block {
    void* start = nullptr;
    std::size_t bytes = 0;
    // When it was kept, process wide (set by keep), so that several caches can give
    // up their blocks oldest first between them.
    std::uint64_t stamp = 0;
    // Its pages are lazily freed: the kernel may take them back (see make_lazy).
    bool lazy = false;
};

// Thread-safe. Blocks are handed back to `drop` (which unmaps them) outside the lock.
// Kept blocks are ordered by the time they were freed, so the sizes in use now stay
// and sizes from earlier work make room for them.
class block_cache {
public:
    using drop_fn = void (*)(cached_block) noexcept;
    using advise_fn = void (*)(cached_block) noexcept;

    // At most `bytes_bound` bytes in at most `block_bound` blocks; a block larger than
    // the bound is never kept.
    block_cache(std::size_t bytes_bound, std::size_t block_bound, drop_fn drop);
    block_cache(const block_cache&) = delete;
    block_cache& operator=(const block_cache&) = delete;

    // The most recently kept block of exactly `bytes`, taken out; nullptr when none.
    // `lazy`, when given, tells whether its pages had been lazily freed.
    void* take(std::size_t bytes, bool* lazy = nullptr) noexcept;
    // Hands every kept block that is not lazy yet to `advise` (which lazily frees its
    // pages) under the lock, so that none is taken meanwhile; returns their bytes.
    std::size_t make_lazy(advise_fn advise) noexcept;
    // Keeps `block`, dropping the oldest blocks until it fits; a block that cannot fit
    // is dropped itself. Never allocates.
    void keep(cached_block block) noexcept;
    // Drops the oldest kept block; returns its bytes (0 when none is kept).
    std::size_t drop_oldest() noexcept;
    // The stamp of the oldest kept block; false when none is kept.
    bool oldest_stamp(std::uint64_t& stamp) noexcept;
    // For tests, which start from an empty cache: drops every kept block; returns their
    // bytes.
    std::size_t drop_all() noexcept;
    // The bytes kept now (a snapshot: other threads may change it at once).
    std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
    // The bytes of kept blocks that are not lazy (a snapshot).
    std::size_t eager_bytes() const noexcept { return eager_bytes_.load(std::memory_order_relaxed); }

    // Held by fork handlers, so that a child never inherits the lock held.
    std::mutex& mutex() noexcept { return mutex_; }

private:
    // Under the lock: takes out the oldest block; false when there is none.
    bool take_oldest(cached_block& oldest) noexcept;
    // Under the lock: takes blocks_[i] out of the counts and the list.
    cached_block remove(std::size_t i) noexcept;

    const std::size_t bytes_bound_;
    const std::size_t block_bound_;
    const drop_fn drop_;
    std::mutex mutex_;
    std::vector<cached_block> blocks_;  // oldest first; capacity block_bound_, reserved up front
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> eager_bytes_{0};
};

}  // namespace veltor
