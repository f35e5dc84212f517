// One application of a catalogue gate to one, two or three qubits of a circuit,
// with its rotation angle, the classical bit a measurement writes and an optional
// classical condition.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "engine/condition.h"
#include "engine/gates.h"
#include "engine/state_vector.h"

class gate_unit {
 public:
  // Marks an absent qubit (and an unset classical target).
  static constexpr unsigned long NO_QUBIT = 65535;

  // Constructors refuse (plain std::exception) gate kinds whose arity does not fit:
  // one-qubit forms refuse CNOT/YCON/ZCON, two-qubit forms accept only those three,
  // three-qubit forms only CCX. The name-and-angle form accepts any name; the
  // index-and-angle form only Rx, Ry and Rz.
  gate_unit();
  gate_unit(const std::string& name, unsigned long q);
  gate_unit(const std::string& name, unsigned long q, double angle);
  gate_unit(const std::string& name, unsigned long q, unsigned long q2);
  gate_unit(const std::string& name, unsigned long q, unsigned long q2, unsigned long q3);
  gate_unit(GATE_INDEX index, unsigned long q);
  gate_unit(GATE_INDEX index, unsigned long q, double angle);
  gate_unit(GATE_INDEX index, unsigned long q, unsigned long q2);
  gate_unit(GATE_INDEX index, unsigned long q, unsigned long q2, unsigned long q3);

  // With plain int literals the double and unsigned long overloads would be equally
  // good, so an integer third argument is resolved here: for the rotation gates (Rx,
  // Ry, Rz, P) it is the angle, as in gate_unit("Rx", 0, 90); for every other gate it
  // is the second qubit, as in gate_unit("CNOT", 0, 1).
  template <class Int, typename std::enable_if<std::is_integral<Int>::value &&
                                                   !std::is_same<Int, unsigned long>::value,
                                               int>::type = 0>
  gate_unit(const std::string& name, unsigned long q, Int third)
      : gate_unit(takesAngle(gates::getGateIndex(name))
                      ? gate_unit(name, q, static_cast<double>(third))
                      : gate_unit(name, q, toQubit(third))) {}
  template <class Int, typename std::enable_if<std::is_integral<Int>::value &&
                                                   !std::is_same<Int, unsigned long>::value,
                                               int>::type = 0>
  gate_unit(GATE_INDEX index, unsigned long q, Int third)
      : gate_unit(takesAngle(index) ? gate_unit(index, q, static_cast<double>(third))
                                    : gate_unit(index, q, toQubit(third))) {}

  gate_unit(const gate_unit&) = default;
  gate_unit(gate_unit&&) = default;
  gate_unit& operator=(const gate_unit&) = default;
  gate_unit& operator=(gate_unit&&) = default;
  ~gate_unit() = default;

  std::string getGateName() const { return gateName; }
  GATE_INDEX getGateIndex() const { return gateIndex; }
  unsigned long getQubit() const { return qubit; }
  unsigned long getQubit2() const { return qubit2; }
  unsigned long getQubit3() const { return qubit3; }
  unsigned long getQubitNum() const { return qubitNum; }
  double getAngle() const { return angle; }
  unsigned long getClbitTarget() const { return clbitTarget; }
  void setClbitTarget(unsigned long clbit) { clbitTarget = clbit; }

  bool hasCondition() const { return cond.isValid(); }
  void setCondition(const condition& c) { cond = c; }
  condition getCondition() const { return cond; }

  // Applies the gate in place (qubit q is bit n-1-q of the amplitude index). False,
  // with the state untouched, for "MEASURE" and names the catalogue does not know.
  // A qubit the gate reads that is not below the state's qubit count throws
  // std::out_of_range, two equal qubits std::invalid_argument; the state is then
  // untouched.
  bool execute(state_vector& state) const;

  // The gate object of the circuit JSON text.
  std::string toJSON() const;
  // Reads name, qubit, qubit2 and angle; true when qubit2 fits the gate's arity.
  bool parseFromJSON(const std::string& text);

 private:
  static bool takesAngle(GATE_INDEX index) {
    return index == GATE_RX || index == GATE_RY || index == GATE_RZ || index == GATE_P;
  }
  template <class Int>
  static unsigned long toQubit(Int q) {
    if constexpr (std::is_signed<Int>::value) {
      if (q < 0) throw std::out_of_range("negative qubit number");
    }
    return static_cast<unsigned long>(q);
  }
  void initFromName(const std::string& name);
  void initFromIndex(GATE_INDEX index);

  std::string gateName;
  GATE_INDEX gateIndex = GATE_INVALID;
  std::uint64_t qubit = NO_QUBIT;
  std::uint64_t qubit2 = NO_QUBIT;
  std::uint64_t qubit3 = NO_QUBIT;
  std::uint64_t qubitNum = 0;
  double angle = -1.0;
  // Unset until setClbitTarget: far beyond any classical register, so a measurement
  // that was never given its bit is refused instead of writing some other bit.
  std::uint64_t clbitTarget = NO_QUBIT;
  condition cond;
};
