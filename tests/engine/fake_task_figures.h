// A stand-in for the system's task figures, put in place for one test: a pids limit
// over this process's threads as they are now, or a fixed room.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <dirent.h>

#include "engine/task_limits.h"

namespace veltor_testing {

// The tasks (threads) of this process now.
inline std::size_t tasksNow() {
  std::size_t tasks = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++tasks;
    closedir(dir);
  }
  return tasks;
}

class FakeTaskFigures : public veltor::task_figures {
 public:
  FakeTaskFigures() { veltor::use_task_figures(this); }
  ~FakeTaskFigures() override { veltor::use_task_figures(nullptr); }
  FakeTaskFigures(const FakeTaskFigures&) = delete;
  FakeTaskFigures& operator=(const FakeTaskFigures&) = delete;

  // A room of `tasks` whatever starts; the reading that the engine keeps is dropped.
  void fixedRoom(std::size_t tasks) {
    fixed = tasks;
    counting = false;
    veltor::use_task_figures(this);
  }
  // A limit of `tasks` more than this process has now, as pids.max counts them.
  void limitBeyondNow(std::size_t tasks) {
    limit = tasksNow() + tasks;
    counting = true;
    veltor::use_task_figures(this);
  }

  std::size_t task_room() override {
    ++readings;
    if (!counting.load()) return fixed.load();
    const std::size_t now = tasksNow();
    return limit > now ? limit - now : 0;
  }

  std::atomic<std::size_t> fixed{SIZE_MAX};  // no limit until a test sets one
  std::atomic<bool> counting{false};         // the limit below, over the threads there are
  std::size_t limit = 0;
  std::atomic<int> readings{0};
};

}  // namespace veltor_testing
