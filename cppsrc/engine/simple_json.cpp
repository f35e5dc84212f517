// Key-search reader behind the circuit, layer and gate text readers.
#include "engine/simple_json.h"

#include <charconv>
#include <iostream>
#include <stdexcept>
#include <system_error>

simple_json::simple_json(const std::string& t) : text(t) {}

// Matches the first quoted occurrence of the key anywhere in the text, including inside nested
// objects or string values; a missing key prints a message and returns npos.
std::string::size_type simple_json::findKey(const std::string& key) const {
  const std::string::size_type pos = text.find("\"" + key + "\"");
  if (pos == std::string::npos) std::cout << "invalid keyword" << std::endl;
  return pos;
}

std::string::size_type simple_json::valueStart(std::string::size_type keyPos) const {
  // Without a colon the not-found position plus one wraps to the start of the text.
  return text.find(':', keyPos + 1) + 1;
}

// Spaces are skipped and digits collected up to the first other character, so "1 2" reads as 12; a
// missing key gives -1, and a value with no leading digit, such as "-3", leaves the digits empty
// and std::stoi throws std::invalid_argument.
int simple_json::getInteger(const std::string& key) const {
  const std::string::size_type k = findKey(key);
  if (k == std::string::npos) return -1;
  std::string digits;
  for (std::string::size_type i = valueStart(k); i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == ' ') continue;
    if (ch < '0' || ch > '9') break;
    digits += ch;
  }
  return std::stoi(digits, nullptr, 10);
}

double simple_json::getDouble(const std::string& key) const {
  const std::string::size_type k = findKey(key);
  if (k == std::string::npos) return 4294967295.0;
  std::string number;
  // A sign is taken only before any digit; collection stops at any other character, so "-1.5e3"
  // yields "-1.5".
  for (std::string::size_type i = valueStart(k); i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == ' ') continue;
    if ((ch >= '0' && ch <= '9') || ch == '.') {
      number += ch;
    } else if ((ch == '-' || ch == '+') && number.empty()) {
      number += ch;
    } else {
      break;
    }
  }
  // from_chars reads the text's own '.' whatever the C locale says (strtod would stop
  // at it under a comma-decimal LC_NUMERIC); the errors are those of std::stod.
  const char* first = number.data();
  const char* last = first + number.size();
  // from_chars accepts a leading '-' but not '+', so a '+' is stepped over here.
  if (first != last && *first == '+') ++first;
  double value = 0.0;
  // Only the error code is checked: "1.2.3" parses its prefix 1.2 without error.
  const std::from_chars_result read = std::from_chars(first, last, value);
  if (read.ec == std::errc::invalid_argument) throw std::invalid_argument("stod");
  if (read.ec == std::errc::result_out_of_range) throw std::out_of_range("stod");
  return value;
}

// Returns the characters between the first quote after the colon and the next quote, so an escaped
// quote ends the value; a missing key gives an empty string.
std::string simple_json::getString(const std::string& key) const {
  const std::string::size_type k = findKey(key);
  if (k == std::string::npos) return std::string();
  const std::string::size_type quote = text.find('"', valueStart(k));
  std::string result;
  for (std::string::size_type i = quote + 1; i < text.size() && text[i] != '"'; ++i) {
    result += text[i];
  }
  return result;
}

// Finds the first open at or after start and its matching close by nesting depth, ignoring quotes;
// for "{a{b}c}" from 0 the inner '{' raises depth to 1, its '}' lowers it, and the result is {0,
// 6}. Without a match result[1] stays 0.
std::vector<unsigned long> simple_json::getPairPosition(const std::string& s, char open,
                                                        char close, unsigned long start) {
  std::vector<unsigned long> result{0, 0};
  result[0] = s.find(open, start);
  unsigned long depth = 0;
  for (unsigned long i = result[0] + 1; i < s.size(); ++i) {
    if (s[i] == open) ++depth;
    if (s[i] == close) {
      if (depth == 0) {
        result[1] = i;
        break;
      }
      --depth;
    }
  }
  if (result[0] == result[1]) std::cout << "Invalid pair chars." << std::endl;
  return result;
}

std::string simple_json::getSubJSON(char open, char close, unsigned long start) const {
  const std::vector<unsigned long> p = getPairPosition(text, open, close, start);
  return text.substr(p[0], p[1] - p[0] + 1);
}

std::vector<std::string> simple_json::getJSONArray(const std::string& key) const {
  std::vector<std::string> objects;
  const std::string::size_type k = findKey(key);
  if (k == std::string::npos) return objects;
  const std::string s = getSubJSON('[', ']', k + 1);
  if (s.empty()) {
    std::cout << "Invalid keyword" << std::endl;
    return objects;
  }
  // Starting at 1 steps past the '['; each top-level object is taken in order until no further '{'
  // is found or one is unmatched.
  std::vector<unsigned long> p = getPairPosition(s, '{', '}', 1);
  while (p[0] < p[1] && p[0] != std::string::npos) {
    objects.push_back(s.substr(p[0], p[1] - p[0] + 1));
    p = getPairPosition(s, '{', '}', p[1] + 1);
  }
  return objects;
}
