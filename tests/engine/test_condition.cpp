// Classical conditions: validity, equality, hashing and evaluation over branch bits.
#include <gtest/gtest.h>

#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "engine/condition.h"

// A default condition has no bits and reports invalid. A one-bit condition reports valid even with
// a relation cast from 42 and a negative value, so isValid does not reject a relation outside the
// named ones.
TEST(Condition, DefaultIsEmptyAndInvalid) {
  condition c;
  EXPECT_FALSE(c.isValid());
  EXPECT_TRUE(c.getClbits().empty());
  EXPECT_TRUE(condition({3}, static_cast<RELATION>(42), -7).isValid());
}

// Equality compares the bit list in order, the relation and the value. The hash takes only the
// value and the bit indices, combined by xor, so swapping bits or changing the relation leaves it
// unchanged.
TEST(Condition, EqualityAndHash) {
  hash_condition h;
  const condition a({0, 1}, REL_EQUAL, 2);
  const condition sameAsA({0, 1}, REL_EQUAL, 2);
  const condition swapped({1, 0}, REL_EQUAL, 2);
  const condition otherRel({0, 1}, REL_LESS, 2);
  const condition otherVal({0, 1}, REL_EQUAL, 3);
  const condition shorter({0}, REL_EQUAL, 2);

  EXPECT_TRUE(a == sameAsA);
  EXPECT_EQ(h(a), h(sameAsA));
  EXPECT_FALSE(a == swapped);
  EXPECT_EQ(h(a), h(swapped));
  EXPECT_FALSE(a == otherRel);
  EXPECT_EQ(h(a), h(otherRel));
  EXPECT_FALSE(a == otherVal);
  EXPECT_FALSE(a == shorter);

  // Sign-extended value xor the bit indices.
  EXPECT_EQ(h(condition({5, 9}, REL_EQUAL, -1)), static_cast<std::size_t>(~0ULL ^ 5 ^ 9));
  // With one bit, value 2 xor index 4 gives 6.
  EXPECT_EQ(h(condition({4}, REL_EQUAL, 2)), static_cast<std::size_t>(2 ^ 4));

  // Colliding conditions stay apart as map keys.
  std::unordered_map<condition, int, hash_condition> m;
  // a, swapped and otherRel share one hash but compare unequal, so they fill three entries.
  // sameAsA equals a and overwrites a's entry, which leaves a mapped to 4.
  m[a] = 1;
  m[swapped] = 2;
  m[otherRel] = 3;
  m[sameAsA] = 4;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[a], 4);
}

// Copy construction and copy assignment each keep their own bits, relation and value, so
// reassigning a afterwards changes neither b nor c.
TEST(Condition, CopyIsIndependent) {
  condition a({1, 2}, REL_GREATER, 1);
  condition b(a);
  condition c;
  c = a;
  a = condition({7}, REL_LESS, 0);
  EXPECT_EQ(b, condition({1, 2}, REL_GREATER, 1));
  EXPECT_EQ(c, b);
  EXPECT_NE(a, b);
}

// One row of the evaluation table. bits lists classical bit indices, first listed is most
// significant. rel is a raw int so that relations beyond the named ones can be tried. clbitValues
// gives each classical bit's value by its index.
struct EvalCase {
  std::vector<unsigned long> bits;
  int rel;
  int value;
  std::vector<int> clbitValues;
  bool expected;
};

TEST(Condition, EvaluationTable) {
  // Example: bits {2, 0} read clbit 2 (1) and then clbit 0 (0), giving binary 10 = 2, so EQUAL 2
  // holds and EQUAL 1 fails. A repeated bit is read twice: {3, 3} with clbit 3 set gives 11 = 3.
  // Two bits reach at most 3, so EQUAL 4 fails. Raw relations 6 and -1 evaluate to false.
  const std::vector<EvalCase> cases = {
      // first listed bit is the most significant
      {{2, 0}, REL_EQUAL, 2, {0, 0, 1}, true},
      {{2, 0}, REL_EQUAL, 1, {0, 0, 1}, false},
      {{1, 0}, REL_EQUAL, 1, {1, 0}, true},
      {{0, 1}, REL_EQUAL, 2, {1, 0}, true},
      {{3, 3}, REL_EQUAL, 3, {0, 0, 0, 1}, true},
      {{0}, REL_NOT_EQUAL, 1, {1}, false},
      {{0}, REL_NOT_EQUAL, 0, {1}, true},
      {{0, 1}, REL_LESS, 2, {0, 1}, true},
      {{0, 1}, REL_LESS, 1, {0, 1}, false},
      {{0, 1}, REL_GREATER, 2, {1, 1}, true},
      {{0, 1}, REL_GREATER, 3, {1, 1}, false},
      {{0, 1}, REL_LESS_EQUAL, 3, {1, 1}, true},
      {{0, 1}, REL_LESS_EQUAL, 2, {1, 1}, false},
      {{0, 1}, REL_GREATER_EQUAL, 3, {1, 1}, true},
      {{0, 1}, REL_GREATER_EQUAL, 3, {1, 0}, false},
      {{0, 1}, REL_GREATER, -1, {0, 0}, true},
      {{0, 1}, REL_EQUAL, 4, {1, 1}, false},
      {{0}, 6, 0, {0}, false},
      {{0}, -1, 0, {0}, false},
  };
  // The row index goes into each failure message so a failing row can be found.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EvalCase& tc = cases[i];
    condition c(tc.bits, static_cast<RELATION>(tc.rel), tc.value);
    EXPECT_EQ(c.evaluate(tc.clbitValues), tc.expected) << "case " << i;
  }
}

// Every two-bit value from 0 to 3 is above -1, which shows the comparison is signed, and none
// equals 4.
TEST(Condition, GreaterThanMinusOneHoldsForEveryTwoBitValue) {
  const condition c({0, 1}, REL_GREATER, -1);
  const condition never({0, 1}, REL_EQUAL, 4);
  for (int v = 0; v < 4; ++v) {
    // Splits v into its two bits, high bit first, so the condition reads v back.
    const std::vector<int> bits{(v >> 1) & 1, v & 1};
    EXPECT_TRUE(c.evaluate(bits));
    EXPECT_FALSE(never.evaluate(bits));
  }
}

TEST(Condition, LongListsWrapAt32Bits) {
  // 33 ones: the top bit is shifted out and the value wraps to -1.
  std::vector<unsigned long> bits(33, 0);
  const std::vector<int> one{1};
  // Every listed index is clbit 0, whose value is 1, so all 33 read bits are ones.
  EXPECT_TRUE(condition(bits, REL_EQUAL, -1).evaluate(one));
  // The wrapped value -1 is below 0, so LESS 0 holds as well.
  EXPECT_TRUE(condition(bits, REL_LESS, 0).evaluate(one));
  // 32 listed bits with only the first set: 0x80000000 is the most negative int.
  std::vector<unsigned long> lead(32, 1);
  lead[0] = 0;
  // The list reads clbit 0 first and then clbit 1 thirty-one times. With clbit values {1, 0} only
  // the leading read is 1, which leaves only bit 31 set.
  EXPECT_TRUE(condition(lead, REL_EQUAL, INT32_MIN).evaluate({1, 0}));
}

// requiredClbits is one past the highest listed index, so {0, 3} needs 4. Evaluating against three
// values throws out_of_range rather than reading past the end, and an empty condition needs none.
TEST(Condition, BitBeyondClassicalBitsIsRejected) {
  const condition c({0, 3}, REL_EQUAL, 0);
  EXPECT_EQ(c.requiredClbits(), 4u);
  EXPECT_THROW(c.evaluate({0, 0, 0}), std::out_of_range);
  EXPECT_NO_THROW(c.evaluate({0, 0, 0, 0}));
  EXPECT_EQ(condition().requiredClbits(), 0u);
}
