// Key-search reader: value scanning, fallbacks and messages, bracket matching, arrays.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_output.h"
#include "engine/simple_json.h"

namespace {

const char* kGate =
    "{\n \"gate name\" : \"CNOT\",\n \"qubit\" : 3,\n \"qubit2\" : 17,\n \"angle\" : -22.5\n}";

}  // namespace

TEST(SimpleJson, ReadsGateObject) {
  simple_json j(kGate);
  const std::string out = stdoutOf([&] {
    EXPECT_EQ(j.getInteger("qubit"), 3);
    EXPECT_EQ(j.getInteger("qubit2"), 17);
    EXPECT_DOUBLE_EQ(j.getDouble("angle"), -22.5);
    EXPECT_EQ(j.getString("gate name"), "CNOT");
  });
  EXPECT_EQ(out, "");
}

TEST(SimpleJson, MissingKeysGiveFallbacksAndMessage) {
  simple_json j(kGate);
  std::string out = stdoutOf([&] { EXPECT_EQ(j.getInteger("qubit3"), -1); });
  EXPECT_EQ(out, "invalid keyword\n");
  out = stdoutOf([&] { EXPECT_EQ(j.getDouble("Angle"), 4294967295.0); });
  EXPECT_EQ(out, "invalid keyword\n");
  out = stdoutOf([&] { EXPECT_EQ(j.getString("name"), ""); });
  EXPECT_EQ(out, "invalid keyword\n");
  out = stdoutOf([&] { EXPECT_TRUE(j.getJSONArray("circuit").empty()); });
  EXPECT_EQ(out, "invalid keyword\n");
}

TEST(SimpleJson, IntegerScanning) {
  EXPECT_EQ(simple_json("{\"a\" : 1 2}").getInteger("a"), 12);
  EXPECT_EQ(simple_json("{\"a\":7,\"b\":8}").getInteger("b"), 8);
  EXPECT_THROW(simple_json("{\"a\" : -5}").getInteger("a"), std::invalid_argument);
  EXPECT_THROW(simple_json("{\"a\" : \"5\"}").getInteger("a"), std::invalid_argument);
  EXPECT_THROW(simple_json("{\"a\" : 99999999999}").getInteger("a"), std::out_of_range);
  // No colon after the key: reading starts at the beginning of the text.
  EXPECT_EQ(simple_json("42 \"a\"").getInteger("a"), 42);
}

TEST(SimpleJson, DoubleScanning) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"{\"x\" : 1e-05}", 1.0},   {"{\"x\" : 1.2.3}", 1.2}, {"{\"x\" : +3.5}", 3.5},
      {"{\"x\" : 1 . 5}", 1.5},   {"{\"x\" : 90}", 90.0},   {"{\"x\" : -0.25,}", -0.25},
      {"{\"x\" : .5}", 0.5},      {"{\"x\" : 5.}", 5.0},    {"{\"x\" : -.5}", -0.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(simple_json(c.text).getDouble("x"), c.expected) << c.text;
  EXPECT_THROW(simple_json("{\"x\" : -}").getDouble("x"), std::invalid_argument);
  EXPECT_THROW(simple_json("{\"x\" : abc}").getDouble("x"), std::invalid_argument);
  EXPECT_THROW(simple_json("{\"x\" : +}").getDouble("x"), std::invalid_argument);
  EXPECT_THROW(simple_json("{\"x\" : .}").getDouble("x"), std::invalid_argument);
  EXPECT_THROW(simple_json("{\"x\" : " + std::string(400, '9') + "}").getDouble("x"), std::out_of_range);
  // A sign after digits ends the number.
  EXPECT_DOUBLE_EQ(simple_json("{\"x\" : 4-2}").getDouble("x"), 4.0);
}

// A program may switch LC_NUMERIC to a comma-decimal locale (Python's
// locale.setlocale(LC_ALL, "") under a German LANG does); the text keeps its '.'.
// The locale is compiled into a temporary folder, as the machine need not have it.
TEST(SimpleJson, DoubleIgnoresTheCLocale) {
  char folder[] = "/tmp/simple_json_locale_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string command = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  const bool made = std::system(command.c_str()) == 0;
  setenv("LOCPATH", dir.c_str(), 1);
  const bool set = made && std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  double plain = 0.0;
  double read = 0.0;
  if (set) {
    plain = std::strtod("0.5", nullptr);
    read = simple_json("{\"angle\" : 0.5}").getDouble("angle");
    std::setlocale(LC_NUMERIC, "C");
  }
  unsetenv("LOCPATH");
  std::system(("rm -rf " + dir).c_str());
  if (!set) GTEST_SKIP() << "no comma-decimal locale could be made (localedef, package locales)";
  ASSERT_EQ(plain, 0.0);  // the locale really reads "0.5" as 0
  EXPECT_EQ(read, 0.5);
}

TEST(SimpleJson, StringScanning) {
  EXPECT_EQ(simple_json("{\"s\" : \"a\\\"b\"}").getString("s"), "a\\");
  EXPECT_EQ(simple_json("{\"s\" : \"open").getString("s"), "open");
  // A quoted value equal to the key earlier in the text is taken for the key.
  EXPECT_EQ(simple_json("{\"a\" : \"b\", \"c\" : 1, \"b\" : 2}").getInteger("b"), 1);
}

TEST(SimpleJson, PairPositions) {
  using V = std::vector<unsigned long>;
  EXPECT_EQ(simple_json::getPairPosition("{a{b}c}", '{', '}', 0), (V{0, 6}));
  EXPECT_EQ(simple_json::getPairPosition("{a{b}c}", '{', '}', 1), (V{2, 4}));
  EXPECT_EQ(stdoutOf([] { EXPECT_EQ(simple_json::getPairPosition("x{", '{', '}', 0), (V{1, 0})); }), "");
  EXPECT_EQ(stdoutOf([] { EXPECT_EQ(simple_json::getPairPosition("{", '{', '}', 0), (V{0, 0})); }),
            "Invalid pair chars.\n");
  // Equal open and close characters never match.
  EXPECT_EQ(stdoutOf([] { EXPECT_EQ(simple_json::getPairPosition("|a|", '|', '|', 0), (V{0, 0})); }),
            "Invalid pair chars.\n");
  // Start beyond the text: nothing found, no read past the end.
  EXPECT_EQ(simple_json::getPairPosition("{}", '{', '}', 10)[0], std::string::npos);
}

TEST(SimpleJson, SubJson) {
  simple_json j("ab[c[d]e]f");
  EXPECT_EQ(j.getSubJSON('[', ']', 0), "[c[d]e]");
  EXPECT_EQ(j.getSubJSON('[', ']', 3), "[d]");
  EXPECT_THROW(j.getSubJSON('{', '}', 0), std::out_of_range);
  // Unmatched opening character: the rest of the text.
  EXPECT_EQ(simple_json("xx[yy").getSubJSON('[', ']', 0), "[yy");
}

TEST(SimpleJson, Arrays) {
  const std::string layer =
      "{\n \"circuit unit\" : [{\n \"gate name\" : \"H\",\n \"qubit\" : 0\n}, {\n \"gate name\" : "
      "\"I\",\n \"qubit\" : 1\n}]\n}";
  const std::vector<std::string> objs = simple_json(layer).getJSONArray("circuit unit");
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0], "{\n \"gate name\" : \"H\",\n \"qubit\" : 0\n}");
  EXPECT_EQ(objs[1], "{\n \"gate name\" : \"I\",\n \"qubit\" : 1\n}");

  EXPECT_EQ(stdoutOf([] { EXPECT_TRUE(simple_json("{\"a\" : []}").getJSONArray("a").empty()); }), "");

  // Nested objects stay inside their element.
  const auto nested = simple_json("{\"a\" : [{\"b\" : [{\"c\" : 1}]}, {\"d\" : 2}]}").getJSONArray("a");
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0], "{\"b\" : [{\"c\" : 1}]}");
  EXPECT_EQ(nested[1], "{\"d\" : 2}");

  // The array is found wherever its key stands.
  const std::string longText = "{\"pad\" : \"" + std::string(100000, 'x') + "\", \"arr\" : [{\"q\" : 5}]}";
  const auto far = simple_json(longText).getJSONArray("arr");
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(simple_json(far[0]).getInteger("q"), 5);

  EXPECT_THROW(simple_json("{\"a\" : 1}").getJSONArray("a"), std::out_of_range);
}

TEST(SimpleJson, ArbitraryTextGivesValuesOrStandardErrors) {
  // Random texts built from the characters the scanner reacts to; every accessor must
  // return or throw a standard conversion error, never read outside the text (the
  // sanitizer build checks the reads).
  const std::string alphabet = "{}[]:\", .-+e0123456789kq";
  std::mt19937 rng(12345);
  testing::internal::CaptureStdout();
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t len = rng() % 40;
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    if (rng() % 2) text.insert(rng() % (text.size() + 1), "\"k\"");
    simple_json j(text);
    try { j.getInteger("k"); } catch (const std::invalid_argument&) {} catch (const std::out_of_range&) {}
    try { j.getDouble("k"); } catch (const std::invalid_argument&) {} catch (const std::out_of_range&) {}
    EXPECT_NO_THROW(j.getString("k"));
    try {
      for (const std::string& object : j.getJSONArray("k")) {
        EXPECT_EQ(object.front(), '{');
        EXPECT_EQ(object.back(), '}');
      }
    } catch (const std::out_of_range&) {
    }
    try { j.getSubJSON('{', '}', rng() % (text.size() + 2)); } catch (const std::out_of_range&) {}
    const auto p = simple_json::getPairPosition(text, '[', ']', rng() % (text.size() + 2));
    if (p[0] != std::string::npos) {
      EXPECT_LT(p[0], text.size());
    }
    EXPECT_TRUE(p[1] == 0 || p[1] < text.size());
  }
  testing::internal::GetCapturedStdout();
}
