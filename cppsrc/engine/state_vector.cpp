// Aligned, huge-page-advised blocks for amplitude vectors (those from 2 MiB mapped for
// themselves), and fresh vectors written by all threads so that their pages are first
// touched in parallel.
#include "engine/state_vector.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>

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

// Blocks from this size up are mapped for themselves and unmapped when freed, so that
// their memory goes back to the system as soon as a simulation lets go of it (the
// memory figure that parallel parts share counts on that). From malloc it would not:
// once glibc has freed its first large mapping it raises its mmap threshold, up to
// 32 MiB, and later blocks below it live in the threads' arenas, which keep freed
// memory and fragment under blocks of mixed sizes. These are the blocks that get huge
// pages, whose first touch costs little; on 4 KiB pages, faulting a fresh block in
// costs far more than reusing an arena's, so smaller blocks stay with malloc.
// Under the address sanitizer every block stays with its allocator, which guards
// their edges and has no arenas of glibc's.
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
constexpr std::size_t kMappedBytes = kHugePageBytes;
#endif

// Where and how a block of some size lives; allocation and free agree on it, since
// the allocator is given the same size for both.
struct block_layout {
    std::size_t align;
    std::size_t rounded;  // the bytes taken: a multiple of align (0 when that overflows)
    bool mapped;          // then align is kHugePageBytes, a multiple of the page size
};

block_layout layout_of(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    const std::size_t align = bytes >= kHugePageBytes ? kHugePageBytes : kCacheLine;
    // aligned_alloc wants a multiple of the alignment, and munmap whole pages.
    const std::size_t rounded = bytes > std::size_t(-1) - align ? 0 : (bytes + align - 1) / align * align;
    return {align, rounded, bytes >= kMappedBytes};
}

// A private anonymous mapping of block.rounded bytes starting at a multiple of
// block.align: mapped with one alignment's slack, whose unaligned ends are unmapped.
void* map_block(const block_layout& block) {
    if (block.rounded > std::size_t(-1) - block.align) return nullptr;
    const std::size_t length = block.rounded + block.align;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (begin + block.align - 1) / block.align * block.align;
    const std::uintptr_t end = start + block.rounded;
    if (start > begin) (void)munmap(raw, start - begin);
    if (begin + length > end) (void)munmap(reinterpret_cast<void*>(end), begin + length - end);
    return reinterpret_cast<void*>(start);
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
        (void)munmap(start, block.rounded);
    else
        std::free(start);
}

state_vector make_unfilled_state(std::size_t size) {
    state_vector raw((state_allocator<amplitude>(state_allocator<amplitude>::unfilled)));
    raw.resize(size);
    // The buffer moves over (the allocators compare equal), the unfilled allocator
    // does not: later growth of the returned vector fills as usual.
    state_vector state;
    state = std::move(raw);
    return state;
}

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
