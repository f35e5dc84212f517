// Classical condition of a gate: the listed classical bits, read as one binary number,
// compared with a value. Also the hash used to cache condition evaluations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum RELATION : std::int32_t {
  REL_EQUAL = 0,
  REL_NOT_EQUAL = 1,
  REL_LESS = 2,
  REL_GREATER = 3,
  REL_LESS_EQUAL = 4,
  REL_GREATER_EQUAL = 5,
};

class condition {
 public:
  // An empty bit list means "no condition"; the relation and value are then unused.
  condition() = default;
  condition(const std::vector<unsigned long>& bits, RELATION rel, int val);
  condition(const condition&) = default;
  condition(condition&&) = default;
  condition& operator=(const condition&) = default;
  condition& operator=(condition&&) = default;
  ~condition() = default;

  bool isValid() const { return !clbits.empty(); }
  bool operator==(const condition& other) const;
  bool operator!=(const condition& other) const { return !(*this == other); }

  const std::vector<unsigned long>& getClbits() const { return clbits; }
  RELATION getRelation() const { return relation; }
  int getValue() const { return value; }

  // Largest listed bit index + 1 (0 for an empty list): the fewest classical bits
  // a branch needs for this condition to be evaluated.
  unsigned long requiredClbits() const;

  // Evaluates against one branch's classical bit values (each 0 or 1). Throws
  // std::out_of_range when a listed bit lies beyond `clbitValues`.
  bool evaluate(const std::vector<int>& clbitValues) const;

  // Compares a classical value with `value` by `relation`; unknown relations never hold.
  bool holds(std::int32_t v) const;

 private:
  std::vector<unsigned long> clbits;
  RELATION relation = REL_EQUAL;
  int value = 0;

  friend struct hash_condition;
};

struct hash_condition {
  std::size_t operator()(const condition& c) const;
};
