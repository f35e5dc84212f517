// Shot apportionment and random readings of a Result.
#include "backends/result.h"

#include <climits>
#include <cmath>
#include <mutex>
#include <random>

namespace {

// Whole shots in a share, truncated toward zero; shares outside the int range (a
// probability far above 1 assigned from Python, or NaN) must not reach an undefined cast.
int64_t whole_shots(double share) {
    if (std::isnan(share)) return 0;
    if (share >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (share <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int32_t>(share);
}

// One generator for the whole process, seeded once from the random device. Readings may
// be asked for from any thread, so each draw holds the lock.
double draw_uniform() {
    static std::mutex guard;
    static std::mt19937_64 generator{static_cast<std::mt19937_64::result_type>(std::random_device{}())};
    uint64_t x;
    {
        std::lock_guard<std::mutex> lock(guard);
        x = generator();
    }
    double r = static_cast<double>(x) * 0x1p-64;
    if (r >= 1.0) r = std::nextafter(1.0, 0.0);
    return r;
}

}  // namespace

const std::map<std::string, int32_t>& Result::get_counts() {
    if (!counts.empty()) return counts;

    std::map<std::string, int32_t> apportioned;
    std::vector<const std::string*> candidates;
    int64_t total = 0;
    for (const auto& entry : probabilities) {
        const double share = static_cast<double>(shots) * entry.second;
        const int64_t whole = whole_shots(share);
        if (whole > 0) {
            apportioned[entry.first] = static_cast<int32_t>(whole);
            total += whole;
        }
        // Fractional part of at least one half (for non-negative shares).
        if (std::round(share) > share) candidates.push_back(&entry.first);
    }

    int64_t remaining = static_cast<int64_t>(shots) - total;
    for (const std::string* key : candidates) {
        if (remaining <= 0) break;
        apportioned[*key] += 1;
        --remaining;
    }
    // Round robin from the first key on every pass: whole passes first, then one more
    // shot each to the leading keys. Keys without a share take no part; without any
    // key the leftover shots cannot be placed and the apportionment is given up.
    if (remaining > 0) {
        if (apportioned.empty()) return counts;  // empty, like the apportionment
        const int64_t size = static_cast<int64_t>(apportioned.size());
        const int64_t passes = remaining / size;
        int64_t rest = remaining % size;
        for (auto& entry : apportioned) {
            entry.second += static_cast<int32_t>(passes + (rest > 0 ? 1 : 0));
            if (rest > 0) --rest;
        }
    }
    counts = std::move(apportioned);
    return counts;
}

std::string Result::get_random_reading() const {
    if (probabilities.empty()) return std::string();
    const double r = draw_uniform();
    double cumulative = 0.0;
    for (const auto& entry : probabilities) {
        cumulative += entry.second;
        if (r < cumulative) return entry.first;
    }
    return probabilities.rbegin()->first;
}

std::string Result::to_string(long v, unsigned long w) {
    std::string bits(w, '0');
    const unsigned long long value = static_cast<unsigned long long>(v);
    for (unsigned long k = 0; k < w && k < 64; ++k) {
        if ((value >> k) & 1ULL) bits[w - 1 - k] = '1';
    }
    return bits;
}
