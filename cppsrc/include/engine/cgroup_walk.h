// The walk over this process's cgroups that the memory and task readers share: the
// groups named in /proc/self/cgroup, each level from the group up to its mount's root,
// and the least room that any level leaves. Each reader gives only its rule for one level.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace veltor {

enum class cgroup_version { v1, v2 };

// For tests, which check the walk's order: the folders of the group at `path` in the
// hierarchy mounted at `mount` and of each ancestor, the group's own first, the
// mount's root last.
std::vector<std::string> cgroup_levels(const std::string& mount, const std::string& path);

// A number from the first word of a file; false for "max", a missing file or junk.
bool read_cgroup_number(const std::string& path, std::size_t& value);

// A whole file's text; empty where it cannot be read.
std::string read_text_file(const std::string& path);

// The room that one level (its folder, and the hierarchy's version) leaves; SIZE_MAX
// where the level sets no bound.
using cgroup_level_room = std::function<std::size_t(const std::string& dir, cgroup_version version)>;

// The least room over the levels of the group at `path` (as /proc/self/cgroup names
// it) in the hierarchy mounted at `mount`; SIZE_MAX when no level sets a bound. Inside
// a container the path may be missing from the mounted tree; the walk up then ends at
// the mount's root, which is the container's own group.
std::size_t least_room_of_levels(const std::string& mount, const std::string& path, cgroup_version version,
                                 const cgroup_level_room& level);

// The least room of this process's v2 group and of its v1 group of `v1_controller`,
// given the text of /proc/self/cgroup and the two mount points.
std::size_t least_room_of_groups(const std::string& proc_self_cgroup, const std::string& v1_controller,
                                 const std::string& v1_mount, const std::string& v2_mount,
                                 const cgroup_level_room& level);

}  // namespace veltor
