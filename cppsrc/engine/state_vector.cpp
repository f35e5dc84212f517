// Aligned, huge-page-advised blocks for amplitude vectors (large ones mapped for
// themselves), and fresh vectors written by all threads so that their pages are first
// touched in parallel.
#include "engine/state_vector.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/parallel.h"

namespace veltor {

namespace {
constexpr std::size_t kCacheLine = 64;

// VELTOR_STATE_HUGE_PAGES=0 or 1 overrides the huge-page choice, so that benchmarks
// can compare both in one build.
int huge_page_override() {
    static const int choice = [] {
        const char* v = std::getenv("VELTOR_STATE_HUGE_PAGES");
        if (v == nullptr || *v == '\0') return -1;
        return *v == '0' ? 0 : 1;
    }();
    return choice;
}

bool huge_pages_wanted(std::size_t) {
    const int choice = huge_page_override();
    return choice != 0;
}

// Blocks from this size up are mapped for themselves, so that their memory goes back
// to the system as soon as a simulation lets go of it (the memory figure that parallel
// parts share counts on that). From malloc it would not: once glibc has freed its
// first large mapping it raises its mmap threshold, up to 32 MiB, and later blocks
// below it live in the threads' arenas, which keep freed memory, one arena a thread,
// and fragment under blocks of mixed sizes. This is glibc's own threshold before it
// moves. Under the address sanitizer every block stays with its allocator, which
// guards their edges and has no arenas of glibc's.
#if defined(__SANITIZE_ADDRESS__)
#define VELTOR_BLOCKS_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTOR_BLOCKS_FROM_MALLOC 1
#endif
#endif
#ifdef VELTOR_BLOCKS_FROM_MALLOC
constexpr std::size_t kMappedBytes = std::size_t(-1);
#else
constexpr std::size_t kMappedBytes = std::size_t(128) << 10;
#endif

// Blocks from kHugePageBytes get huge pages, whose first touch costs little, and are
// unmapped when freed. A smaller block lies on 4 KiB pages, and faulting those in
// again costs more than a mid-size call's gates (several ms a MiB in a virtual
// machine), so freed ones are kept for the next block of the same size: up to this
// many bytes in all, shared by every thread, unlike malloc's arenas.
constexpr std::size_t kCachedBytes = std::size_t(8) << 20;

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

// Freed mapped blocks under kHugePageBytes, at most kCachedBytes of them.
struct block_cache {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, void*>> blocks;  // (rounded bytes, start)
    std::size_t bytes = 0;
};

block_cache& cache() {
    static block_cache* const instance = [] {
        block_cache* made = new block_cache();  // never destroyed: threads may outlive exit
        // Room for every block that can be cached, so that a free never allocates.
        made->blocks.reserve(kCachedBytes / kMappedBytes + 1);
        // A fork while another thread holds the lock would leave it held in the child.
        (void)pthread_atfork([] { cache().mutex.lock(); }, [] { cache().mutex.unlock(); },
                             [] { cache().mutex.unlock(); });
        return made;
    }();
    return *instance;
}

void* take_cached(std::size_t rounded) {
    block_cache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    for (std::pair<std::size_t, void*>& entry : c.blocks) {
        if (entry.first != rounded) continue;
        void* start = entry.second;
        entry = c.blocks.back();
        c.blocks.pop_back();
        c.bytes -= rounded;
        return start;
    }
    return nullptr;
}

bool keep_cached(void* start, std::size_t rounded) noexcept {
    block_cache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (c.bytes + rounded > kCachedBytes || c.blocks.size() == c.blocks.capacity()) return false;
    c.blocks.emplace_back(rounded, start);
    c.bytes += rounded;
    return true;
}

// A private anonymous mapping of block.rounded bytes starting at a multiple of
// block.align: mapped with one alignment's slack, whose unaligned ends are unmapped.
void* map_block(const block_layout& block) {
    if (block.align < kHugePageBytes)
        if (void* cached = take_cached(block.rounded)) return cached;
    const std::size_t slack = block.align > page_bytes() ? block.align : 0;
    if (block.rounded > std::size_t(-1) - slack) return nullptr;
    const std::size_t length = block.rounded + slack;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (begin + block.align - 1) / block.align * block.align;
    const std::uintptr_t end = start + block.rounded;
    if (start > begin) (void)munmap(raw, start - begin);
    if (begin + length > end) (void)munmap(reinterpret_cast<void*>(end), begin + length - end);
    return reinterpret_cast<void*>(start);
}

void unmap_block(void* start, const block_layout& block) noexcept {
    if (block.align < kHugePageBytes && keep_cached(start, block.rounded)) return;
    (void)munmap(start, block.rounded);
}
}  // namespace

void* allocate_state_block(std::size_t bytes) {
    const block_layout block = layout_of(bytes);
    if (block.rounded == 0) throw std::bad_alloc();
    void* start = block.mapped ? map_block(block) : std::aligned_alloc(block.align, block.rounded);
    if (start == nullptr) throw std::bad_alloc();
    // Advice only: without transparent huge pages the block still works.
    if (block.align == kHugePageBytes && huge_pages_wanted(block.rounded))
        (void)madvise(start, block.rounded, MADV_HUGEPAGE);
    return start;
}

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
