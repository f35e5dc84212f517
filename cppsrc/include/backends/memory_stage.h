// Out-of-memory errors that say what a call was doing when memory ran out: a plain
// std::bad_alloc reaches Python as a MemoryError whose whole message is "std::bad_alloc".
#pragma once

#include <cstdio>
#include <new>
#include <utility>

#include "engine/memory_budget.h"

namespace veltor {

// A std::bad_alloc with a text of its own (the Python binding raises MemoryError with
// it). It is made where memory has run out, so neither making nor copying it allocates:
// the text lives in the object, cut short if it is longer.
class out_of_memory : public std::bad_alloc {
 public:
  // "out of memory while <stage>", then ": <detail>" when a detail is given.
  out_of_memory(const char* stage, const char* detail) noexcept : names_stage_(stage != nullptr) {
    if (stage == nullptr) std::snprintf(text_, sizeof text_, "%s", detail != nullptr ? detail : "out of memory");
    else if (detail == nullptr) std::snprintf(text_, sizeof text_, "out of memory while %s", stage);
    else std::snprintf(text_, sizeof text_, "out of memory while %s: %s", stage, detail);
  }
  // A report that names no stage yet (igraph's, say); the stage it passes through adds its own.
  explicit out_of_memory(const char* detail) noexcept : out_of_memory(nullptr, detail) {}

  const char* what() const noexcept override { return text_; }
  bool names_stage() const noexcept { return names_stage_; }

 private:
  char text_[384];
  bool names_stage_;
};

// Runs `work` and returns what it returns. A std::bad_alloc that leaves it without
// saying what it was for becomes an out_of_memory naming `stage` (a phrase such as
// "reading the circuit graph"); errors that already say so go on unchanged:
// memory_exhausted, whose text names the step that did not fit, and an out_of_memory
// from an inner stage. Works across threads too, since the text travels in the
// exception itself (a part's failure is raised on the caller's thread).
template <class Work>
decltype(auto) in_stage(const char* stage, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const memory_exhausted&) {
    throw;
  } catch (const out_of_memory& e) {
    if (e.names_stage()) throw;
    throw out_of_memory(stage, e.what());
  } catch (const std::bad_alloc&) {
    throw out_of_memory(stage, nullptr);
  }
}

}  // namespace veltor
