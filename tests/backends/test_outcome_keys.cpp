// Outcome keys of single indexes and packing of whole probability vectors.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <random>

#include <omp.h>

#include "backends/outcome_keys.h"
#include "engine/parallel.h"

namespace {

using Map = std::map<std::string, double>;

void expect_map_near(const Map& actual, const Map& expected, double tolerance = 1e-15) {
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& entry : expected) {
        auto it = actual.find(entry.first);
        ASSERT_NE(it, actual.end()) << "missing key \"" << entry.first << "\"";
        EXPECT_NEAR(it->second, entry.second, tolerance) << "key \"" << entry.first << "\"";
    }
}

struct KeyCase {
    unsigned long index;
    unsigned long digits;
    std::set<int> positions;
    std::string key;
};

TEST(ConvertToBinary, KeysOfSingleIndexes) {
    const KeyCase cases[] = {
        {5, 3, {}, "101"},
        {5, 3, {0, 2}, "11"},
        {5, 3, {1}, "0"},
        {1, 4, {}, "0001"},
        {0, 0, {}, ""},
        {6, 3, {2, 1, 0}, "110"},
        {6, 3, {-1, 5}, ""},
        {6, 3, {-1, 0, 9}, "1"},
        // Bits above the digit count are not written.
        {13, 2, {}, "01"},
        {0x8000000000000000UL, 64, {0}, "1"},
        {1, 70, {69}, "1"},
        {1, 70, {0}, "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_to_binary(c.index, c.digits, c.positions), c.key)
            << "index " << c.index << " digits " << c.digits;
    }
}

struct PackCase {
    const char* name;
    std::vector<double> probabilities;
    std::set<int> positions;
    Map expected;
};

TEST(PackProbabilities, TableOfVectors) {
    const std::vector<double> bell{0.5, 0.0, 0.0, 0.5};
    const std::vector<double> uniform{0.25, 0.25, 0.25, 0.25};
    const PackCase cases[] = {
        {"bell, every qubit", bell, {}, {{"00", 0.5}, {"11", 0.5}}},
        {"bell, qubit 0", bell, {0}, {{"0", 0.5}, {"1", 0.5}}},
        {"bell, qubit 1", bell, {1}, {{"0", 0.5}, {"1", 0.5}}},
        {"uniform, qubit 0 merges 0+1 and 2+3", uniform, {0}, {{"0", 0.5}, {"1", 0.5}}},
        {"uniform, qubit 1 merges 0+2 and 1+3", uniform, {1}, {{"0", 0.5}, {"1", 0.5}}},
        {"uniform, outside position ignored", uniform, {0, 1, 7}, {{"00", 0.25}, {"01", 0.25}, {"10", 0.25}, {"11", 0.25}}},
        {"uniform, only outside position", uniform, {7}, {{"", 1.0}}},
        {"single outcome", {1.0}, {}, {{"", 1.0}}},
        {"qubit 0 first", {0.0, 1.0, 0.0, 0.0}, {}, {{"01", 1.0}}},
        {"three qubits", {0, 0, 0, 0, 0, 0.5, 0.5, 0}, {}, {{"101", 0.5}, {"110", 0.5}}},
        {"empty vector", {}, {}, {}},
        {"nothing above threshold", {1e-10, 0.0, -1e-10, 0.0}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_map_near(pack_outcome_probabilities(c.probabilities, c.positions), c.expected);
    }
}

TEST(PackProbabilities, ThresholdIsStrictAndOnAbsoluteValue) {
    // 1e-10 is left out, 1.1e-10 and -2e-10 are kept; the residual lands on the greatest key
    // (-2e-10 + 1 - (0.5 + 1.1e-10 - 2e-10)).
    const Map packed = pack_outcome_probabilities({0.5, 1e-10, 1.1e-10, -2e-10}, {});
    ASSERT_EQ(packed.size(), 3u);
    EXPECT_EQ(packed.count("01"), 0u);
    EXPECT_DOUBLE_EQ(packed.at("00"), 0.5);
    EXPECT_DOUBLE_EQ(packed.at("10"), 1.1e-10);
    EXPECT_NEAR(packed.at("11"), 0.5 - 1.1e-10, 1e-15);
}

TEST(PackProbabilities, ResidualGoesToGreatestKeyOnlyAboveThreshold) {
    const Map short_by_1e7 = pack_outcome_probabilities({0.6, 0.3999999}, {});
    EXPECT_DOUBLE_EQ(short_by_1e7.at("0"), 0.6);
    EXPECT_NEAR(short_by_1e7.at("1"), 0.4, 1e-15);

    const Map short_by_1e11 = pack_outcome_probabilities({0.6, 0.39999999999}, {});
    EXPECT_DOUBLE_EQ(short_by_1e11.at("1"), 0.39999999999);

    // The greatest key in map order, not the last one inserted: with positions {1} the
    // last index (3) has key "1" but so does index 1, and "1" > "0" anyway; use an excess
    // over 1 that must go to "1" although index 2 (key "0") comes later than index 1.
    const Map over = pack_outcome_probabilities({0.0, 0.5, 0.6, 0.0}, {1});
    EXPECT_DOUBLE_EQ(over.at("0"), 0.6);
    EXPECT_NEAR(over.at("1"), 0.4, 1e-15);
}

// One pass over the vector, adding into the map entries and the sum in index order:
// the packing must give exactly these bits however it is split among threads.
Map one_pass(const std::vector<double>& probabilities, const std::set<int>& positions) {
    Map packed;
    const std::size_t n = probabilities.size();
    if (n == 0) return packed;
    const unsigned long digits = static_cast<unsigned long>(std::log(static_cast<double>(n)) / 0.6931471805599453);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(probabilities[i]) > kNegligibleProbability) {
            packed[convert_to_binary(i, digits, positions)] += probabilities[i];
            sum += probabilities[i];
        }
    }
    const double residual = 1.0 - sum;
    if (std::fabs(residual) > kNegligibleProbability && !packed.empty()) packed.rbegin()->second += residual;
    return packed;
}

TEST(PackProbabilities, ParallelScanGivesTheBitsOfOnePass) {
    const std::size_t savedThreshold = veltor::parallel_threshold();
    const int savedThreads = omp_get_max_threads();
    omp_set_num_threads(4);
    veltor::set_parallel_threshold(100);  // several threads, ranges not aligned to 64

    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::set<int> all12 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<std::set<int>> position_sets = {
        {}, {0}, {11}, {1, 3}, {0, 11, 5}, all12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        {7, 100}, {-1}, {40}, {2, 4, 6, 8, 10, 1, 3, 5, 9, 11, 0, 7}};
    for (std::size_t qubits : {0u, 1u, 6u, 12u}) {
        const std::size_t n = std::size_t(1) << qubits;
        // Random weights with negligible, negative and threshold values mixed in, and
        // zero runs that leave whole 64-bit words empty.
        std::vector<double> p(n);
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double u = uniform(rng);
            p[i] = u < 0.2 ? 0.0 : u < 0.25 ? 1e-10 : u < 0.3 ? -3e-10 : u < 0.35 ? 5e-11 : u;
            if ((i / 64) % 5 == 3) p[i] = 0.0;
            total += p[i];
        }
        for (double& v : p) v /= total;
        for (const std::set<int>& positions : position_sets) {
            const Map expected = one_pass(p, positions);
            const Map packed = pack_outcome_probabilities(p, positions);
            ASSERT_EQ(packed.size(), expected.size()) << qubits << " qubits";
            for (auto a = packed.begin(), b = expected.begin(); a != packed.end(); ++a, ++b) {
                EXPECT_EQ(a->first, b->first);
                // Exact: the same additions in the same order.
                EXPECT_EQ(a->second, b->second) << qubits << " qubits, key " << a->first;
            }
        }
    }
    veltor::set_parallel_threshold(savedThreshold);
    omp_set_num_threads(savedThreads);
}

}  // namespace
