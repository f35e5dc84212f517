// Aligned, huge-page-advised blocks for amplitude vectors, and fresh vectors
// written by all threads so that their pages are first touched in parallel.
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
}  // namespace

void* allocate_state_block(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    const std::size_t align = bytes >= kHugePageBytes ? kHugePageBytes : kCacheLine;
    if (bytes > std::size_t(-1) - align) throw std::bad_alloc();
    // aligned_alloc wants a multiple of the alignment.
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* block = std::aligned_alloc(align, rounded);
    if (block == nullptr) throw std::bad_alloc();
    // Advice only: without transparent huge pages the block still works.
    if (align == kHugePageBytes && huge_pages_wanted(rounded)) (void)madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void free_state_block(void* block) noexcept { std::free(block); }

void advise_huge_pages(void* block, std::size_t bytes) noexcept {
    if (block == nullptr || bytes < 2 * kHugePageBytes || !huge_pages_wanted(bytes)) return;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::uintptr_t last = (begin + bytes) / kHugePageBytes * kHugePageBytes;
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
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
