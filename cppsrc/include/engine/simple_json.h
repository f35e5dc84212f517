// Small key-search reader for the engine's own circuit JSON text (not a general JSON
// parser): finds a quoted key and scans the characters after the next colon.
#pragma once

#include <string>
#include <vector>

class simple_json {
 public:
  explicit simple_json(const std::string& text);

  // Missing keys print "invalid keyword" and give the fallback value
  // (-1, 4294967295.0, "", empty vector). Values without digits make the standard
  // conversion functions throw std::invalid_argument / std::out_of_range.
  int getInteger(const std::string& key) const;
  double getDouble(const std::string& key) const;
  std::string getString(const std::string& key) const;
  std::vector<std::string> getJSONArray(const std::string& key) const;

  // Position of the first `open` at or after `start` and of its matching `close`
  // (0 when there is none) within `text`.
  static std::vector<unsigned long> getPairPosition(const std::string& text, char open,
                                                    char close, unsigned long start);
  // The member text from the first `open` at or after `start` to its matching `close`.
  std::string getSubJSON(char open, char close, unsigned long start) const;

 private:
  // Position of the key's opening quote, or npos after printing "invalid keyword".
  std::string::size_type findKey(const std::string& key) const;
  // First character after the colon that follows the key at `keyPos`.
  std::string::size_type valueStart(std::string::size_type keyPos) const;

  std::string text;
};
