// Classical conditions: equality, hashing and evaluation against a branch's bits.
#include "engine/condition.h"

#include <stdexcept>
#include <string>

condition::condition(const std::vector<unsigned long>& bits, RELATION rel, int val)
    : clbits(bits), relation(rel), value(val) {}

bool condition::operator==(const condition& other) const {
  return clbits == other.clbits && relation == other.relation && value == other.value;
}

unsigned long condition::requiredClbits() const {
  unsigned long need = 0;
  for (unsigned long b : clbits) {
    if (b + 1 > need) need = b + 1;
  }
  return need;
}

bool condition::holds(std::int32_t v) const {
  switch (relation) {
    case REL_EQUAL: return v == value;
    case REL_NOT_EQUAL: return v != value;
    case REL_LESS: return v < value;
    case REL_GREATER: return v > value;
    case REL_LESS_EQUAL: return v <= value;
    case REL_GREATER_EQUAL: return v >= value;
  }
  return false;
}

bool condition::evaluate(const std::vector<int>& clbitValues) const {
  // Unsigned arithmetic gives the 32-bit two's-complement wrap for long bit lists
  // without signed overflow.
  std::uint32_t v = 0;
  for (unsigned long b : clbits) {
    if (b >= clbitValues.size()) {
      throw std::out_of_range("condition reads classical bit " + std::to_string(b) +
                              " but only " + std::to_string(clbitValues.size()) +
                              " classical bits exist");
    }
    v = v * 2u + static_cast<std::uint32_t>(clbitValues[b]);
  }
  return holds(static_cast<std::int32_t>(v));
}

std::size_t hash_condition::operator()(const condition& c) const {
  // Sign-extended value, then every bit index folded in with xor; the relation is
  // left out so that equal conditions hash equal.
  std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.value));
  for (unsigned long b : c.clbits) h ^= static_cast<std::uint64_t>(b);
  return static_cast<std::size_t>(h);
}
