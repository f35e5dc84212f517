// Reads the pids cgroups and RLIMIT_NPROC that bound how many more threads this process may start.
#include "engine/task_limits.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

#include "engine/cgroup_walk.h"
#include "engine/memory_tuning.h"
#include "engine/steady_time.h"

namespace veltor {

namespace {

bool all_digits(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The kernel frees only the initial user namespace's root and capabilities from
// RLIMIT_NPROC: a container's root, mapped to another user outside, is bound like any
// user. Without the file the kernel has no user namespaces, so this is the initial one.
bool in_initial_user_namespace() {
  std::ifstream in("/proc/self/uid_map");
  if (!in) return true;
  unsigned long long inside = 1, outside = 1, count = 0;
  return (in >> inside >> outside >> count) && inside == 0 && outside == 0 && count == 4294967295ULL;
}

// One level's room: pids.max - pids.current (0 when current reaches max); SIZE_MAX where
// the level sets no bound. v1 and v2 name the files alike.
std::size_t pids_level_room(const std::string& dir, cgroup_version) {
  std::size_t limit = 0, current = 0;
  // Some container runtimes leave pids.current out where they set pids.max. Counting
  // such a level as full would start no thread ever; the kernel still enforces its
  // limit, and the levels that show both still bound the room.
  if (!read_cgroup_number(dir + "/pids.max", limit) || !read_cgroup_number(dir + "/pids.current", current))
    return SIZE_MAX;
  return limit > current ? limit - current : 0;
}

// /proc/self/cgroup, the pids files of up to two walks and maybe every process's
// status: too slow to read before each team, so the caller keeps what it got.
struct system_figures final : task_figures {
  std::size_t task_room() override {
    std::size_t room = pids_available(read_text_file("/proc/self/cgroup"), "/sys/fs/cgroup/pids", "/sys/fs/cgroup");
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return room;
    const bool exempt = in_initial_user_namespace() &&
                        (getuid() == 0 || exempt_from_nproc(read_text_file("/proc/self/status")));
    // Counting the user's tasks reads a file per process on the machine.
    const std::size_t tasks = exempt ? 0 : count_user_tasks("/proc", getuid());
    return std::min(room, nproc_room(limit.rlim_cur, exempt, tasks));
  }
};

std::atomic<task_figures*> figures_in_place{nullptr};

task_figures& figures() {
  if (task_figures* in_place = figures_in_place.load(std::memory_order_acquire)) return *in_place;
  static system_figures* const system = new system_figures();  // threads may outlive exit
  return *system;
}

// Made as the engine is loaded, so that no fork() meets it half made.
const bool made_at_load = (figures(), true);

}  // namespace

std::size_t pids_room(const std::string& mount, const std::string& path) {
  return least_room_of_levels(mount, path, cgroup_version::v2, &pids_level_room);
}

std::size_t pids_available(const std::string& proc_self_cgroup, const std::string& v1_mount,
                           const std::string& v2_mount) {
  return least_room_of_groups(proc_self_cgroup, "pids", v1_mount, v2_mount, &pids_level_room);
}

std::size_t nproc_room(unsigned long long limit, bool exempt, std::size_t user_tasks) {
  if (exempt || limit == static_cast<unsigned long long>(RLIM_INFINITY)) return SIZE_MAX;
  // The kernel refuses a new task once the user's count would exceed the limit.
  return limit > user_tasks ? static_cast<std::size_t>(limit - user_tasks) : 0;
}

std::size_t count_user_tasks(const std::string& proc_root, unsigned uid) {
  namespace fs = std::filesystem;
  std::size_t tasks = 0;
  std::error_code error;
  for (fs::directory_iterator it(proc_root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // "self" and "thread-self" would count this process twice.
    if (!all_digits(name)) continue;
    std::ifstream in(it->path() / "status");
    std::string line;
    bool owned = false, seen = false;
    std::size_t threads = 1;  // every process is one task at least
    while (std::getline(in, line)) {
      if (line.compare(0, 4, "Uid:") == 0) {
        seen = true;
        owned = std::strtoull(line.c_str() + 4, nullptr, 10) == uid;
      } else if (line.compare(0, 8, "Threads:") == 0) {
        threads = static_cast<std::size_t>(std::strtoull(line.c_str() + 8, nullptr, 10));
      }
    }
    if (seen && owned) tasks += threads;
  }
  return tasks;
}

bool exempt_from_nproc(const std::string& proc_status_text) {
  constexpr unsigned long long kSysAdmin = 1ULL << 21, kSysResource = 1ULL << 24;
  std::istringstream in(proc_status_text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 7, "CapEff:") == 0)
      return (std::strtoull(line.c_str() + 7, nullptr, 16) & (kSysAdmin | kSysResource)) != 0;
  return false;
}

namespace {

// Until when (steady clock, ns) the last reading's plenty holds; 0: read again.
std::atomic<std::int64_t> plenty_until{0};

}  // namespace

void use_task_figures(task_figures* in_place) noexcept {
  figures_in_place.store(in_place, std::memory_order_release);
  plenty_until.store(0);
}

std::size_t task_room() { return figures().task_room(); }

std::size_t spare_tasks() noexcept {
  if (steady_ns() < plenty_until.load(std::memory_order_relaxed)) return SIZE_MAX;
  std::size_t room = 0;  // unreadable (no memory for the reading): no room
  try {
    room = task_room();
  } catch (...) {
  }
  if (room >= kPlentyOfTasks) {
    plenty_until.store(steady_ns() + kTaskRecheckNs, std::memory_order_relaxed);
    return SIZE_MAX;
  }
  plenty_until.store(0, std::memory_order_relaxed);
  return room > kTaskSlack ? room - kTaskSlack : 0;
}

}  // namespace veltor
