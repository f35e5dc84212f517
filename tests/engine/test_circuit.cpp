// Circuit layers and circuits: the width rule, in-order execution, and the circuit
// JSON text written byte for byte and read back.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "capture_output.h"
#include "engine/circuit.h"
#include "failing_allocation.h"

namespace {

// The exact text toJSON writes for bell(): keys indented by one space, objects joined by "}, {",
// and no newline at the end. Gates built with one qubit and no angle write 65535 as qubit2 and -1
// as angle.
const char* kBellText =
    "{\n"
    " \"circuit number\" : 2,\n"
    " \"qubit number\" : 2,\n"
    " \"circuit\" : [{\n"
    " \"circuit unit\" : [{\n"
    " \"gate name\" : \"H\",\n"
    " \"qubit\" : 0,\n"
    " \"qubit2\" : 65535,\n"
    " \"angle\" : -1\n"
    "}, {\n"
    " \"gate name\" : \"I\",\n"
    " \"qubit\" : 1,\n"
    " \"qubit2\" : 65535,\n"
    " \"angle\" : -1\n"
    "}]\n"
    "}, {\n"
    " \"circuit unit\" : [{\n"
    " \"gate name\" : \"CNOT\",\n"
    " \"qubit\" : 0,\n"
    " \"qubit2\" : 1,\n"
    " \"angle\" : -1\n"
    "}]\n"
    "}]\n"
    "}";

circuit bell() {
  return circuit({circuit_unit({gate_unit("H", 0), gate_unit("I", 1)}),
                  circuit_unit({gate_unit("CNOT", 0, 1)})});
}

std::vector<gate_unit> ones(unsigned count, unsigned measured) {
  std::vector<gate_unit> g;
  for (unsigned q = 0; q < count; ++q) g.push_back(q < measured ? gate_unit("MEASURE", q) : gate_unit("I", q));
  return g;
}

}  // namespace

// Width counts the qubits the gates touch. CNOT(0,1) plus H(2) gives 3, and MEASURE 0, CCX 1 2 3,
// MEASURE 4 gives 5.
TEST(CircuitUnit, Counts) {
  circuit_unit empty;
  EXPECT_EQ(empty.getQubitNum(), 0u);
  EXPECT_EQ(empty.getMeasureNum(), 0u);

  circuit_unit mixed({gate_unit("CNOT", 0, 1), gate_unit("H", 2)});
  EXPECT_EQ(mixed.getQubitNum(), 3u);
  EXPECT_EQ(mixed.getMeasureNum(), 0u);

  circuit_unit withMeasures({gate_unit("MEASURE", 0), gate_unit("CCX", 1, 2, 3), gate_unit("MEASURE", 4)});
  EXPECT_EQ(withMeasures.getQubitNum(), 5u);
  EXPECT_EQ(withMeasures.getMeasureNum(), 2u);
  EXPECT_EQ(withMeasures.getCircuitUnit().size(), 3u);
}

// execute does not apply MEASURE. It returns false there and skips every later gate of the layer.
TEST(CircuitUnit, ExecuteStopsAtFirstGateNotApplied) {
  state_vector s = make_ground_state(2);
  circuit_unit layer({gate_unit("H", 0), gate_unit("MEASURE", 1), gate_unit("X", 1)});
  EXPECT_FALSE(layer.execute(s));
  // H ran, the X after the measurement did not.
  EXPECT_NEAR(std::abs(s[0]), 0.7071067811, 1e-9);
  EXPECT_NEAR(std::abs(s[2]), 0.7071067811, 1e-9);
  EXPECT_EQ(std::abs(s[1]), 0.0);

  // A layer without gates applies nothing and reports success.
  state_vector t = make_ground_state(1);
  EXPECT_TRUE(circuit_unit().execute(t));
  EXPECT_EQ(t[0], std::complex<double>(1, 0));
}

// Each pair becomes one layer through ones().
struct WidthCase {
  std::vector<std::pair<unsigned, unsigned>> layers;  // (width, measurements)
  bool ok;
};

// Each layer must be exactly as wide as the one before it, less that layer's measurements. In
// {3,2},{1,1},{0,0}: 3-2=1, then 1-1=0, so it passes. {3,1},{3,0} fails because 3-1=2, not 3.
TEST(Circuit, WidthRule) {
  const std::vector<WidthCase> cases = {
      {{{3, 0}, {3, 0}}, true},
      {{{3, 0}, {2, 0}}, false},
      {{{3, 1}, {2, 0}}, true},
      {{{3, 1}, {3, 0}}, false},
      {{{3, 2}, {1, 1}, {0, 0}}, true},
      {{{3, 1}, {2, 1}, {2, 0}}, false},
      {{{4, 0}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<circuit_unit> layers;
    for (const auto& l : cases[i].layers) layers.emplace_back(ones(l.first, l.second));
    if (cases[i].ok) {
      // The second argument is the number of classical bits. The circuit's qubit count is the
      // first layer's width.
      circuit c(layers, 5);
      EXPECT_EQ(c.getCircuitNum(), layers.size()) << "case " << i;
      EXPECT_EQ(c.getQubitNum(), cases[i].layers[0].first) << "case " << i;
      EXPECT_EQ(c.getClbitNum(), 5u);
    } else {
      EXPECT_THROW(circuit c(layers), std::exception) << "case " << i;
      // setCircuit keeps the new layers even when it throws.
      circuit c;
      EXPECT_THROW(c.setCircuit(layers), std::exception);
      EXPECT_EQ(c.getCircuitNum(), layers.size());
      EXPECT_EQ(c.getQubitNum(), cases[i].layers[0].first);
    }
  }
}

// An empty layer list passes the width rule and writes empty arrays in the same layout as
// kBellText.
TEST(Circuit, EmptyCircuit) {
  circuit c(std::vector<circuit_unit>{});
  EXPECT_EQ(c.getCircuitNum(), 0u);
  EXPECT_EQ(c.getQubitNum(), 0u);
  EXPECT_EQ(c.getClbitNum(), 0u);
  EXPECT_EQ(c.toJSON(), "{\n \"circuit number\" : 0,\n \"qubit number\" : 0,\n \"circuit\" : []\n}");
  EXPECT_EQ(circuit_unit().toJSON(), "{\n \"circuit unit\" : []\n}");
}

TEST(Circuit, ExecuteRunsLayersInOrder) {
  state_vector s = make_ground_state(2);
  EXPECT_TRUE(bell().execute(s));
  // H divides by the ten-digit root of 2.
  EXPECT_EQ(s[0], std::complex<double>(1.0 / 1.4142135624, 0));
  EXPECT_EQ(s[3], std::complex<double>(1.0 / 1.4142135624, 0));
  EXPECT_EQ(std::abs(s[1]), 0.0);
  EXPECT_EQ(std::abs(s[2]), 0.0);

  // The MEASURE in the first layer stops the whole circuit, so the X in the second layer never
  // runs and the state stays at ground.
  state_vector t = make_ground_state(2);
  circuit stops({circuit_unit({gate_unit("MEASURE", 0), gate_unit("I", 1)}), circuit_unit({gate_unit("X", 1)})});
  EXPECT_FALSE(stops.execute(t));
  EXPECT_EQ(t[0], std::complex<double>(1, 0));
}

TEST(CircuitJson, WriterMatchesTheDocumentedText) {
  circuit c = bell();
  EXPECT_EQ(c.toJSON(), kBellText);
}

// Angles are written with six significant digits. Exponent form is used below 0.0001 and from 1e6
// up, so 123.456789 becomes 123.457 and 719.99999999 becomes 720.
TEST(CircuitJson, AngleFormatting) {
  const std::vector<std::pair<double, std::string>> cases = {
      {-1.0, "-1"},        {90.0, "90"},       {22.5, "22.5"},   {123.456789, "123.457"},
      {0.00001, "1e-05"},  {1000000.0, "1e+06"}, {0.0001, "0.0001"}, {719.99999999, "720"},
  };
  for (const auto& c : cases) {
    const std::string text = gate_unit("Ry", 3, c.first).toJSON();
    EXPECT_EQ(text, "{\n \"gate name\" : \"Ry\",\n \"qubit\" : 3,\n \"qubit2\" : 65535,\n \"angle\" : " +
                        c.second + "\n}");
  }
}

namespace {

// A comma-decimal locale with grouped thousands, built from a facet so that the test
// needs no locale installed on the machine.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // Grouping by three with '.' as separator would print 123456 as 123.456 in any stream that uses
  // this locale.
  std::string do_grouping() const override { return "\3"; }
};

// Installs a global locale for one scope and puts the previous one back on destruction, so later
// tests format numbers as before.
class GlobalLocale {
 public:
  explicit GlobalLocale(const std::locale& l) : previous(std::locale::global(l)) {}
  ~GlobalLocale() { std::locale::global(previous); }

 private:
  std::locale previous;
};

}  // namespace

TEST(CircuitJson, WriterIgnoresTheGlobalLocale) {
  const GlobalLocale comma(std::locale(std::locale::classic(), new CommaDecimal));
  // A stream built after the global change takes the new locale. This probe shows the comma that
  // the writer must not produce.
  std::ostringstream probe;
  probe << 22.5;
  ASSERT_EQ(probe.str(), "22,5");  // the fixture really changes number formatting

  EXPECT_EQ(gate_unit("Rx", 0, 22.5).toJSON(),
            "{\n \"gate name\" : \"Rx\",\n \"qubit\" : 0,\n \"qubit2\" : 65535,\n \"angle\" : 22.5\n}");
  EXPECT_EQ(gate_unit("Rz", 1, 123456.0).toJSON(),
            "{\n \"gate name\" : \"Rz\",\n \"qubit\" : 1,\n \"qubit2\" : 65535,\n \"angle\" : 123456\n}");
  circuit c({circuit_unit({gate_unit("Ry", 0, 0.5), gate_unit("I", 1)}),
             circuit_unit({gate_unit("CNOT", 0, 1)})});
  const std::string text = c.toJSON();
  EXPECT_NE(text.find("\"angle\" : 0.5\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("0,5"), std::string::npos) << text;
  // Reading the written text must give back the same angle, not one broken at a comma.
  circuit back;
  EXPECT_TRUE(back.parseFromJSON(text));
  EXPECT_EQ(back.getCircuit()[0].getCircuitUnit()[0].getAngle(), 0.5);
}

// A successful read prints nothing.
TEST(CircuitJson, ReadsTheWrittenTextBack) {
  circuit c;
  EXPECT_EQ(stdoutOf([&] { EXPECT_TRUE(c.parseFromJSON(kBellText)); }), "");
  EXPECT_EQ(c.getCircuitNum(), 2u);
  EXPECT_EQ(c.getQubitNum(), 2u);
  const std::vector<circuit_unit> layers = c.getCircuit();
  ASSERT_EQ(layers.size(), 2u);
  const std::vector<gate_unit> first = layers[0].getCircuitUnit();
  const std::vector<gate_unit> second = layers[1].getCircuitUnit();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].getGateName(), "H");
  EXPECT_EQ(first[0].getGateIndex(), GATE_H);
  EXPECT_EQ(first[1].getGateName(), "I");
  EXPECT_EQ(first[1].getQubit(), 1u);
  EXPECT_EQ(first[1].getQubit2(), 65535u);
  EXPECT_EQ(second[0].getGateName(), "CNOT");
  EXPECT_EQ(second[0].getQubit2(), 1u);
  EXPECT_EQ(second[0].getAngle(), -1.0);
  // Counts are not recomputed by the reader.
  EXPECT_EQ(first[0].getQubitNum(), 0u);
  EXPECT_EQ(layers[0].getQubitNum(), 0u);
  // Written again, the text is the same.
  EXPECT_EQ(c.toJSON(), kBellText);
}

// The gate reader stores name, qubit and angle whether or not its check on qubit2 passes. Only the
// return value tells the cases apart. A name it does not know passes.
TEST(CircuitJson, GateReaderArityCheck) {
  struct Case {
    const char* name;
    int qubit2;
    bool ok;
  };
  const Case cases[] = {{"YCON", 65535, false}, {"H", 1, false},   {"CNOT", 1, true},
                        {"ZCON", 0, true},      {"CCX", 65535, true}, {"CCX", 2, false},
                        {"Rx", 65535, true},    {"bogus", 65535, true}};
  for (const Case& tc : cases) {
    gate_unit g;
    const std::string text = "{\n \"gate name\" : \"" + std::string(tc.name) + "\",\n \"qubit\" : 4,\n \"qubit2\" : " +
                             std::to_string(tc.qubit2) + ",\n \"angle\" : 12.5\n}";
    EXPECT_EQ(g.parseFromJSON(text), tc.ok) << tc.name;
    EXPECT_EQ(g.getGateName(), tc.name);
    EXPECT_EQ(g.getQubit(), 4u);
    EXPECT_EQ(g.getAngle(), 12.5);
  }
}

// 0.00001 is written as 1e-05 (see AngleFormatting), and reading that text gives back 1.
TEST(CircuitJson, ExponentAnglesReadAsMantissa) {
  gate_unit g;
  EXPECT_TRUE(g.parseFromJSON(gate_unit("Rz", 0, 0.00001).toJSON()));
  EXPECT_EQ(g.getAngle(), 1.0);
}

// Each text fails because its counts disagree with its layers: zero layers counted but one given,
// no qubits, or one layer counted but none given.
TEST(CircuitJson, ReaderFailures) {
  circuit c;
  EXPECT_FALSE(c.parseFromJSON("{\n \"circuit number\" : 0,\n \"qubit number\" : 2,\n \"circuit\" : [{}]\n}"));
  EXPECT_FALSE(c.parseFromJSON("{\n \"circuit number\" : 1,\n \"qubit number\" : 0,\n \"circuit\" : [{}]\n}"));
  EXPECT_FALSE(c.parseFromJSON("{\n \"circuit number\" : 1,\n \"qubit number\" : 1,\n \"circuit\" : []\n}"));
  // The failed reads still store the counts from the last text.
  EXPECT_EQ(c.getCircuitNum(), 1u);
  EXPECT_EQ(c.getQubitNum(), 1u);

  // A missing count prints the message and goes on with 2^64-1.
  std::string text = kBellText;
  // 16 is the length of the quoted key, so this renames the key and leaves the layer count
  // missing.
  text.replace(text.find("\"circuit number\""), 16, "\"layers\"");
  circuit d;
  bool ok = false;
  EXPECT_EQ(stdoutOf([&] { ok = d.parseFromJSON(text); }), "invalid keyword\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.getCircuitNum(), ~0ULL);
  // The layers are still read in full, even though the count fell back.
  EXPECT_EQ(d.getCircuit().size(), 2u);

  // A gate object without "qubit2" reads the fallback and fails the arity check.
  gate_unit g;
  EXPECT_EQ(stdoutOf([&] { EXPECT_FALSE(g.parseFromJSON("{\"gate name\" : \"H\", \"qubit\" : 1, \"angle\" : 2}")); }),
            "invalid keyword\n");
  EXPECT_EQ(g.getQubit2(), ~0ULL);

  // A negative qubit is not turned into a false result. std::invalid_argument reaches the caller.
  EXPECT_THROW(g.parseFromJSON("{\"gate name\" : \"H\", \"qubit\" : -1, \"qubit2\" : 65535, \"angle\" : 2}"),
               std::invalid_argument);
}

TEST(CircuitJson, LayerReaderKeepsEveryGate) {
  circuit_unit layer({gate_unit("X", 0)});
  const std::string text = circuit_unit({gate_unit("H", 0), gate_unit("CNOT", 1, 2)}).toJSON();
  // Make the second gate's arity wrong: it is still kept.
  std::string broken = text;
  // 6 is the length of "CNOT" with its quotes. T keeps qubit2 2 and so fails its arity check.
  broken.replace(broken.find("\"CNOT\""), 6, "\"T\"");
  // The layer read succeeds and replaces the single X with both gates read.
  EXPECT_TRUE(layer.parseFromJSON(broken));
  const std::vector<gate_unit> gates = layer.getCircuitUnit();
  ASSERT_EQ(gates.size(), 2u);
  EXPECT_EQ(gates[1].getGateName(), "T");
  EXPECT_EQ(gates[1].getQubit2(), 2u);
  EXPECT_EQ(layer.getQubitNum(), 1u);  // counts keep their values
}

// Memory running out while layers are replaced or read: std::bad_alloc reaches the
// caller and the object holds what it held.
TEST(Circuit, AFailedAllocationLeavesTheObjectAsItWas) {
  // Layers with more gates than the ones they replace, and values long enough to be
  // read into memory of their own: every step allocates.
  const std::vector<circuit_unit> wider = {circuit_unit({gate_unit("H", 0), gate_unit("X", 1), gate_unit("Y", 2)}),
                                           circuit_unit({gate_unit("I", 0), gate_unit("I", 1), gate_unit("I", 2)})};
  const std::string layerText = "{\n \"circuit unit\" : [{\n \"gate name\" : \"Rx\",\n \"qubit\" : 3,\n"
                                " \"qubit2\" : 65535,\n \"angle\" : 22.5\n}]\n}";
  // A name this long cannot fit in a short-string buffer. The padded angle makes the value read
  // long as well.
  const std::string gateText = "{\n \"gate name\" : \"a gate name too long for any short-string buffer\",\n"
                               " \"qubit\" : 4,\n \"qubit2\" : 65535,\n \"angle\" : 3.00000000000000000000\n}";
  circuit c({circuit_unit({gate_unit("H", 0), gate_unit("I", 1)}), circuit_unit({gate_unit("CNOT", 0, 1)})});
  circuit_unit layer({gate_unit("H", 0), gate_unit("I", 1)});
  gate_unit gate("CNOT", 0, 1);
  struct Case {
    const char* name;
    std::function<void()> op;
    std::function<std::string()> text;
  };
  const Case cases[] = {
      {"circuit's layers replaced", [&] { c.setCircuit(wider); }, [&] { return c.toJSON(); }},
      {"layer read", [&] { layer.parseFromJSON(layerText); }, [&] { return layer.toJSON(); }},
      {"gate read", [&] { gate.parseFromJSON(gateText); }, [&] { return gate.toJSON(); }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Taken before any failure, so each failed attempt can be compared with the original text.
    const std::string before = cs.text();
    long failures = 0;
    // After each failure the callback checks that the object still writes the text it wrote
    // before. The count returned is compared with the failures seen.
    const long allocations = failing_allocation::fail_each_allocation(cs.op, [&](long) {
      ++failures;
      EXPECT_EQ(cs.text(), before);
    });
    EXPECT_GT(allocations, 0);
    EXPECT_EQ(failures, allocations);
    // Once the helper is done, the text must differ. This shows that each case really changes the
    // object, so the unchanged text seen on failure is not just an operation that does nothing.
    EXPECT_NE(cs.text(), before);
  }
}
