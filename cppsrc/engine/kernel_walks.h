// How the kernels walk a state vector: the amplitude groups of one, two or three
// bit positions, split over threads, in baseline and AVX-512 forms.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "engine/cpu_features.h"
#include "engine/parallel.h"
#include "engine/state_vector.h"

namespace gates {
namespace walk {

// Inserts a zero bit at position p of g: the bits from p upwards move up by one.
inline std::size_t insert_zero(std::size_t g, unsigned long p) {
    return ((g >> p) << (p + 1)) | (g & ((std::size_t(1) << p) - 1));
}

// Every walk's range loop exists twice: for the baseline x86-64 instruction set and
// for AVX-512, where the loops run eight doubles per instruction (division above
// all, which bounds H on one core). The same operations in the same order, so both
// give the same bits; the wide one is used only when the CPU has it. Kernels with
// complex products walk with Width::baseline or with the intrinsic loops further
// down: GCC turns a vectorised complex product into fused multiply-adds even with
// -ffp-contract=off, which changes the last bit.
#define VELTOR_WIDE_TARGET __attribute__((target("avx512f,avx512dq,avx512vl,prefer-vector-width=512")))
#define VELTOR_INLINE __attribute__((always_inline)) inline

// op(a0, a1) on the pairs (lo, hi = lo + 2^k) of groups [begin, end); a0 and a1
// point at (re, im).
template <class Op>
VELTOR_INLINE void pair_range(double* d, unsigned long k, std::size_t begin, std::size_t end, Op op) {
    const std::size_t m = std::size_t(1) << k;
    if (m == 1) {  // neighbours: pair g is amplitudes 2g and 2g + 1
        for (std::size_t g = begin; g < end; ++g) op(d + 4 * g, d + 4 * g + 2);
        return;
    }
    // Consecutive groups with the same high part are consecutive amplitudes:
    // walk them as one run.
    for (std::size_t g = begin; g < end;) {
        const std::size_t off = g & (m - 1);
        const std::size_t run = std::min(end - g, m - off);
        double* p0 = d + 2 * insert_zero(g, k);
        double* p1 = p0 + 2 * m;
        for (std::size_t t = 0; t < run; ++t) op(p0 + 2 * t, p1 + 2 * t);
        g += run;
    }
}

// op(a) on the one amplitude of every pair at lo + offset (offset 0: bit k clear,
// offset 2^k: bit k set) for groups [begin, end); the other half is not touched.
template <class Op>
VELTOR_INLINE void half_range(double* d, unsigned long k, std::size_t begin, std::size_t end, Op op) {
    const std::size_t m = std::size_t(1) << k;
    if (m == 1) {
        for (std::size_t g = begin; g < end; ++g) op(d + 4 * g);
        return;
    }
    for (std::size_t g = begin; g < end;) {
        const std::size_t off = g & (m - 1);
        const std::size_t run = std::min(end - g, m - off);
        double* p = d + 2 * insert_zero(g, k);
        for (std::size_t t = 0; t < run; ++t) op(p + 2 * t);
        g += run;
    }
}

// op(x, y) for the groups [begin, end) of the N sorted positions: base has all N
// bits clear, x is amplitude base + offset_x and y is base + offset_y.
template <int N, class Op>
VELTOR_INLINE void group_range(double* d, const unsigned long* sorted, std::size_t offset_x,
                               std::size_t offset_y, std::size_t begin, std::size_t end, Op op) {
    const std::size_t m0 = std::size_t(1) << sorted[0];
    for (std::size_t g = begin; g < end;) {
        const std::size_t run = std::min(end - g, m0 - (g & (m0 - 1)));
        std::size_t base = g;
        for (int b = 0; b < N; ++b) base = insert_zero(base, sorted[b]);
        double* x = d + 2 * (base + offset_x);
        double* y = d + 2 * (base + offset_y);
        for (std::size_t t = 0; t < run; ++t) op(x + 2 * t, y + 2 * t);
        g += run;
    }
}

template <class Op>
void pair_range_base(double* d, unsigned long k, std::size_t b, std::size_t e, Op op) {
    pair_range(d, k, b, e, op);
}
template <class Op>
VELTOR_WIDE_TARGET void pair_range_wide(double* d, unsigned long k, std::size_t b, std::size_t e, Op op) {
    pair_range(d, k, b, e, op);
}
template <class Op>
void half_range_base(double* d, unsigned long k, std::size_t b, std::size_t e, Op op) {
    half_range(d, k, b, e, op);
}
template <class Op>
VELTOR_WIDE_TARGET void half_range_wide(double* d, unsigned long k, std::size_t b, std::size_t e, Op op) {
    half_range(d, k, b, e, op);
}
template <int N, class Op>
void group_range_base(double* d, const unsigned long* sorted, std::size_t ox, std::size_t oy,
                      std::size_t b, std::size_t e, Op op) {
    group_range<N>(d, sorted, ox, oy, b, e, op);
}
template <int N, class Op>
VELTOR_WIDE_TARGET void group_range_wide(double* d, const unsigned long* sorted, std::size_t ox,
                                         std::size_t oy, std::size_t b, std::size_t e, Op op) {
    group_range<N>(d, sorted, ox, oy, b, e, op);
}

// The three walks over a whole state, split over threads.
enum class Width { any, baseline };  // baseline: the op holds complex products

template <Width W = Width::any, class Op>
void pair_walk(state_vector& state, unsigned long k, Op op) {
    double* d = reinterpret_cast<double*>(state.data());
    const bool wide = W == Width::any && veltor::wide_vectors_enabled();
    veltor::parallel_for(state.size() / 2, [=](std::size_t b, std::size_t e) {
        if constexpr (W == Width::any) {
            if (wide) return pair_range_wide(d, k, b, e, op);
        }
        pair_range_base(d, k, b, e, op);
    });
}

template <Width W = Width::any, class Op>
void half_walk(state_vector& state, unsigned long k, std::size_t offset, Op op) {
    double* d = reinterpret_cast<double*>(state.data()) + 2 * offset;
    const bool wide = W == Width::any && veltor::wide_vectors_enabled();
    veltor::parallel_for(state.size() / 2, [=](std::size_t b, std::size_t e) {
        if constexpr (W == Width::any) {
            if (wide) return half_range_wide(d, k, b, e, op);
        }
        half_range_base(d, k, b, e, op);
    });
}

template <int N, class Op>
void group_walk(state_vector& state, const unsigned long (&sorted)[N], std::size_t offset_x,
                std::size_t offset_y, Op op) {
    double* d = reinterpret_cast<double*>(state.data());
    const bool wide = veltor::wide_vectors_enabled();
    const unsigned long* positions = sorted;
    veltor::parallel_for(state.size() >> N, [=](std::size_t b, std::size_t e) {
        if (wide)
            group_range_wide<N>(d, positions, offset_x, offset_y, b, e, op);
        else
            group_range_base<N>(d, positions, offset_x, offset_y, b, e, op);
    });
}

// a * (wr + i wi), written as the complex product: (ar wr - ai wi, ar wi + ai wr).
inline void mul(double* a, double wr, double wi) {
    const double r = a[0], i = a[1];
    a[0] = r * wr - i * wi;
    a[1] = r * wi + i * wr;
}

// --- complex products in AVX-512, written with intrinsics so that nothing is fused:
// four amplitudes at a time, the same products and sums as mul().

// mul() for the odd amplitudes before and after the blocks of four. Kept out of
// line in baseline code: inlined into an AVX-512 function, GCC would vectorise it
// into a fused multiply-add.
inline __attribute__((noinline)) void mul_one(double* a, double wr, double wi) { mul(a, wr, wi); }

// z * w lane by lane: real lanes r wr - i wi, imaginary lanes i wr + r wi (the same
// sum as r wi + i wr).
VELTOR_WIDE_TARGET inline __m512d mul4(__m512d z, __m512d wr, __m512d wi) {
    const __m512d p = _mm512_mul_pd(z, wr);                            // (r wr, i wr)
    const __m512d q = _mm512_mul_pd(_mm512_mask_permute_pd(z, 0xFF, z, 0x55), wi);  // (i wi, r wi)
    return _mm512_mask_sub_pd(_mm512_add_pd(p, q), 0x55, p, q);
}

// Multiplies the `count` contiguous amplitudes at a by the same w.
VELTOR_WIDE_TARGET inline void mul_run_wide(double* a, std::size_t count, double wr, double wi) {
    const __m512d vr = _mm512_set1_pd(wr), vi = _mm512_set1_pd(wi);
    std::size_t t = 0;
    for (; t + 4 <= count; t += 4)
        _mm512_storeu_pd(a + 2 * t, mul4(_mm512_loadu_pd(a + 2 * t), vr, vi));
    for (; t < count; ++t) mul_one(a + 2 * t, wr, wi);
}

// Amplitudes [begin, end) each times w0 when bit k of its index is clear, w1 when set
// (the Rz kernel: both halves change, so a flat walk over the whole state).
VELTOR_WIDE_TARGET inline void diagonal_range_wide(double* d, unsigned long k, std::size_t begin,
                                            std::size_t end, const double (&w)[4]) {
    auto scalar = [&](std::size_t i) {
        const int s = ((i >> k) & 1) ? 2 : 0;
        mul_one(d + 2 * i, w[s], w[s + 1]);
    };
    std::size_t i = begin;
    for (; i < end && (i & 3) != 0; ++i) scalar(i);
    // For k < 2 the factor changes inside a block of four, in the same pattern in
    // every block (block starts are multiples of 4): lane j takes bit k of j.
    __m512d pattern_r = _mm512_setzero_pd(), pattern_i = _mm512_setzero_pd();
    if (k < 2) {
        double pr[8], pi[8];
        for (int j = 0; j < 4; ++j) {
            const int s = ((j >> k) & 1) ? 2 : 0;
            pr[2 * j] = pr[2 * j + 1] = w[s];
            pi[2 * j] = pi[2 * j + 1] = w[s + 1];
        }
        pattern_r = _mm512_loadu_pd(pr);
        pattern_i = _mm512_loadu_pd(pi);
    }
    for (; i + 4 <= end; i += 4) {
        __m512d vr = pattern_r, vi = pattern_i;
        if (k >= 2) {
            const int s = ((i >> k) & 1) ? 2 : 0;
            vr = _mm512_set1_pd(w[s]);
            vi = _mm512_set1_pd(w[s + 1]);
        }
        _mm512_storeu_pd(d + 2 * i, mul4(_mm512_loadu_pd(d + 2 * i), vr, vi));
    }
    for (; i < end; ++i) scalar(i);
}

// The bit-set amplitude of the groups [begin, end) times w (P, T, Td): only runs of
// four or more use vectors, shorter ones (k < 2) stay scalar.
VELTOR_WIDE_TARGET inline void phase_range_wide(double* d, unsigned long k, std::size_t begin,
                                         std::size_t end, double wr, double wi) {
    const std::size_t m = std::size_t(1) << k;
    for (std::size_t g = begin; g < end;) {
        const std::size_t run = std::min(end - g, m - (g & (m - 1)));
        mul_run_wide(d + 2 * insert_zero(g, k), run, wr, wi);
        g += run;
    }
}

}  // namespace walk
}  // namespace gates
