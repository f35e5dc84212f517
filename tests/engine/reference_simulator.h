// Deliberately simple dense reference for checking the engine: every gate becomes its
// full 2^n x 2^n matrix built with Kronecker products (qubit 0 the most significant
// factor), and measurements are handled by walking every sequence of outcomes.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/matrix.h"

namespace reference {

using cd = std::complex<double>;
using mat = matrix<cd>;
using vec = std::vector<cd>;

// Ten-digit constants, as the engine writes them.
constexpr double kRoot2 = 1.4142135624;
constexpr double kPi = 3.1415926532;

inline mat make2(cd a, cd b, cd c, cd d) {
  const cd v[4] = {a, b, c, d};
  return mat(2, 2, v);
}

inline mat identity2() { return make2(1, 0, 0, 1); }
inline mat projector0() { return make2(1, 0, 0, 0); }
inline mat projector1() { return make2(0, 0, 0, 1); }

// One-qubit gate matrices written from the kernels' action on an amplitude pair.
inline mat oneQubit(const std::string& name, double degrees) {
  const cd i(0, 1);
  const cd f(0.5, 0.5);
  const double h = 1.0 / kRoot2;
  const double theta = kPi * degrees / 180.0;
  const double t = theta / 2.0;
  if (name == "I") return identity2();
  if (name == "H") return make2(h, h, h, -h);
  if (name == "X") return make2(0, 1, 1, 0);
  if (name == "Y") return make2(0, -i, i, 0);
  if (name == "Z") return make2(1, 0, 0, -1);
  if (name == "X90") return make2(f, -i * f, -i * f, f);
  if (name == "Y90") return make2(f, -f, f, f);
  if (name == "Z90" || name == "S") return make2(1, 0, 0, i);
  if (name == "Sd") return make2(1, 0, 0, -i);
  if (name == "T") return make2(1, 0, 0, cd(h, h));
  if (name == "Td") return make2(1, 0, 0, cd(h, -h));
  if (name == "Rx") return make2(std::cos(t), cd(0, -std::sin(t)), cd(0, -std::sin(t)), std::cos(t));
  if (name == "Ry") return make2(std::cos(t), -std::sin(t), std::sin(t), std::cos(t));
  if (name == "Rz") return make2(std::exp(cd(0, -t)), 0, 0, std::exp(cd(0, t)));
  if (name == "P") return make2(1, 0, 0, std::exp(cd(0, theta)));
  throw std::invalid_argument("reference: no one-qubit gate " + name);
}

// Target action of the controlled gates on (control=1, target) amplitudes.
inline mat controlledTarget(const std::string& name) {
  if (name == "CNOT" || name == "CCX") return make2(0, 1, 1, 0);
  if (name == "YCON") return make2(0, -1, 1, 0);
  if (name == "ZCON") return make2(1, 0, 0, -1);
  throw std::invalid_argument("reference: no controlled gate " + name);
}

// Kronecker product over all n qubits: `factors[q]` where given, the identity elsewhere.
inline mat embed(unsigned n, const std::vector<std::pair<unsigned, mat>>& factors) {
  mat full(1, 1);
  full[0][0] = 1;
  for (unsigned q = 0; q < n; ++q) {
    mat m = identity2();
    for (const auto& f : factors) {
      if (f.first == q) m = f.second;
    }
    full = full.tensor(m);
  }
  return full;
}

inline mat add(const mat& a, const mat& b) { return a + b; }

// The full matrix of a catalogue gate on qubits q1, q2, q3 of n.
inline mat fullGate(unsigned n, const std::string& name, unsigned q1, unsigned q2, unsigned q3,
                    double degrees) {
  if (name == "CNOT" || name == "YCON" || name == "ZCON") {
    return add(embed(n, {{q1, projector0()}}), embed(n, {{q1, projector1()}, {q2, controlledTarget(name)}}));
  }
  if (name == "CCX") {
    return add(add(embed(n, {{q1, projector0()}}), embed(n, {{q1, projector1()}, {q2, projector0()}})),
               embed(n, {{q1, projector1()}, {q2, projector1()}, {q3, controlledTarget(name)}}));
  }
  return embed(n, {{q1, oneQubit(name, degrees)}});
}

inline vec applyMatrix(mat& m, const vec& v) {
  vec out(v.size());
  for (std::size_t r = 0; r < v.size(); ++r) {
    cd sum = 0;
    const std::vector<cd>& row = m[r];
    for (std::size_t c = 0; c < v.size(); ++c) sum += row[c] * v[c];
    out[r] = sum;
  }
  return out;
}

// A gate of a reference circuit; `clbit` is the target of a measurement.
struct Gate {
  std::string name;
  unsigned q1 = 0, q2 = 0, q3 = 0;
  double degrees = -1.0;
  unsigned clbit = 0;
  std::vector<unsigned long> condBits;  // empty: unconditional
  int relation = 0;
  int value = 0;
};

// Condition evaluated on its own: first listed bit most significant, 32-bit wrap.
inline bool conditionHolds(const Gate& g, const std::vector<int>& bits) {
  std::uint32_t v = 0;
  for (unsigned long b : g.condBits) v = v * 2u + static_cast<std::uint32_t>(bits.at(b));
  const std::int32_t s = static_cast<std::int32_t>(v);
  switch (g.relation) {
    case 0: return s == g.value;
    case 1: return s != g.value;
    case 2: return s < g.value;
    case 3: return s > g.value;
    case 4: return s <= g.value;
    case 5: return s >= g.value;
    default: return false;
  }
}

struct Result {
  std::vector<double> probabilities;
  vec state;  // the final state when the circuit has no measurement
};

// Runs the gates in order over every sequence of measurement outcomes; each sequence
// is one path, unnormalised, so the squared norms add up to the outcome probabilities.
inline Result run(unsigned n, unsigned clbits, const std::vector<Gate>& gates) {
  const std::size_t dim = std::size_t(1) << n;
  unsigned measurements = 0;
  for (const Gate& g : gates) measurements += g.name == "MEASURE" ? 1 : 0;

  // Built once: each gate's matrix, and for a measurement the projectors onto both outcomes.
  std::vector<mat> full(gates.size());
  std::vector<mat> keepOne(gates.size());
  for (std::size_t k = 0; k < gates.size(); ++k) {
    const Gate& g = gates[k];
    if (g.name == "MEASURE") {
      full[k] = embed(n, {{g.q1, projector0()}});
      keepOne[k] = embed(n, {{g.q1, projector1()}});
    } else {
      full[k] = fullGate(n, g.name, g.q1, g.q2, g.q3, g.degrees);
    }
  }

  Result result;
  result.probabilities.assign(dim, 0.0);
  for (std::uint64_t outcomes = 0; outcomes < (std::uint64_t(1) << measurements); ++outcomes) {
    vec v(dim, 0.0);
    v[0] = 1.0;
    std::vector<int> bits(clbits, 0);
    unsigned seen = 0;
    for (std::size_t k = 0; k < gates.size(); ++k) {
      const Gate& g = gates[k];
      if (!g.condBits.empty() && !conditionHolds(g, bits)) continue;
      if (g.name == "MEASURE") {
        const int outcome = static_cast<int>((outcomes >> seen) & 1);
        ++seen;
        v = applyMatrix(outcome ? keepOne[k] : full[k], v);
        bits.at(g.clbit) = outcome;
      } else {
        v = applyMatrix(full[k], v);
      }
    }
    for (std::size_t j = 0; j < dim; ++j) result.probabilities[j] += std::norm(v[j]);
    if (measurements == 0) result.state = v;
  }
  return result;
}

}  // namespace reference
