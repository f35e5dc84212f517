// Reads the limits and usage of this process's memory cgroups (v1 and v2) and of
// their ancestors.
#include "engine/cgroup_memory.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace veltor {

namespace {

// A number from the first line of a file; false for "max", a missing file or junk.
bool read_number(const std::string& path, std::size_t& value) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9') return false;
  value = static_cast<std::size_t>(std::strtoull(word.c_str(), nullptr, 10));
  return true;
}

}  // namespace

std::size_t cgroup_room(const std::string& mount, const std::string& path, cgroup_version version) {
  const char* limit_file = version == cgroup_version::v1 ? "memory.limit_in_bytes" : "memory.max";
  const char* usage_file = version == cgroup_version::v1 ? "memory.usage_in_bytes" : "memory.current";
  std::size_t room = SIZE_MAX;
  std::string level = path;
  while (true) {
    std::size_t limit = 0, usage = 0;
    const std::string dir = mount + (level == "/" ? "" : level);
    if (read_number(dir + "/" + limit_file, limit) && read_number(dir + "/" + usage_file, usage)) {
      const std::size_t left = limit > usage ? limit - usage : 0;
      if (left < room) room = left;
    }
    if (level.empty() || level == "/") break;
    const std::size_t slash = level.find_last_of('/');
    level = slash == 0 || slash == std::string::npos ? "/" : level.substr(0, slash);
  }
  return room;
}

std::size_t cgroup_available(const std::string& proc_self_cgroup, const std::string& v1_mount,
                             const std::string& v2_mount) {
  std::istringstream in(proc_self_cgroup);
  std::string line, v2_path, v1_path;
  bool v1 = false;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = path;
    std::stringstream list(controllers);
    std::string c;
    while (std::getline(list, c, ','))
      if (c == "memory") {
        v1 = true;
        v1_path = path;
      }
  }
  std::size_t room = SIZE_MAX;
  if (!v2_path.empty()) {
    const std::size_t r = cgroup_room(v2_mount, v2_path, cgroup_version::v2);
    if (r < room) room = r;
  }
  if (v1) {
    const std::size_t r = cgroup_room(v1_mount, v1_path, cgroup_version::v1);
    if (r < room) room = r;
  }
  return room;
}

std::size_t cgroup_available() {
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  return cgroup_available(text.str(), "/sys/fs/cgroup/memory", "/sys/fs/cgroup");
}

}  // namespace veltor
