// Finds this process's cgroups, walks their levels and reads their number files.
#include "engine/cgroup_walk.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace veltor {

namespace {

// The groups of this process, from the text of /proc/self/cgroup: the v2 group's path
// ("0::PATH"), and the path of the v1 group whose controller list holds
// `v1_controller`; empty where there is none.
struct cgroup_paths {
  std::string v2;
  std::string v1;
};

// A later matching line replaces an earlier one. "0::/a/b" gives v2 = "/a/b", and
// "4:memory,cpu:/c" with v1_controller "memory" gives v1 = "/c".
cgroup_paths find_cgroup_paths(const std::string& proc_self_cgroup, const std::string& v1_controller) {
  std::istringstream in(proc_self_cgroup);
  std::string line;
  cgroup_paths paths;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // The path keeps everything after the second colon, including any further colons.
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    // Only hierarchy id "0" with an empty controller list counts as the v2 group.
    if (line.compare(0, a, "0") == 0 && controllers.empty()) paths.v2 = path;
    std::stringstream list(controllers);
    std::string c;
    while (std::getline(list, c, ','))
      if (c == v1_controller) paths.v1 = path;
  }
  return paths;
}

}  // namespace

bool read_cgroup_number(const std::string& path, std::size_t& value) {
  std::ifstream in(path);
  std::string word;
  // The first word must start with a digit, so a file holding "max" reads as false and value is
  // left untouched. strtoull stops at the first non-digit.
  if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9') return false;
  value = static_cast<std::size_t>(std::strtoull(word.c_str(), nullptr, 10));
  return true;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Levels run from the group up to the mount. Mount "/m" and path "/a/b" give "/m/a/b", "/m/a",
// "/m". A path of "/" or "" gives just "/m".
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

std::size_t least_room_of_levels(const std::string& mount, const std::string& path, cgroup_version version,
                                 const cgroup_level_room& level) {
  // This stays SIZE_MAX when no level reports a limit.
  std::size_t room = SIZE_MAX;
  for (const std::string& dir : cgroup_levels(mount, path)) room = std::min(room, level(dir, version));
  return room;
}

std::size_t least_room_of_groups(const std::string& proc_self_cgroup, const std::string& v1_controller,
                                 const std::string& v1_mount, const std::string& v2_mount,
                                 const cgroup_level_room& level) {
  // Both the v2 group and the v1 group are read when both exist, and the smaller room wins.
  const cgroup_paths paths = find_cgroup_paths(proc_self_cgroup, v1_controller);
  std::size_t room = SIZE_MAX;
  if (!paths.v2.empty()) room = std::min(room, least_room_of_levels(v2_mount, paths.v2, cgroup_version::v2, level));
  if (!paths.v1.empty()) room = std::min(room, least_room_of_levels(v1_mount, paths.v1, cgroup_version::v1, level));
  return room;
}

}  // namespace veltor
