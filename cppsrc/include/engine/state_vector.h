// The engine's state-vector type: 2^n complex amplitudes, qubit 0 the most
// significant bit of the index, with an allocator suited to large fresh vectors.
#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/memory_tuning.h"

namespace veltor {

// Large blocks are mapped for themselves and go back to the system when freed (see
// state_vector.cpp); a block is freed with the size it was allocated with.
void* allocate_state_block(std::size_t bytes);
void free_state_block(void* block, std::size_t bytes) noexcept;

// Freed blocks kept for the next block of their size: at most kSmallCachedBytes of
// blocks under kHugePageBytes and, where large blocks get no huge pages,
// kLargeCachedBytes of larger ones. They are the memory budget's reclaimer: the figure
// counts them as available, and they give way, or are lazily freed (MADV_FREE) so
// that the kernel may take their pages, before memory is taken on that count (see
// make_room in memory_budget.h). A block whose pages the kernel took comes back
// zero-filled, so nothing may rely on a kept block's old contents. All calls are
// thread-safe; the figures are snapshots.
std::size_t cached_block_bytes() noexcept;
// For tests, which check what the budget is told: the bytes of kept blocks whose pages
// are not lazily freed, which the kernel counts as used.
std::size_t eager_cached_block_bytes() noexcept;
// For tests too: bytes of blocks, in use or kept eager, whose pages were lazily freed
// and have been written since. The kernel leaves such pages on its lists of reclaimable pages until
// it next scans them, so the system's figures count these as available.
std::size_t rewritten_block_bytes() noexcept;
// Gives every kept block back to the system; returns their bytes.
std::size_t release_cached_blocks() noexcept;

// While one lives (a simulation call), freed blocks are kept as they are for the
// call's next blocks; when the last one ends, and when a block is freed between calls,
// what is kept is settled (settle_kept_memory in memory_budget.h).
// A lazily freed page costs nothing to reuse on most machines, but where the
// hypervisor sees the guest's dirty bits only by trapping (as on this project's
// virtual machines), writing it again costs a quarter of a fresh page fault: so
// blocks stay eager within a call, and between calls where memory is plentiful.
class block_reuse_scope {
public:
    block_reuse_scope() noexcept;
    ~block_reuse_scope();
    block_reuse_scope(const block_reuse_scope&) = delete;
    block_reuse_scope& operator=(const block_reuse_scope&) = delete;
};

// Allocator for amplitude vectors and the other large arrays of a simulation: large
// blocks 2 MiB aligned (with huge-page advice where that pays, see state_vector.cpp),
// small ones 64 byte aligned (one cache line, whole vector registers). Vectors built
// with it behave like any std::vector: vector(n) and resize(n) give zero elements.
//
// The engine's own fresh vectors (make_zero_state, copy_state) skip that zero fill
// and write every element with all threads instead, since touching new memory from
// one thread costs about 3 s per GiB. Only an allocator made with `unfilled` leaves new
// elements unconstructed; copies of a vector get an ordinary allocator back, and so
// does a vector that takes over a buffer by move assignment.
template <class T>
struct state_allocator {
    static_assert(std::is_trivially_destructible<T>::value,
                  "elements may be left unconstructed, so they must need no destructor");
    using value_type = T;
    // Vectors never take each other's allocator over: the unfilled one stays inside
    // the engine's helpers.
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::false_type;
    using propagate_on_container_swap = std::false_type;
    using is_always_equal = std::false_type;

    struct unfilled_tag {};
    static constexpr unfilled_tag unfilled{};

    state_allocator() noexcept = default;
    explicit state_allocator(unfilled_tag) noexcept : fill_(false) {}
    template <class U>
    state_allocator(const state_allocator<U>& other) noexcept : fill_(other.fills()) {}

    state_allocator select_on_container_copy_construction() const noexcept { return state_allocator(); }

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate_state_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_state_block(p, n * sizeof(T)); }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        if (fill_) ::new (static_cast<void*>(p)) U();
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    bool fills() const noexcept { return fill_; }

    // Every block comes from the same heap, so any allocator frees any other's.
    template <class U>
    bool operator==(const state_allocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const state_allocator<U>&) const noexcept { return false; }

private:
    bool fill_ = true;
};

using amplitude = std::complex<double>;
using state_vector = std::vector<amplitude, state_allocator<amplitude>>;
// Outcome probabilities, one per amplitude: half a state, so their memory is handled
// like a state's.
using probability_vector = std::vector<double, state_allocator<double>>;

// A vector of `size` amplitudes whose values are unspecified: the caller writes every
// element before anything reads it (and should do so with all threads).
state_vector make_unfilled_state(std::size_t size);
// The same for probabilities.
probability_vector make_unfilled_probabilities(std::size_t size);

// A vector of `size` zero amplitudes, zero-filled by all threads.
state_vector make_zero_state(std::size_t size);
// The n-qubit state |0...0>: 2^n amplitudes, 1 at index 0. Throws
// std::length_error when 2^n cannot be indexed.
state_vector make_ground_state(unsigned long qubits);
// A copy of `source`, copied by all threads (use it for large states instead of
// the copy constructor, which copies on one thread).
state_vector copy_state(const state_vector& source);

}  // namespace veltor

// The engine's own names (global, like gate_unit and quantum_state) use these
// without qualification.
using veltor::copy_state;
using veltor::make_ground_state;
using veltor::make_zero_state;
using veltor::probability_vector;
using veltor::state_vector;
