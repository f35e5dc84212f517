// Reads the limits, usage and reclaimable page cache of this process's memory cgroups
// (v1 and v2) and of their ancestors.
#include "engine/cgroup_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace veltor {

namespace {

// The file pages on the group's LRU lists, which the kernel writes back or drops
// under pressure before it kills anything. Shared memory (tmpfs, shmem) sits on the
// anonymous lists, so it is not among them, though it is part of "cache" and "file".
// v1 names the counts over the whole subtree with "total_", as usage_in_bytes counts
// the subtree; v2's memory.stat counts the subtree under the plain names.
std::size_t reclaimable_file_pages(const std::string& stat_path, cgroup_version version) {
  const char* inactive = version == cgroup_version::v1 ? "total_inactive_file" : "inactive_file";
  const char* active = version == cgroup_version::v1 ? "total_active_file" : "active_file";
  std::ifstream in(stat_path);
  std::string line, key;
  std::size_t pages = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned long long value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == inactive || key == active) pages += static_cast<std::size_t>(value);
  }
  return pages;
}

// v1 writes "no limit" as the largest page-aligned long rather than "max"; no real
// limit comes near it.
constexpr std::size_t kNoLimit = std::size_t(1) << 62;

}  // namespace

bool read_cgroup_number(const std::string& path, std::size_t& value) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9') return false;
  value = static_cast<std::size_t>(std::strtoull(word.c_str(), nullptr, 10));
  return true;
}

cgroup_paths find_cgroup_paths(const std::string& proc_self_cgroup, const std::string& v1_controller) {
  std::istringstream in(proc_self_cgroup);
  std::string line;
  cgroup_paths paths;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) paths.v2 = path;
    std::stringstream list(controllers);
    std::string c;
    while (std::getline(list, c, ','))
      if (c == v1_controller) paths.v1 = path;
  }
  return paths;
}

std::vector<std::string> cgroup_levels(const std::string& mount, const std::string& path) {
  std::vector<std::string> levels;
  std::string level = path;
  while (true) {
    levels.push_back(mount + (level == "/" ? "" : level));
    if (level.empty() || level == "/") break;
    const std::size_t slash = level.find_last_of('/');
    level = slash == 0 || slash == std::string::npos ? "/" : level.substr(0, slash);
  }
  return levels;
}

std::size_t cgroup_room(const std::string& mount, const std::string& path, cgroup_version version) {
  const char* limit_file = version == cgroup_version::v1 ? "memory.limit_in_bytes" : "memory.max";
  const char* usage_file = version == cgroup_version::v1 ? "memory.usage_in_bytes" : "memory.current";
  std::size_t room = SIZE_MAX;
  for (const std::string& dir : cgroup_levels(mount, path)) {
    std::size_t limit = 0, usage = 0;
    // memory.stat is read only where there is a limit: it is costly for the kernel to
    // write, v1's with its totals over the subtree most of all.
    if (read_cgroup_number(dir + "/" + limit_file, limit) && limit < kNoLimit &&
        read_cgroup_number(dir + "/" + usage_file, usage)) {
      const std::size_t reclaimable = reclaimable_file_pages(dir + "/memory.stat", version);
      // The counters are read one after the other, so the cache may briefly exceed usage.
      const std::size_t used = usage - (reclaimable < usage ? reclaimable : usage);
      const std::size_t left = limit > used ? limit - used : 0;
      if (left < room) room = left;
    }
  }
  return room;
}

std::size_t cgroup_available(const std::string& proc_self_cgroup, const std::string& v1_mount,
                             const std::string& v2_mount) {
  const cgroup_paths paths = find_cgroup_paths(proc_self_cgroup, "memory");
  std::size_t room = SIZE_MAX;
  if (!paths.v2.empty()) room = std::min(room, cgroup_room(v2_mount, paths.v2, cgroup_version::v2));
  if (!paths.v1.empty()) room = std::min(room, cgroup_room(v1_mount, paths.v1, cgroup_version::v1));
  return room;
}

std::size_t cgroup_available() {
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  return cgroup_available(text.str(), "/sys/fs/cgroup/memory", "/sys/fs/cgroup");
}

}  // namespace veltor
