// Aligned, huge-page-advised blocks for amplitude vectors (large ones mapped for
// themselves), and fresh vectors written by all threads so that their pages are first
// touched in parallel.
#include "engine/state_vector.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/block_cache.h"
#include "engine/fork_hooks.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"

namespace veltor {

namespace {
constexpr std::size_t kCacheLine = 64;

// Whether large blocks get huge pages: the kernel's transparent huge-page setting
// ("never" on many database and latency-tuned hosts), unless VELTOR_STATE_HUGE_PAGES=0
// or 1 overrides it, so that benchmarks can compare both in one build.
bool huge_pages_in_effect() {
    static const bool on = [] {
        const char* override = std::getenv("VELTOR_STATE_HUGE_PAGES");
        if (override != nullptr && *override != '\0') return *override != '0';
        std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string text;
        std::getline(setting, text);
        return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
    }();
    return on;
}

// Blocks from kMappedBytes up are mapped for themselves, so that their memory goes
// back to the system as soon as a simulation lets go of it (the memory figure that
// parallel parts share counts on that). From malloc it would not: once glibc has freed
// its first large mapping it raises its mmap threshold, up to 32 MiB, and later blocks
// below it live in the threads' arenas, which keep freed memory, one arena a thread,
// and fragment under blocks of mixed sizes.
//
// Freed mapped blocks are kept for the next block of their size where faulting their
// pages in again costs more than reusing them: blocks under kHugePageBytes always,
// larger ones only where they get no huge pages. Unlike malloc's arenas, the caches
// are shared by every thread and bounded, and the memory budget counts what they hold.

std::size_t page_bytes() {
    static const std::size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t(4096);
    }();
    return size;
}

// Where and how a block of some size lives; allocation and free agree on it, since
// the allocator is given the same size for both.
struct block_layout {
    std::size_t align;
    std::size_t rounded;  // the bytes taken: a multiple of align (0 when that overflows)
    bool mapped;
};

block_layout layout_of(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    const bool mapped = bytes >= kMappedBytes;
    std::size_t align = bytes >= kHugePageBytes ? kHugePageBytes : kCacheLine;
    if (mapped && align < page_bytes()) align = page_bytes();
    // aligned_alloc wants a multiple of the alignment, and munmap whole pages.
    const std::size_t rounded = bytes > std::size_t(-1) - align ? 0 : (bytes + align - 1) / align * align;
    return {align, rounded, mapped};
}

void unmap_cached(cached_block block) noexcept;
void lazily_free(cached_block block) noexcept;

// The two caches, and the budget's reclaimer for what they keep.
struct block_caches final : memory_reclaimer {
    block_cache small{kSmallCachedBytes, kSmallCachedBytes / kMappedBytes, &unmap_cached};
    block_cache large{kLargeCachedBytes, kLargeCachedBytes / kHugePageBytes, &unmap_cached};
    // The blocks, in use or kept eager, whose pages were lazily freed and have been
    // written since, by start (see rewritten_block_bytes): one entry for each such
    // block, all of them at least kMappedBytes.
    std::mutex rewritten_mutex;
    std::unordered_map<void*, std::size_t> rewritten;
    std::atomic<std::size_t> rewritten_bytes{0};

    kept_memory kept() noexcept override {
        return {small.bytes() + large.bytes(), small.eager_bytes() + large.eager_bytes(),
                rewritten_bytes.load(std::memory_order_relaxed)};
    }

    std::size_t give_back_over(std::size_t bytes) noexcept override {
        std::size_t released = 0;
        // Bounded: blocks that other threads keep meanwhile must not hold this one up.
        for (int round = 0; round < 1024 && small.bytes() + large.bytes() > bytes; ++round) {
            std::uint64_t small_stamp = 0, large_stamp = 0;
            const bool small_kept = small.oldest_stamp(small_stamp);
            const bool large_kept = large.oldest_stamp(large_stamp);
            if (!small_kept && !large_kept) break;
            block_cache& older = small_kept && (!large_kept || small_stamp < large_stamp) ? small : large;
            released += older.drop_oldest();
        }
        return released;
    }

    void make_lazy() noexcept override {
        small.make_lazy(&lazily_free);
        large.make_lazy(&lazily_free);
    }
};

block_caches* caches_instance = nullptr;

// Held across fork(): a fork while another thread holds a lock would leave it held in
// the child. A cache's lock is taken before the record's (see lazily_free).
void lock_caches() noexcept {
    caches_instance->small.mutex().lock();
    caches_instance->large.mutex().lock();
    caches_instance->rewritten_mutex.lock();
}

void unlock_caches() noexcept {
    caches_instance->rewritten_mutex.unlock();
    caches_instance->large.mutex().unlock();
    caches_instance->small.mutex().unlock();
}

block_caches& caches() {
    static block_caches* const instance = [] {
        caches_instance = new block_caches();  // never destroyed: threads may outlive exit
        register_memory_reclaimer(caches_instance);
        set_fork_hooks(fork_piece::block_caches, {&lock_caches, &unlock_caches, &unlock_caches});
        return caches_instance;
    }();
    return *instance;
}

// Made as the engine is loaded, so that no fork() meets them half made: a child would
// wait for ever on a construction that another thread of its parent had begun.
const bool made_at_load = (caches(), huge_pages_in_effect(), page_bytes(), true);

// The cache that keeps freed blocks of this layout, if any.
block_cache* cache_for(const block_layout& block) {
    if (!block.mapped) return nullptr;
    if (block.align < kHugePageBytes) return &caches().small;
    return huge_pages_in_effect() ? nullptr : &caches().large;
}

// Records a block handed out again after it was lazily freed, which its new owner
// writes; without room for the record it is not counted, which only makes the figure
// a little less cautious.
void note_rewritten(void* start, std::size_t bytes) noexcept {
    block_caches& c = caches();
    try {
        const std::lock_guard<std::mutex> lock(c.rewritten_mutex);
        if (c.rewritten.emplace(start, bytes).second) c.rewritten_bytes.fetch_add(bytes, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
    }
}

// The block is unmapped, or lazily freed again: the kernel's lists are right about it
// once more. It stays recorded while it is kept eager, since the kernel still lists
// its written pages as reclaimable.
void forget_rewritten(void* start) noexcept {
    block_caches& c = caches();
    if (c.rewritten_bytes.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard<std::mutex> lock(c.rewritten_mutex);
    const auto found = c.rewritten.find(start);
    if (found == c.rewritten.end()) return;
    c.rewritten_bytes.fetch_sub(found->second, std::memory_order_relaxed);
    c.rewritten.erase(found);
}

void unmap_cached(cached_block block) noexcept {
    forget_rewritten(block.start);
    (void)munmap(block.start, block.bytes);
}

// The kernel may take these pages back under pressure instead of killing us; until
// it does, they come back without a fault. (Called under the cache's lock.)
void lazily_free(cached_block block) noexcept {
    (void)madvise(block.start, block.bytes, MADV_FREE);
    forget_rewritten(block.start);
}

// A private anonymous mapping of block.rounded bytes starting at a multiple of
// block.align: mapped with one alignment's slack, whose unaligned ends are unmapped.
void* map_block(const block_layout& block) {
    if (block_cache* cache = cache_for(block)) {
        bool lazy = false;
        if (void* cached = cache->take(block.rounded, &lazy)) {
            if (lazy) note_rewritten(cached, block.rounded);
            return cached;
        }
    }
    // New memory: kept blocks that it would push past what work may hold give way.
    if (cached_block_bytes() > 0) make_room_for_block();
    const std::size_t slack = block.align > page_bytes() ? block.align : 0;
    if (block.rounded > std::size_t(-1) - slack) return nullptr;
    const std::size_t length = block.rounded + slack;
    const auto map = [](std::size_t bytes) {
        void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return raw == MAP_FAILED ? nullptr : raw;
    };
    void* raw = map(length);
    // Blocks kept for reuse give way before the allocation fails (an address-space limit).
    if (raw == nullptr && make_room(0) > 0) raw = map(length);
    // The alignment only helps huge pages: where the room holds the block but not its
    // slack (a need checked against an address-space limit), page alignment will do.
    if (raw == nullptr && slack > 0) return map(block.rounded);
    if (raw == nullptr) return nullptr;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (begin + block.align - 1) / block.align * block.align;
    const std::uintptr_t end = start + block.rounded;
    if (start > begin) (void)munmap(raw, start - begin);
    if (begin + length > end) (void)munmap(reinterpret_cast<void*>(end), begin + length - end);
    return reinterpret_cast<void*>(start);
}

// Simulations running now (block_reuse_scope).
std::atomic<int> reuse_scopes{0};

void unmap_block(void* start, const block_layout& block) noexcept {
    block_cache* cache = cache_for(block);
    if (cache == nullptr) {
        forget_rewritten(start);
        (void)munmap(start, block.rounded);
        return;
    }
    cache->keep({start, block.rounded, 0, false});
    // Between calls, or when the last call ended meanwhile and settled the blocks
    // before this one came.
    if (reuse_scopes.load() == 0) settle_kept_memory();
}
}  // namespace

void* allocate_state_block(std::size_t bytes) {
    const block_layout block = layout_of(bytes);
    if (block.rounded == 0) throw std::bad_alloc();
    void* start = block.mapped ? map_block(block) : std::aligned_alloc(block.align, block.rounded);
    if (start == nullptr) {
        // Named, where a check before the step passed and the system refused after it.
        std::size_t available = 0;
        try {
            available = measured_available_memory();
        } catch (...) {
        }
        throw memory_exhausted("allocating a block of memory", block.rounded, available);
    }
    // Advice only: without transparent huge pages the block still works.
    if (block.align == kHugePageBytes && huge_pages_in_effect())
        (void)madvise(start, block.rounded, MADV_HUGEPAGE);
    return start;
}

std::size_t cached_block_bytes() noexcept { return caches().kept().bytes; }

std::size_t eager_cached_block_bytes() noexcept { return caches().kept().eager; }

std::size_t rewritten_block_bytes() noexcept { return caches().kept().rewritten; }

std::size_t release_cached_blocks() noexcept {
    caches();  // registers the caches with the budget, whose make_room gives them back
    return make_room(0);
}

block_reuse_scope::block_reuse_scope() noexcept { reuse_scopes.fetch_add(1); }

block_reuse_scope::~block_reuse_scope() {
    if (reuse_scopes.fetch_sub(1) == 1) settle_kept_memory();
}

namespace {
// A module unloaded with dlclose while the process goes on gives its kept blocks back.
struct release_at_unload {
    ~release_at_unload() { release_cached_blocks(); }
} const kept_blocks_go_at_unload;
}  // namespace

void free_state_block(void* start, std::size_t bytes) noexcept {
    if (start == nullptr) return;
    const block_layout block = layout_of(bytes);
    if (block.mapped)
        unmap_block(start, block);
    else
        std::free(start);
}

namespace {
template <class T>
std::vector<T, state_allocator<T>> make_unfilled(std::size_t size) {
    std::vector<T, state_allocator<T>> raw((state_allocator<T>(state_allocator<T>::unfilled)));
    raw.resize(size);
    // The buffer moves over (the allocators compare equal), the unfilled allocator
    // does not: later growth of the returned vector fills as usual.
    std::vector<T, state_allocator<T>> made;
    made = std::move(raw);
    return made;
}
}  // namespace

state_vector make_unfilled_state(std::size_t size) { return make_unfilled<amplitude>(size); }

probability_vector make_unfilled_probabilities(std::size_t size) { return make_unfilled<double>(size); }

state_vector make_zero_state(std::size_t size) {
    state_vector state = make_unfilled_state(size);
    amplitude* data = state.data();
    parallel_for(size, [data](std::size_t begin, std::size_t end) {
        std::memset(static_cast<void*>(data + begin), 0, (end - begin) * sizeof(amplitude));
    });
    return state;
}

state_vector make_ground_state(unsigned long qubits) {
    if (qubits >= 60) throw std::length_error("make_ground_state: too many qubits");
    state_vector state = make_zero_state(std::size_t(1) << qubits);
    state[0] = 1;
    return state;
}

state_vector copy_state(const state_vector& source) {
    state_vector copy = make_unfilled_state(source.size());
    const amplitude* from = source.data();
    amplitude* to = copy.data();
    parallel_for(source.size(), [from, to](std::size_t begin, std::size_t end) {
        std::memcpy(static_cast<void*>(to + begin), from + begin,
                    (end - begin) * sizeof(amplitude));
    });
    return copy;
}

}  // namespace veltor
