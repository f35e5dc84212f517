// Gate units: construction rules, application to a state vector, gate JSON text.
#include "engine/gate_unit.h"

#include <exception>
#include <locale>
#include <sstream>

#include "engine/simple_json.h"

namespace {

bool isTwoQubitGate(GATE_INDEX index) {
  return index == GATE_CNOT || index == GATE_YCON || index == GATE_ZCON;
}

// How many of the three qubit slots the catalogue dispatch reads for this gate.
unsigned slotsRead(GATE_INDEX index) {
  if (index >= GATE_I && index <= GATE_TD) return 1;
  if (isTwoQubitGate(index)) return 2;
  if (index == GATE_CCX) return 3;
  return 0;
}

}  // namespace

void gate_unit::initFromName(const std::string& name) {
  gateName = name;
  gateIndex = gates::getGateIndex(name);
}

void gate_unit::initFromIndex(GATE_INDEX index) {
  gateName = gates::getGateName(index);
  gateIndex = index;
}

gate_unit::gate_unit() = default;

gate_unit::gate_unit(const std::string& name, unsigned long q) : qubit(q), qubitNum(1) {
  initFromName(name);
  if (isTwoQubitGate(gateIndex)) throw std::exception();
}

gate_unit::gate_unit(const std::string& name, unsigned long q, double a)
    : qubit(q), qubitNum(1), angle(a) {
  initFromName(name);
}

gate_unit::gate_unit(const std::string& name, unsigned long q, unsigned long q2)
    : qubit(q), qubit2(q2), qubitNum(2) {
  initFromName(name);
  if (!isTwoQubitGate(gateIndex)) throw std::exception();
}

gate_unit::gate_unit(const std::string& name, unsigned long q, unsigned long q2,
                     unsigned long q3)
    : qubit(q), qubit2(q2), qubit3(q3), qubitNum(3) {
  initFromName(name);
  if (gateIndex != GATE_CCX) throw std::exception();
}

gate_unit::gate_unit(GATE_INDEX index, unsigned long q) : qubit(q), qubitNum(1) {
  initFromIndex(index);
  if (isTwoQubitGate(gateIndex)) throw std::exception();
}

gate_unit::gate_unit(GATE_INDEX index, unsigned long q, double a)
    : qubit(q), qubitNum(1), angle(a) {
  initFromIndex(index);
  if (index != GATE_RX && index != GATE_RY && index != GATE_RZ) throw std::exception();
}

gate_unit::gate_unit(GATE_INDEX index, unsigned long q, unsigned long q2)
    : qubit(q), qubit2(q2), qubitNum(2) {
  initFromIndex(index);
  if (!isTwoQubitGate(gateIndex)) throw std::exception();
}

gate_unit::gate_unit(GATE_INDEX index, unsigned long q, unsigned long q2, unsigned long q3)
    : qubit(q), qubit2(q2), qubit3(q3), qubitNum(3) {
  initFromIndex(index);
  if (gateIndex != GATE_CCX) throw std::exception();
}

bool gate_unit::execute(state_vector& state) const {
  // Execution dispatches on the stored name, as the catalogue does.
  const GATE_INDEX kind = gates::getGateIndex(gateName);
  const unsigned reads = slotsRead(kind);
  if (reads == 0) return false;

  // Whole number of qubits: log2 of the length, truncated.
  unsigned long n = 0;
  while (n < 63 && (state.size() >> (n + 1)) != 0) ++n;
  const std::uint64_t qubits[3] = {qubit, qubit2, qubit3};
  for (unsigned i = 0; i < reads; ++i) {
    if (qubits[i] >= n) {
      throw std::out_of_range("gate " + gateName + " on qubit " + std::to_string(qubits[i]) +
                              " of a state with " + std::to_string(n) + " qubits");
    }
    for (unsigned j = 0; j < i; ++j) {
      if (qubits[i] == qubits[j]) {
        throw std::invalid_argument("gate " + gateName + " names qubit " +
                                    std::to_string(qubits[i]) + " twice");
      }
    }
  }
  // Positions of unused slots wrap around; the kernel of a smaller gate never reads them.
  const unsigned long bits[3] = {n - 1 - qubit, n - 1 - qubit2, n - 1 - qubit3};
  return gates::executeGate(state, bits, gateName, angle);
}

std::string gate_unit::toJSON() const {
  // The text is a file format, not a display: a comma-decimal global locale must not
  // turn 22.5 into "22,5" or group the digits of 123456.
  std::ostringstream angleText;
  angleText.imbue(std::locale::classic());
  angleText << angle;
  return "{\n \"gate name\" : \"" + gateName + "\",\n \"qubit\" : " + std::to_string(qubit) +
         ",\n \"qubit2\" : " + std::to_string(qubit2) + ",\n \"angle\" : " + angleText.str() +
         "\n}";
}

bool gate_unit::parseFromJSON(const std::string& text) {
  // Every value is read before any is stored: a reading that throws (memory, a value
  // without digits) leaves the gate as it was.
  simple_json reader(text);
  std::string name = reader.getString("gate name");
  const auto first = static_cast<std::uint64_t>(static_cast<std::int64_t>(reader.getInteger("qubit")));
  const auto second = static_cast<std::uint64_t>(static_cast<std::int64_t>(reader.getInteger("qubit2")));
  const double readAngle = reader.getDouble("angle");
  gateName.swap(name);
  qubit = first;
  qubit2 = second;
  angle = readAngle;
  gateIndex = gates::getGateIndex(gateName);
  if (isTwoQubitGate(gateIndex)) return qubit2 != NO_QUBIT;
  return qubit2 == NO_QUBIT;
}
