// Circuit layers: counts, in-order application and the layer JSON text.
#include "engine/circuit_unit.h"

#include <utility>

#include "engine/simple_json.h"

circuit_unit::circuit_unit(const std::vector<gate_unit>& gates) : gateUnits(gates) { count(); }

circuit_unit::circuit_unit(std::vector<gate_unit>&& gates) : gateUnits(std::move(gates)) { count(); }

void circuit_unit::count() {
  for (const gate_unit& g : gateUnits) {
    qubitNum += g.getQubitNum();
    if (g.getGateIndex() == GATE_MEASURE) ++measureNum;
  }
}

bool circuit_unit::execute(state_vector& state) const {
  for (const gate_unit& g : gateUnits) {
    if (!g.execute(state)) return false;
  }
  return true;
}

std::string circuit_unit::toJSON() const {
  std::string text = "{\n \"circuit unit\" : [";
  for (std::size_t i = 0; i < gateUnits.size(); ++i) {
    if (i > 0) text += ", ";
    text += gateUnits[i].toJSON();
  }
  return text + "]\n}";
}

bool circuit_unit::parseFromJSON(const std::string& text) {
  const std::vector<std::string> objects = simple_json(text).getJSONArray("circuit unit");
  // Read aside: a reading that throws (memory, a value without digits) leaves the
  // layer's gates as they were.
  std::vector<gate_unit> read;
  read.reserve(objects.size());
  for (const std::string& object : objects) {
    gate_unit g;
    g.parseFromJSON(object);  // kept even when its arity does not fit, as written
    read.push_back(std::move(g));
  }
  gateUnits.swap(read);
  return true;
}
