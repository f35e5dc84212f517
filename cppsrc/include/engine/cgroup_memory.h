// How much more memory the memory cgroups of this process allow it, counting the
// page cache that the kernel drops before it would kill anything as free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace veltor {

enum class cgroup_version { v1, v2 };

// What the readers of cgroup limits share. The groups of this process, from the text of
// /proc/self/cgroup: the v2 group's path ("0::PATH"), and the path of the v1 group
// whose controller list holds `v1_controller`; empty where there is none.
struct cgroup_paths {
  std::string v2;
  std::string v1;
};
cgroup_paths find_cgroup_paths(const std::string& proc_self_cgroup, const std::string& v1_controller);
// The folders of the group at `path` in the hierarchy mounted at `mount` and of each
// ancestor, the group's own first, the mount's root last.
std::vector<std::string> cgroup_levels(const std::string& mount, const std::string& path);
// A number from the first word of a file; false for "max", a missing file or junk.
bool read_cgroup_number(const std::string& path, std::size_t& value);

// Room left under the memory limits of the group at `path` (as /proc/self/cgroup
// names it) in the hierarchy mounted at `mount`, and of each ancestor: the least over
// the levels of limit - (usage - reclaimable file pages). SIZE_MAX when no level sets
// a limit. A level without a limit ("max" or no file) or without a usage sets no
// bound; a level without memory.stat has nothing reclaimable. Inside a container the
// path may be missing from the mounted tree; the walk up then ends at the mount's
// root, which is the container's own group.
std::size_t cgroup_room(const std::string& mount, const std::string& path, cgroup_version version);

// The least room of this process's v2 group and v1 memory group, given the text of
// /proc/self/cgroup and the two mount points.
std::size_t cgroup_available(const std::string& proc_self_cgroup, const std::string& v1_mount,
                             const std::string& v2_mount);

// The same for this process: /proc/self/cgroup, /sys/fs/cgroup/memory and /sys/fs/cgroup.
std::size_t cgroup_available();

}  // namespace veltor
