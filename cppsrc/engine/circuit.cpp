// Circuits: the width rule, in-order application and the circuit JSON text.
#include "engine/circuit.h"

#include <exception>

#include "engine/simple_json.h"

// setCircuit throws std::exception when the layer widths do not fit.
circuit::circuit(const std::vector<circuit_unit>& layers) { setCircuit(layers); }

circuit::circuit(const std::vector<circuit_unit>& layers, unsigned long clbits)
    : clbitNum(clbits) {
  setCircuit(layers);
}

circuit::~circuit() {
  qubitNum = 0;
  clbitNum = 0;
  circuitNum = 0;
}

// The width rule is that each layer's qubit count equals the previous layer's count minus the
// previous layer's measures. A first layer of 3 qubits with 1 measure needs a second layer of 2. A
// mismatch throws after the swap, with the new layers and circuitNum already set.
void circuit::setCircuit(const std::vector<circuit_unit>& layers) {
  // Copied aside first: running out of memory leaves the old layers whole.
  std::vector<circuit_unit> copy(layers);
  units.swap(copy);
  circuitNum = units.size();
  if (units.empty()) return;
  qubitNum = units[0].getQubitNum();
  std::uint64_t expected = qubitNum - units[0].getMeasureNum();
  for (std::size_t i = 1; i < units.size(); ++i) {
    if (units[i].getQubitNum() != expected) throw std::exception();
    expected -= units[i].getMeasureNum();
  }
}

// Application stops at the first failing layer; changes made by earlier layers stay in state.
bool circuit::execute(state_vector& state) const {
  for (const circuit_unit& layer : units) {
    if (!layer.execute(state)) return false;
  }
  return true;
}

std::string circuit::toJSON() const {
  std::string text = "{\n \"circuit number\" : " + std::to_string(circuitNum) +
                     ",\n \"qubit number\" : " + std::to_string(qubitNum) +
                     ",\n \"circuit\" : [";
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > 0) text += ", ";
    text += units[i].toJSON();
  }
  return text + "]\n}";
}

// circuitNum and qubitNum are set from the text before any check, so a false return can leave them
// changed while units keeps its old layers.
bool circuit::parseFromJSON(const std::string& text) {
  simple_json reader(text);
  circuitNum = static_cast<std::uint64_t>(static_cast<std::int64_t>(reader.getInteger("circuit number")));
  qubitNum = static_cast<std::uint64_t>(static_cast<std::int64_t>(reader.getInteger("qubit number")));
  if (circuitNum == 0 || qubitNum == 0) return false;
  const std::vector<std::string> objects = reader.getJSONArray("circuit");
  if (objects.empty()) return false;
  std::vector<circuit_unit> parsed;
  parsed.reserve(objects.size());
  for (const std::string& object : objects) {
    circuit_unit layer;
    if (!layer.parseFromJSON(object)) return false;
    parsed.push_back(layer);
  }
  // The parsed layers replace units only when every layer has parsed. The width rule of setCircuit
  // is not applied here.
  units = std::move(parsed);
  return true;
}
