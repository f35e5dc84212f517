// Outcome keys: the binary digits of an outcome's index, qubit 0 (most significant) first,
// and the packing of a simulation's probability vector into a map keyed by them.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/memory_budget.h"
#include "engine/parallel.h"
#include "engine/state_vector.h"

// Key of one outcome index over `digits` digits. A non-empty position set keeps only the
// digit positions it lists (left to right); positions outside 0..digits-1 select nothing.
inline std::string convert_to_binary(unsigned long index, unsigned long digits,
                                     const std::set<int>& positions) {
    std::string key;
    for (unsigned long j = 0; j < digits; ++j) {
        if (!positions.empty() && positions.count(static_cast<int>(j)) == 0) continue;
        const unsigned long shift = digits - 1 - j;
        const bool set = shift < 64 && ((index >> shift) & 1UL) != 0;
        key.push_back(set ? '1' : '0');
    }
    return key;
}

// Outcomes whose probability is not above this (in absolute value) are left out.
constexpr double kNegligibleProbability = 1e-10;

// Probability map of a whole probability vector (power-of-two length): negligible
// outcomes dropped, outcomes sharing a key summed, and what the kept probabilities lack
// of 1 put on the greatest key so that the map adds up to 1.
//
// Only the threshold test runs on all threads. The additions into the running sum and
// into each entry stay on one thread in ascending index order, because floating-point
// addition is not associative and the map must come out bit for bit the same as one
// pass over the vector. Keys are written in ascending order, so entries are appended at
// the end of the map instead of being searched for.
inline std::map<std::string, double> pack_outcome_probabilities(const double* p, std::size_t n,
                                                                const std::set<int>& positions) {
    std::map<std::string, double> packed;
    if (n == 0) return packed;
    const unsigned long digits = static_cast<unsigned long>(std::log(static_cast<double>(n)) / 0.6931471805599453);

    // One bit per outcome; each thread writes whole 64-bit words, those whose first
    // outcome lies in its range.
    // This and the sums below are large blocks like the probabilities themselves.
    std::vector<std::uint64_t, veltor::state_allocator<std::uint64_t>> kept((n + 63) / 64);
    veltor::parallel_for(n, [&kept, p, n](std::size_t begin, std::size_t end) {
        for (std::size_t w = (begin + 63) / 64; w < (end + 63) / 64; ++w) {
            const std::size_t base = w * 64, count = n - base < 64 ? n - base : 64;
            std::uint64_t bits = 0;
            for (std::size_t b = 0; b < count; ++b)
                if (std::fabs(p[base + b]) > kNegligibleProbability) bits |= std::uint64_t(1) << b;
            kept[w] = bits;
        }
    });
    auto for_each_kept = [&kept](auto&& visit) {
        for (std::size_t w = 0; w < kept.size(); ++w)
            for (std::uint64_t bits = kept[w]; bits != 0; bits &= bits - 1)
                visit(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
    };

    // The digit positions that the keys keep, left to right.
    std::vector<unsigned long> shifts;
    for (unsigned long j = 0; j < digits; ++j)
        if (positions.empty() || positions.count(static_cast<int>(j)) != 0) shifts.push_back(digits - 1 - j);
    auto key_of = [](std::uint64_t code, std::size_t width) {
        std::string key(width, '0');
        for (std::size_t c = 0; c < width; ++c)
            if ((code >> (width - 1 - c)) & 1) key[c] = '1';
        return key;
    };

    // A length that is not a power of two (no simulation makes one) gives indexes
    // beyond the digits, whose keys repeat; they take the general path.
    const bool whole_digits = digits < 64 && n == (std::size_t(1) << digits);
    double sum = 0.0;
    if (whole_digits && shifts.size() == digits) {
        // One map entry per kept outcome: a tree node and, beyond 15 digits, a key on
        // the heap. Tens of millions of them outgrow the state itself.
        std::size_t entries = 0;
        for (std::uint64_t bits : kept) entries += static_cast<std::size_t>(__builtin_popcountll(bits));
        if (entries >= (std::size_t(1) << 16)) {
            const std::size_t per_entry = 80 + (digits > 15 ? (digits + 16) / 16 * 16 + 16 : 0);
            veltor::require_memory(veltor::saturating_mul(entries, per_entry),
                                   "the probability map of " + std::to_string(entries) + " outcomes");
        }
        // Every index has a key of its own: an entry is 0.0 + p, which is p.
        for_each_kept([&](std::size_t i) {
            packed.emplace_hint(packed.end(), key_of(i, digits), p[i]);
            sum += p[i];
        });
    } else if (whole_digits && shifts.size() <= 20) {
        // Shared keys: sum each key's probabilities in an array indexed by the kept
        // digits, in the order the map entries would receive them.
        std::vector<double, veltor::state_allocator<double>> totals(std::size_t(1) << shifts.size(), 0.0);
        std::vector<char, veltor::state_allocator<char>> seen(totals.size(), 0);
        for_each_kept([&](std::size_t i) {
            std::uint64_t code = 0;
            for (unsigned long shift : shifts) code = (code << 1) | ((i >> shift) & 1);
            totals[code] += p[i];
            seen[code] = 1;
            sum += p[i];
        });
        for (std::size_t code = 0; code < totals.size(); ++code)
            if (seen[code]) packed.emplace_hint(packed.end(), key_of(code, shifts.size()), totals[code]);
    } else {
        for_each_kept([&](std::size_t i) {
            packed[convert_to_binary(i, digits, positions)] += p[i];
            sum += p[i];
        });
    }
    const double residual = 1.0 - sum;
    if (std::fabs(residual) > kNegligibleProbability && !packed.empty()) packed.rbegin()->second += residual;
    return packed;
}

inline std::map<std::string, double> pack_outcome_probabilities(const std::vector<double>& probabilities,
                                                                const std::set<int>& positions) {
    return pack_outcome_probabilities(probabilities.data(), probabilities.size(), positions);
}
