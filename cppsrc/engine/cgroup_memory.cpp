// Reads the limits, usage and reclaimable page cache of this process's memory cgroups
// (v1 and v2) and of their ancestors.
#include "engine/cgroup_memory.h"

#include <cstdint>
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

// One level's room: limit - (usage - reclaimable file pages); SIZE_MAX where the level
// has no limit or no usage.
std::size_t memory_level_room(const std::string& dir, cgroup_version version) {
  const char* limit_file = version == cgroup_version::v1 ? "memory.limit_in_bytes" : "memory.max";
  const char* usage_file = version == cgroup_version::v1 ? "memory.usage_in_bytes" : "memory.current";
  std::size_t limit = 0, usage = 0;
  // memory.stat is read only where there is a limit: it is costly for the kernel to
  // write, v1's with its totals over the subtree most of all.
  if (!read_cgroup_number(dir + "/" + limit_file, limit) || limit >= kNoLimit ||
      !read_cgroup_number(dir + "/" + usage_file, usage))
    return SIZE_MAX;
  const std::size_t reclaimable = reclaimable_file_pages(dir + "/memory.stat", version);
  // The counters are read one after the other, so the cache may briefly exceed usage.
  const std::size_t used = usage - (reclaimable < usage ? reclaimable : usage);
  return limit > used ? limit - used : 0;
}

}  // namespace

std::size_t cgroup_room(const std::string& mount, const std::string& path, cgroup_version version) {
  return least_room_of_levels(mount, path, version, &memory_level_room);
}

std::size_t cgroup_available(const std::string& proc_self_cgroup, const std::string& v1_mount,
                             const std::string& v2_mount) {
  return least_room_of_groups(proc_self_cgroup, "memory", v1_mount, v2_mount, &memory_level_room);
}

std::size_t cgroup_available() {
  return cgroup_available(read_text_file("/proc/self/cgroup"), "/sys/fs/cgroup/memory", "/sys/fs/cgroup");
}

}  // namespace veltor
