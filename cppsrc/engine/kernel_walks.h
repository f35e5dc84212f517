// How the kernels walk a state vector: the amplitude groups of one, two or three
// bit positions, split over threads, in baseline and AVX-512 forms.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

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
#if defined(__clang__)
#define VELTOR_WIDE_TARGET \
    __attribute__((target("avx512f,avx512dq,avx512vl"), min_vector_width(512)))
#else
#define VELTOR_WIDE_TARGET \
    __attribute__((target("avx512f,avx512dq,avx512vl,prefer-vector-width=512")))
#endif
#define VELTOR_INLINE __attribute__((always_inline)) inline

// A group range [begin, end) is walked in runs of consecutive groups that lie at
// consecutive amplitudes (groups with the same bits above k). For small 2^k <= 8
// the runs are short and would cost more in loop set-up than in work, so the whole
// blocks [first, last) in the middle (first and last multiples of 2^k: group g of
// a block starts at amplitude 2g) go through loops of a length known at compile
// time; only [begin, first) and [last, end) are walked as runs.
struct block_split {
    std::size_t first, last;
};

inline block_split split_blocks(unsigned long k, std::size_t begin, std::size_t end) {
    const std::size_t m = std::size_t(1) << k;
    if (m > 8) return {end, end};
    const std::size_t first = std::min(end, (begin + m - 1) & ~(m - 1));
    return {first, std::max(first, end & ~(m - 1))};
}

// Runs of 2^k amplitudes with gaps of the same length between them defeat the
// hardware prefetcher for middle k (a few hundred bytes to a few KiB), which then
// costs up to twice the time of a plain pass. The walks ask for the lines of the
// runs one block pair (or more, at least 8 KiB) ahead; for long runs (k >= 11) the
// hardware follows by itself. Returns the distance in doubles, 0 for none.
inline std::size_t prefetch_distance(unsigned long k) {
    if (k < 2 || k >= 11) return 0;
    const std::size_t block = std::size_t(4) << k;  // doubles in one lo+hi block
    return block >= 1024 ? block : 1024;
}

// Asks for the cache lines of the `count` amplitudes `ahead` doubles after p. The
// address may lie past the end of the state (a prefetch never faults), so it is
// formed as an integer, not as a pointer beyond the array.
inline void prefetch_run(const double* p, std::size_t ahead, std::size_t count) {
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(p) + ahead * sizeof(double);
    for (std::size_t off = 0; off < 16 * count; off += 64)  // one cache line at a time
        __builtin_prefetch(reinterpret_cast<const void*>(base + off), 1);
}

inline void prefetch_run(const double* p0, const double* p1, std::size_t ahead, std::size_t count) {
    prefetch_run(p0, ahead, count);
    prefetch_run(p1, ahead, count);
}

// Where a walk changes only every other cache line (one half of each 128-byte
// pair), asking for the untouched neighbour as well turns the reads into one
// sequential stream, which memory serves faster than half of it. Asks for the
// neighbour (address ^ 64) of the line `ahead` doubles after p.
VELTOR_INLINE void prefetch_neighbour(const double* p, std::size_t ahead) {
    const std::uintptr_t line = reinterpret_cast<std::uintptr_t>(p) + ahead * sizeof(double);
    __builtin_prefetch(reinterpret_cast<const void*>(line ^ 64), 0);
}

// op(a0, a1) on the pairs (lo, hi = lo + 2^k) of the groups [from, to), run by run.
template <class Op>
VELTOR_INLINE void pair_runs(double* d, unsigned long k, std::size_t from, std::size_t to, Op& op) {
    const std::size_t m = std::size_t(1) << k;
    const std::size_t ahead = prefetch_distance(k);
    for (std::size_t g = from; g < to;) {
        const std::size_t count = std::min(to - g, m - (g & (m - 1)));
        double* p0 = d + 2 * insert_zero(g, k);
        double* p1 = p0 + 2 * m;
        if (ahead != 0) prefetch_run(p0, p1, ahead, count);
        for (std::size_t t = 0; t < count; ++t) op(p0 + 2 * t, p1 + 2 * t);
        g += count;
    }
}

// The same on whole blocks of M = 2^k groups: block g is amplitudes 2g .. 2g + 2M - 1.
template <std::size_t M, class Op>
VELTOR_INLINE void pair_blocks(double* d, std::size_t from, std::size_t to, Op& op) {
    for (std::size_t g = from; g < to; g += M)
        for (std::size_t t = 0; t < M; ++t) op(d + 4 * g + 2 * t, d + 4 * g + 2 * (M + t));
}

// op(a0, a1) on the pairs (lo, hi = lo + 2^k) of groups [begin, end); a0 and a1
// point at (re, im).
template <class Op>
VELTOR_INLINE void pair_range(double* d, unsigned long k, std::size_t begin, std::size_t end, Op op) {
    const block_split split = split_blocks(k, begin, end);
    pair_runs(d, k, begin, split.first, op);
    switch (k) {
        case 0: pair_blocks<1>(d, split.first, split.last, op); break;
        case 1: pair_blocks<2>(d, split.first, split.last, op); break;
        case 2: pair_blocks<4>(d, split.first, split.last, op); break;
        case 3: pair_blocks<8>(d, split.first, split.last, op); break;
        default: break;  // no blocks
    }
    pair_runs(d, k, split.last, end, op);
}

// op(a) on the amplitude of the groups [from, to) that d points into (d already
// moved to the half that changes), run by run and block by block.
template <class Op>
VELTOR_INLINE void half_runs(double* d, unsigned long k, std::size_t from, std::size_t to, Op& op) {
    const std::size_t m = std::size_t(1) << k;
    const std::size_t ahead = prefetch_distance(k);
    for (std::size_t g = from; g < to;) {
        const std::size_t count = std::min(to - g, m - (g & (m - 1)));
        double* p = d + 2 * insert_zero(g, k);
        if (ahead != 0) prefetch_run(p, ahead, count);
        for (std::size_t t = 0; t < count; ++t) op(p + 2 * t);
        g += count;
    }
}

// The prefetches go in a loop of their own, batch by batch: with them inside the
// op loop, GCC (-O3) leaves the op loop scalar.
template <std::size_t M, class Op>
VELTOR_INLINE void half_blocks(double* d, std::size_t from, std::size_t to, Op& op) {
    constexpr std::size_t batch = 32 * M;  // 32 blocks: 4 KiB of lines at M = 4
    for (std::size_t b = from; b < to; b += batch) {
        const std::size_t stop = std::min(to, b + batch);
        for (std::size_t g = b; M >= 4 && g < stop; g += M) {
            prefetch_run(d + 4 * g, 1024, M);  // the same lines 8 KiB ahead
            if (M == 4) prefetch_neighbour(d + 4 * g, 1024);
        }
        for (std::size_t g = b; g < stop; g += M)
            for (std::size_t t = 0; t < M; ++t) op(d + 4 * g + 2 * t);
    }
}

// op(a) on the one amplitude of every pair at lo + offset (offset 0: bit k clear,
// offset 2^k: bit k set) for groups [begin, end), d already moved by the offset;
// the other half is not touched.
template <class Op>
VELTOR_INLINE void half_range(double* d, unsigned long k, std::size_t begin, std::size_t end, Op op) {
    const block_split split = split_blocks(k, begin, end);
    half_runs(d, k, begin, split.first, op);
    switch (k) {
        case 0: half_blocks<1>(d, split.first, split.last, op); break;
        case 1: half_blocks<2>(d, split.first, split.last, op); break;
        case 2: half_blocks<4>(d, split.first, split.last, op); break;
        case 3: half_blocks<8>(d, split.first, split.last, op); break;
        default: break;
    }
    half_runs(d, k, split.last, end, op);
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
// The two walks over a whole state, split over threads.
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
VELTOR_WIDE_TARGET inline void phase_runs_wide(double* d, unsigned long k, std::size_t from,
                                               std::size_t to, double wr, double wi) {
    const std::size_t m = std::size_t(1) << k;
    const std::size_t ahead = prefetch_distance(k);
    for (std::size_t g = from; g < to;) {
        const std::size_t count = std::min(to - g, m - (g & (m - 1)));
        double* p = d + 2 * insert_zero(g, k);
        if (ahead != 0) prefetch_run(p, ahead, count);
        mul_run_wide(p, count, wr, wi);
        g += count;
    }
}

VELTOR_WIDE_TARGET inline void phase_range_wide(double* d, unsigned long k, std::size_t begin,
                                                std::size_t end, double wr, double wi) {
    const std::size_t m = std::size_t(1) << k;
    const block_split split = split_blocks(k, begin, end);
    phase_runs_wide(d, k, begin, split.first, wr, wi);
    // Whole blocks (k is 2 or 3 here): m amplitudes, whole vectors of four.
    const __m512d vr = _mm512_set1_pd(wr), vi = _mm512_set1_pd(wi);
    for (std::size_t g = split.first; g < split.last; g += m) {
        prefetch_run(d + 4 * g, 1024, m);  // the same lines 8 KiB ahead
        if (m == 4) prefetch_neighbour(d + 4 * g, 1024);
        for (std::size_t t = 0; t < m; t += 4)
            _mm512_storeu_pd(d + 4 * g + 2 * t, mul4(_mm512_loadu_pd(d + 4 * g + 2 * t), vr, vi));
    }
    phase_runs_wide(d, k, split.last, end, wr, wi);
}

// (a0, a1) <- (a0 w00 + a1 w01, a0 w10 + a1 w11) with the complex products written
// out; w = {w00r, w00i, w01r, w01i, w10r, w10i, w11r, w11i}.
inline void rotate_pair(double* a0, double* a1, const double* w) {
    const double r0 = a0[0], i0 = a0[1], r1 = a1[0], i1 = a1[1];
    a0[0] = (r0 * w[0] - i0 * w[1]) + (r1 * w[2] - i1 * w[3]);
    a0[1] = (r0 * w[1] + i0 * w[0]) + (r1 * w[3] + i1 * w[2]);
    a1[0] = (r0 * w[4] - i0 * w[5]) + (r1 * w[6] - i1 * w[7]);
    a1[1] = (r0 * w[5] + i0 * w[4]) + (r1 * w[7] + i1 * w[6]);
}

// rotate_pair out of line, for the same reason as mul_one.
inline __attribute__((noinline)) void rotate_pair_one(double* a0, double* a1, const double* w) {
    rotate_pair(a0, a1, w);
}

// rotate_pair on the pairs of groups [begin, end), four pairs at a time within each
// run (k >= 2 gives runs of four or more; shorter tails stay scalar).
VELTOR_WIDE_TARGET inline void rotation_range_wide(double* d, unsigned long k, std::size_t begin,
                                                   std::size_t end, const double* w) {
    const __m512d w00r = _mm512_set1_pd(w[0]), w00i = _mm512_set1_pd(w[1]);
    const __m512d w01r = _mm512_set1_pd(w[2]), w01i = _mm512_set1_pd(w[3]);
    const __m512d w10r = _mm512_set1_pd(w[4]), w10i = _mm512_set1_pd(w[5]);
    const __m512d w11r = _mm512_set1_pd(w[6]), w11i = _mm512_set1_pd(w[7]);
    const std::size_t m = std::size_t(1) << k;
    const std::size_t ahead = prefetch_distance(k);
    for (std::size_t g = begin; g < end;) {
        const std::size_t run = std::min(end - g, m - (g & (m - 1)));
        double* p0 = d + 2 * insert_zero(g, k);
        double* p1 = p0 + 2 * m;
        if (ahead != 0) prefetch_run(p0, p1, ahead, run);
        std::size_t t = 0;
        for (; t + 4 <= run; t += 4) {
            const __m512d x = _mm512_loadu_pd(p0 + 2 * t), y = _mm512_loadu_pd(p1 + 2 * t);
            _mm512_storeu_pd(p0 + 2 * t, _mm512_add_pd(mul4(x, w00r, w00i), mul4(y, w01r, w01i)));
            _mm512_storeu_pd(p1 + 2 * t, _mm512_add_pd(mul4(x, w10r, w10i), mul4(y, w11r, w11i)));
        }
        for (; t < run; ++t) rotate_pair_one(p0 + 2 * t, p1 + 2 * t, w);
        g += run;
    }
}

// --- controlled gates (CNOT, YCON, ZCON, CCX) -----------------------------------
//
// One vector of eight doubles holds four amplitudes: bits 0 and 1 of the index are
// its lanes, the bits above are the vector index (v = index >> 2), and with the
// state 64-byte aligned a vector is one cache line. A gate position p >= 2 is bit
// p - 2 of the vector index; a position below 2 selects lanes inside each vector.
// The walk visits the vectors whose high operand bits are clear (the group bases)
// and moves amplitudes between the vectors at base + x and base + y (the high
// parts of j1 and j2) or, for a target on bit 0 or 1, inside the vector at base + x.
// Positions on bits 0 and 1 thus cost a lane mask or a permutation instead of one
// pair per step. Only the lanes where every control is set are stored (masked
// stores); the rest of the line is read and written back by the cache either way.
// Without AVX-512 the same walk handles the four lanes one amplitude at a time.
enum class controlled_op {
    exchange,          // CNOT, CCX: j1 <-> j2
    exchange_negated,  // YCON: j1 <- -j2, j2 <- j1
    negate,            // ZCON: j2 <- -j2
};

struct controlled_plan {
    unsigned long high[3];  // the positions >= 2 as vector-index bits, ascending
    int high_count;
    std::size_t holes;     // those bits as a mask
    std::size_t x, y;      // vector offsets of the j1 and j2 vectors
    std::uint8_t lanes;    // double lanes (two per amplitude) that change
    std::uint8_t negated;  // lanes of j1 amplitudes, for a target inside the vector
    long long permute[8];  // for a target inside the vector: the double that each
                           // lane takes (its amplitude's partner across the target)
    bool lane_target;      // the target is bit 0 or 1
    bool pair_lines;       // every other line changes: position 2 is an operand and
                           // not the target between two touched lines
};

// j1 and j2 as the kernels define them; for ZCON both are the all-set offset.
// Positions need not be sorted.
inline controlled_plan plan_controlled(const unsigned long* positions, int count,
                                       unsigned long target, std::size_t j1, std::size_t j2) {
    controlled_plan plan{};
    for (int i = 0; i < count; ++i)
        if (positions[i] >= 2) plan.high[plan.high_count++] = positions[i] - 2;
    std::sort(plan.high, plan.high + plan.high_count);
    for (int i = 0; i < plan.high_count; ++i) plan.holes |= std::size_t(1) << plan.high[i];
    plan.x = j1 >> 2;
    plan.y = j2 >> 2;
    plan.lane_target = target < 2 && j1 != j2;
    plan.pair_lines = plan.high_count > 0 && plan.high[0] == 0 && (plan.x ^ plan.y) != 1;
    // The lane bits that must be set are j1's: the controls' (the target's bit is
    // clear in j1), or for ZCON (j1 = j2) both positions'.
    const std::size_t need = j1 & 3;
    for (std::size_t a = 0; a < 4; ++a) {
        const bool changes = (a & need) == need;
        const std::size_t partner = plan.lane_target ? a ^ (std::size_t(1) << target) : a;
        if (changes) plan.lanes |= std::uint8_t(3u << (2 * a));
        if (changes && plan.lane_target && ((a >> target) & 1) == 0)
            plan.negated |= std::uint8_t(3u << (2 * a));
        plan.permute[2 * a] = static_cast<long long>(2 * partner);
        plan.permute[2 * a + 1] = static_cast<long long>(2 * partner + 1);
    }
    return plan;
}

// The vector index of group g: a zero inserted at every high position.
inline std::size_t controlled_base(const controlled_plan& plan, std::size_t g) {
    for (int i = 0; i < plan.high_count; ++i) g = insert_zero(g, plan.high[i]);
    return g;
}

// The next group base after v: carrying through the operand bits skips them.
inline std::size_t controlled_next(std::size_t v, std::size_t holes) {
    return ((v | holes) + 1) & ~holes;
}

// One group in AVX-512: x and y point at its j1 and j2 vectors (the same vector for
// a target inside it, and for ZCON).
template <controlled_op Op, bool LaneTarget>
struct controlled_group_wide {
    __mmask8 lanes, negated;
    __m512i permute;

    VELTOR_WIDE_TARGET explicit controlled_group_wide(const controlled_plan& plan)
        : lanes(plan.lanes), negated(plan.negated), permute(_mm512_loadu_si512(plan.permute)) {}

    VELTOR_WIDE_TARGET void operator()(double* x, double* y) const {
        const __m512d sign = _mm512_set1_pd(-0.0);  // xor with it negates, as unary minus does
        if constexpr (Op == controlled_op::negate) {
            _mm512_mask_storeu_pd(y, lanes, _mm512_xor_pd(_mm512_loadu_pd(y), sign));
        } else if constexpr (LaneTarget) {
            const __m512d a = _mm512_loadu_pd(x);
            __m512d moved = _mm512_mask_permutexvar_pd(a, lanes, permute, a);
            if constexpr (Op == controlled_op::exchange_negated)
                moved = _mm512_mask_xor_pd(moved, negated, moved, sign);
            _mm512_mask_storeu_pd(x, lanes, moved);
        } else {
            const __m512d a = _mm512_loadu_pd(x), b = _mm512_loadu_pd(y);
            if constexpr (Op == controlled_op::exchange_negated)
                _mm512_mask_storeu_pd(x, lanes, _mm512_xor_pd(b, sign));
            else
                _mm512_mask_storeu_pd(x, lanes, b);
            _mm512_mask_storeu_pd(y, lanes, a);
        }
    }
};

// The same in baseline code, amplitude by amplitude over the four lanes.
template <controlled_op Op, bool LaneTarget>
struct controlled_group_base {
    const controlled_plan& plan;

    explicit controlled_group_base(const controlled_plan& p) : plan(p) {}

    static bool set(std::uint8_t mask, int a) { return ((mask >> (2 * a)) & 1) != 0; }

    VELTOR_INLINE void operator()(double* x, double* y) const {
        if constexpr (Op == controlled_op::negate) {
            for (int a = 0; a < 4; ++a)
                if (set(plan.lanes, a)) {
                    y[2 * a] = -y[2 * a];
                    y[2 * a + 1] = -y[2 * a + 1];
                }
        } else if constexpr (LaneTarget) {
            double old[8];
            for (int i = 0; i < 8; ++i) old[i] = x[i];
            for (int a = 0; a < 4; ++a)
                if (set(plan.lanes, a)) {
                    const long long p = plan.permute[2 * a];
                    const bool negative = Op == controlled_op::exchange_negated && set(plan.negated, a);
                    x[2 * a] = negative ? -old[p] : old[p];
                    x[2 * a + 1] = negative ? -old[p + 1] : old[p + 1];
                }
        } else {
            for (int a = 0; a < 4; ++a)
                if (set(plan.lanes, a)) {
                    const double r = x[2 * a], i = x[2 * a + 1];
                    if constexpr (Op == controlled_op::exchange_negated) {
                        x[2 * a] = -y[2 * a];
                        x[2 * a + 1] = -y[2 * a + 1];
                    } else {
                        x[2 * a] = y[2 * a];
                        x[2 * a + 1] = y[2 * a + 1];
                    }
                    y[2 * a] = r;
                    y[2 * a + 1] = i;
                }
        }
    }
};

// The groups [begin, end) in runs of consecutive vectors (a run ends where the
// lowest high operand bit would flip). Runs of a few hundred bytes to a few KiB
// with gaps between them defeat the hardware prefetcher as in the pair walks, so
// a second cursor, `ahead` groups further on (a whole number of runs, or 0 for
// none), asks for the lines that will be needed.
template <class Group, bool TwoVectors>
VELTOR_INLINE void controlled_range(double* d, const controlled_plan& plan, std::size_t ahead,
                                    std::size_t begin, std::size_t end) {
    const Group group(plan);
    const std::size_t holes = plan.holes;
    const bool pair_lines = plan.pair_lines;
    // Without high positions the whole range is one run (2^62 exceeds any count).
    const std::size_t run = std::size_t(1) << (plan.high_count == 0 ? 62 : plan.high[0]);
    double* const dx = d + 8 * plan.x;
    double* const dy = d + 8 * plan.y;
    // v: vector index of the current group's base; w: the same `ahead` groups on.
    std::size_t v = controlled_base(plan, begin);
    std::size_t w = ahead != 0 ? controlled_base(plan, begin + ahead) : 0;
    // The lines ahead may lie past the end of the state (a prefetch never faults),
    // so their addresses are formed as integers: the j2 vector always (the one
    // vector that ZCON and a target inside the vector change; x = y for ZCON), the
    // j1 vector when it is another one.
    const std::uintptr_t px = reinterpret_cast<std::uintptr_t>(dx);
    const std::uintptr_t py = reinterpret_cast<std::uintptr_t>(dy);
    for (std::size_t g = begin; g < end;) {
        const std::size_t count = std::min(end - g, run - (g & (run - 1)));
        for (std::size_t t = 0; t < count; ++t) {
            if (ahead != 0) {
                const std::uintptr_t line = 64 * (w + t);
                __builtin_prefetch(reinterpret_cast<const void*>(py + line), 1);
                if (TwoVectors) __builtin_prefetch(reinterpret_cast<const void*>(px + line), 1);
                if (pair_lines) {
                    prefetch_neighbour(dy, 8 * (w + t));
                    if (TwoVectors) prefetch_neighbour(dx, 8 * (w + t));
                }
            }
            group(dx + 8 * (v + t), dy + 8 * (v + t));
        }
        g += count;
        v = controlled_next(v + count - 1, holes);
        if (ahead != 0) w = controlled_next(w + count - 1, holes);
    }
}

// flatten: the group's AVX-512 code cannot be inlined into the generic walk, only
// into this function once the walk is.
template <controlled_op Op, bool LaneTarget>
VELTOR_WIDE_TARGET __attribute__((flatten)) void controlled_range_wide(double* d, const controlled_plan& plan,
                                              std::size_t ahead, std::size_t begin,
                                              std::size_t end) {
    constexpr bool two = Op != controlled_op::negate && !LaneTarget;
    controlled_range<controlled_group_wide<Op, LaneTarget>, two>(d, plan, ahead, begin, end);
}

template <controlled_op Op, bool LaneTarget>
void controlled_range_base(double* d, const controlled_plan& plan, std::size_t ahead,
                           std::size_t begin, std::size_t end) {
    constexpr bool two = Op != controlled_op::negate && !LaneTarget;
    controlled_range<controlled_group_base<Op, LaneTarget>, two>(d, plan, ahead, begin, end);
}

}  // namespace walk
}  // namespace gates
