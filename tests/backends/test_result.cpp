// Apportionment of shots among outcome keys, random readings and bit strings of Result.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/result.h"

namespace {

using Counts = std::map<std::string, int32_t>;

// Fills only the probabilities and shot count and leaves every other field of Result at its
// default, so the first get_counts call has to compute the apportionment itself.
Result make_result(std::map<std::string, double> probabilities, int32_t shots) {
    Result r;
    r.probabilities = std::move(probabilities);
    r.shots = shots;
    return r;
}

// One row per case: the name is shown by SCOPED_TRACE on failure, and expected is the exact map
// get_counts must return, with keys that get no shot absent rather than zero.
struct CountsCase {
    const char* name;
    std::map<std::string, double> probabilities;
    int32_t shots;
    Counts expected;
};

// The rows pin where leftover shots go. For example, four quarters of 10 shots give integer parts
// of 2 each (2.5 rounded down), which makes 8; the 2 shots left go to "00" and "01", the first
// keys in map order. Zero or negative shots, an empty map and a shot that cannot be placed all
// give an empty map.
TEST(ResultCounts, Apportionment) {
    const double third = 1.0 / 3.0;
    const CountsCase cases[] = {
        {"remaining shots go to the first candidates", {{"00", 0.25}, {"01", 0.25}, {"10", 0.25}, {"11", 0.25}}, 10,
         {{"00", 3}, {"01", 3}, {"10", 2}, {"11", 2}}},
        {"one remaining shot over two halves", {{"0", 0.5}, {"1", 0.5}}, 7, {{"0", 4}, {"1", 3}}},
        {"round robin without candidates", {{"00", third}, {"01", third}, {"10", third}}, 10,
         {{"00", 4}, {"01", 3}, {"10", 3}}},
        {"exact split", {{"0", 0.5}, {"1", 0.5}}, 1024, {{"0", 512}, {"1", 512}}},
        {"integer parts above the shots stand", {{"0", 0.75}, {"1", 0.75}}, 10, {{"0", 7}, {"1", 7}}},
        {"share of 0.6 enters with 1 when a shot remains", {{"0", 0.94}, {"1", 0.06}}, 10, {{"0", 9}, {"1", 1}}},
        {"share of 0.6 left out when the shots run out first", {{"00", 0.55}, {"01", 0.39}, {"10", 0.06}}, 10,
         {{"00", 6}, {"01", 4}}},
        {"every pass of the round robin starts at the first key", {{"0", 0.2}, {"1", 0.3}}, 101,
         {{"0", 46}, {"1", 55}}},
        // a: 0 + candidate 1 + round robin 2; b: 2 + candidate 1 + 1; c: 2 + 1.
        {"round robin after candidates restarts at the first key", {{"a", 0.05}, {"b", 0.25}, {"c", 0.2}}, 10,
         {{"a", 3}, {"b", 4}, {"c", 3}}},
        {"zero shots", {{"0", 0.5}, {"1", 0.5}}, 0, {}},
        {"negative shots", {{"0", 0.5}, {"1", 0.5}}, -5, {}},
        {"one shot over four quarters cannot be placed", {{"00", 0.25}, {"01", 0.25}, {"10", 0.25}, {"11", 0.25}}, 1,
         {}},
        {"no probabilities", {}, 1024, {}},
        // Values no backend makes but Python may assign: no undefined conversion.
        {"NaN and huge probabilities", {{"0", std::nan("")}, {"1", 1e300}}, 10, {{"1", INT_MAX}}},
        {"largest shot count", {{"0", 0.5}, {"1", 0.5}}, INT_MAX, {{"0", 1073741824}, {"1", 1073741823}}},
    };
    // A fresh Result per case, so that no apportionment cached by an earlier row can answer for
    // this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = make_result(c.probabilities, c.shots);
        EXPECT_EQ(r.get_counts(), c.expected);
    }
}

// The six weights add up to exactly 1.0 (0.1 + 0.05 + 0.3 + 0.15 + 0.125 + 0.275), so every shot
// count must be met exactly, whatever the rounding.
TEST(ResultCounts, CountsAddUpToShotsWhenProbabilitiesAddUpToOne) {
    const std::vector<double> weights{0.1, 0.05, 0.3, 0.15, 0.125, 0.275};
    for (int32_t shots : {3, 17, 100, 999, 1024, 12345}) {
        std::map<std::string, double> probabilities;
        // Three-bit keys from the index, for example 5 becomes "101", giving "000" through "101".
        for (std::size_t i = 0; i < weights.size(); ++i) probabilities[Result::to_string(static_cast<long>(i), 3)] = weights[i];
        Result r = make_result(probabilities, shots);
        // Summed in 64 bits, so the check itself cannot overflow.
        int64_t sum = 0;
        for (const auto& entry : r.get_counts()) sum += entry.second;
        EXPECT_EQ(sum, shots) << "shots " << shots;
    }
}

// After the first non-empty result, neither new probabilities nor a new shot count change what
// get_counts returns, and the public counts field holds that same map.
TEST(ResultCounts, FirstNonEmptyApportionmentIsCached) {
    Result r = make_result({{"0", 0.5}, {"1", 0.5}}, 10);
    const Counts first = r.get_counts();
    r.probabilities = {{"0", 1.0}};
    r.shots = 99;
    EXPECT_EQ(r.get_counts(), first);
    EXPECT_EQ(r.counts, first);
}

// An empty result is recomputed on the next call, so raising the shots from 0 to 4 splits the two
// halves as 2 and 2.
TEST(ResultCounts, EmptyApportionmentIsNotCached) {
    Result r = make_result({{"0", 0.5}, {"1", 0.5}}, 0);
    EXPECT_TRUE(r.get_counts().empty());
    r.shots = 4;
    EXPECT_EQ(r.get_counts(), (Counts{{"0", 2}, {"1", 2}}));
}

// A default Result has no probabilities and so gets empty counts, which are not cached; once a
// certain outcome is assigned, it receives all 1024 shots of the default shot count.
TEST(ResultCounts, DefaultResultApportionsTheDefaultShots) {
    Result r;
    EXPECT_TRUE(r.get_counts().empty());
    r.probabilities = {{"1", 1.0}};
    EXPECT_EQ(r.get_counts(), (Counts{{"1", 1024}}));
}

TEST(ResultReading, EmptyProbabilitiesGiveEmptyKey) {
    Result r;
    EXPECT_EQ(r.get_random_reading(), "");
}

// Each map puts all weight on one key, or on none, and 200 draws per map must all return that key.
TEST(ResultReading, CertainOutcomesAlwaysDrawn) {
    struct Case {
        std::map<std::string, double> probabilities;
        std::string key;
    };
    const Case cases[] = {
        {{{"0", 1.0}}, "0"},
        {{{"a", 0.0}, {"b", 1.0}}, "b"},
        {{{"a", 1.0}, {"b", 0.0}}, "a"},
        // The walk falls through to the last key when the sum stays below the draw.
        {{{"x", 0.0}, {"y", 0.0}}, "y"},
    };
    for (const auto& c : cases) {
        Result r = make_result(c.probabilities, 1);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(r.get_random_reading(), c.key);
    }
}

TEST(ResultReading, ShortfallFallsThroughToLastKey) {
    // 0 below 0.3, 1 otherwise (the fall-through): about 70% ones.
    Result r = make_result({{"0", 0.3}, {"1", 0.3}}, 1);
    int ones = 0;
    const int draws = 4000;
    for (int i = 0; i < draws; ++i) {
        const std::string key = r.get_random_reading();
        ASSERT_TRUE(key == "0" || key == "1") << key;
        ones += key == "1";
    }
    // With an expected 2800 ones in 4000 draws, the bounds 2400 and 3200 leave wide room for
    // chance.
    EXPECT_GT(ones, draws * 6 / 10);
    EXPECT_LT(ones, draws * 8 / 10);
}

TEST(ResultReading, ReadingsDifferBetweenResultsOfOneProcess) {
    // One shared generator: two Results with equal probabilities do not repeat each other.
    Result a = make_result({{"0", 0.5}, {"1", 0.5}}, 1);
    Result b = a;
    std::string sa, sb;
    // With independent fair draws, two equal strings of 64 keys have a chance of 2^-64.
    for (int i = 0; i < 64; ++i) {
        sa += a.get_random_reading();
        sb += b.get_random_reading();
    }
    EXPECT_NE(sa, sb);
}

// Four threads draw from one const Result. Each thread writes only its own set in seen, so the
// only state they share is the Result itself. In 2000 draws each thread should meet all four
// quarter keys.
TEST(ResultReading, ConcurrentReadingsStayValid) {
    const Result r = make_result({{"00", 0.25}, {"01", 0.25}, {"10", 0.25}, {"11", 0.25}}, 1);
    std::vector<std::thread> threads;
    std::vector<std::set<std::string>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&r, &seen, t] {
            for (int i = 0; i < 2000; ++i) seen[t].insert(r.get_random_reading());
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& keys : seen) EXPECT_EQ(keys, (std::set<std::string>{"00", "01", "10", "11"}));
}

// Writes the low w bits of v, most significant first, as two's complement: -1 over 4 gives "1111",
// and LONG_MIN over 1 gives "0". Widths above 64 are padded with leading zeros, so 3 over 66 gives
// 64 zeros followed by "11".
TEST(ResultToString, LowBitsMostSignificantFirst) {
    struct Case {
        long v;
        unsigned long w;
        std::string bits;
    };
    const Case cases[] = {
        {5, 3, "101"},       {5, 0, ""},     {6, 2, "10"},  {1, 4, "0001"},
        {-1, 4, "1111"},     {0, 1, "0"},    {LONG_MIN, 1, "0"},
        {1, 64, std::string(63, '0') + "1"}, {LONG_MIN, 64, "1" + std::string(63, '0')},
        {3, 66, std::string(64, '0') + "11"},
    };
    for (const auto& c : cases) EXPECT_EQ(Result::to_string(c.v, c.w), c.bits) << c.v << " over " << c.w;
}

}  // namespace
