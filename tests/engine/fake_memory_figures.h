// A stand-in for the system's memory figures, put in place for one test: it says what
// the test sets and counts how often the budget reads the system's room.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/memory_budget.h"

namespace veltor_testing {

// The system room whose measured figure, with nothing kept for reuse, is `figure`:
// the budget keeps kUncountedMemory and a kPageTableShare-th of it back.
inline std::size_t systemRoomLeaving(std::size_t figure) {
  if (figure == 0 || figure == SIZE_MAX) return figure;
  const auto left = [](std::size_t room) {
    const std::size_t headroom = veltor::kUncountedMemory + room / veltor::kPageTableShare;
    return room > headroom ? room - headroom : 0;
  };
  const std::size_t base = figure + veltor::kUncountedMemory;
  std::size_t room = base + base / (veltor::kPageTableShare - 1);
  while (left(room) > figure) --room;
  while (left(room) < figure) ++room;
  return room;
}

class FakeMemoryFigures : public veltor::memory_figures {
 public:
  // `figure` as in systemRoomLeaving, no address-space limit.
  explicit FakeMemoryFigures(std::size_t figure) { leave(figure); veltor::use_memory_figures(this); }
  ~FakeMemoryFigures() override { veltor::use_memory_figures(nullptr); }
  FakeMemoryFigures(const FakeMemoryFigures&) = delete;
  FakeMemoryFigures& operator=(const FakeMemoryFigures&) = delete;

  void leave(std::size_t figure) { system = systemRoomLeaving(figure); }

  std::size_t system_room() override {
    ++readings;
    return system.load();
  }
  bool address_space_limited() override { return address.load() != SIZE_MAX; }
  std::size_t address_space_room() override { return address.load(); }

  std::atomic<std::size_t> system{SIZE_MAX};
  std::atomic<std::size_t> address{SIZE_MAX};  // SIZE_MAX: no limit
  std::atomic<int> readings{0};
};

}  // namespace veltor_testing
