// Amplitude vectors made through the public std::vector interface start at zero; only
// the engine's own fresh-state helpers skip that fill.
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/state_vector.h"

namespace {

using cplx = std::complex<double>;

// Leaves freed blocks of `count` amplitudes full of a non-zero pattern, so that a
// vector that reuses one without filling it shows the old values.
void dirtyTheHeap(std::size_t count) {
  std::vector<state_vector> blocks;
  for (int i = 0; i < 8; ++i) blocks.emplace_back(count, cplx(7.5, -3.25));
}

bool allZero(const state_vector& v, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i] != cplx(0, 0)) return false;
  return true;
}

}  // namespace

TEST(StateVectorConstruction, PublicFormsGiveZeroAmplitudes) {
  struct Case {
    std::string name;
    std::function<state_vector()> make;
    std::size_t zeroFrom;
  };
  const std::size_t n = 100;
  const std::vector<Case> cases = {
      {"vector(n)", [&] { return state_vector(n); }, 0},
      {"resize of an empty vector", [&] { state_vector v; v.resize(n); return v; }, 0},
      {"growth of a zero state", [&] { state_vector v = make_zero_state(4); v.resize(n); return v; }, 0},
      {"growth of a copied state",
       [&] { state_vector v = copy_state(state_vector(4, cplx(1, 1))); v.resize(n); return v; }, 4},
      {"growth of a copy-constructed state",
       [&] { const state_vector z = make_zero_state(4); state_vector v(z); v.resize(n); return v; }, 0},
      {"growth after move assignment",
       [&] { state_vector v; v = make_ground_state(2); v.resize(n); return v; }, 1},
  };
  for (const Case& c : cases) {
    dirtyTheHeap(n);
    const state_vector v = c.make();
    ASSERT_EQ(v.size(), n) << c.name;
    EXPECT_TRUE(allZero(v, c.zeroFrom)) << c.name;
  }
}

TEST(StateVectorConstruction, EngineHelpersStillWriteEveryAmplitude) {
  for (std::size_t n : {std::size_t(1), std::size_t(100), std::size_t(1) << 15}) {
    dirtyTheHeap(n);
    EXPECT_TRUE(allZero(make_zero_state(n))) << n;
    dirtyTheHeap(n);
    state_vector unfilled = veltor::make_unfilled_state(n);
    ASSERT_EQ(unfilled.size(), n);
    // Whatever the helper leaves, a later resize of its vector fills the new part.
    unfilled.resize(n + 10);
    EXPECT_TRUE(allZero(unfilled, n)) << n;
  }
}
