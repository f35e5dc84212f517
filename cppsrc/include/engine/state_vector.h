// The engine's state-vector type: 2^n complex amplitudes, qubit 0 the most
// significant bit of the index, with an allocator suited to large fresh vectors.
#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltor {

// Blocks at least this large are aligned to it and advised to use huge pages.
constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

void* allocate_state_block(std::size_t bytes);
void free_state_block(void* block) noexcept;

// Allocator for amplitude vectors. Two differences from std::allocator:
// - resize(n) / vector(n) leave new elements UNINITIALISED (the no-argument
//   construct does nothing), so a fresh vector can be first written by all
//   threads at once: touching new memory from one thread costs about 3 s per GiB.
//   Use make_zero_state / copy_state, or write every element before reading it.
// - Large blocks are 2 MiB aligned with MADV_HUGEPAGE advice, small ones 64 byte
//   aligned (one cache line, whole vector registers).
// Construction with a value (vector(n, v), push_back, insert, initializer lists)
// behaves as usual.
template <class T>
struct uninitialised_allocator {
    static_assert(std::is_trivially_destructible<T>::value,
                  "elements are left unconstructed, so they must need no destructor");
    using value_type = T;

    uninitialised_allocator() noexcept = default;
    template <class U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate_state_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { free_state_block(p); }

    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const uninitialised_allocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const uninitialised_allocator<U>&) const noexcept { return false; }
};

using amplitude = std::complex<double>;
using state_vector = std::vector<amplitude, uninitialised_allocator<amplitude>>;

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
using veltor::state_vector;
