// How much more memory the memory cgroups of this process allow it, counting the
// page cache that the kernel drops before it would kill anything as free.
#pragma once

#include <cstddef>
#include <string>

#include "engine/cgroup_walk.h"

namespace veltor {

// For tests, which lay out fake cgroup folders: room left under the memory limits of
// the group at `path` (as /proc/self/cgroup names it) in the hierarchy mounted at
// `mount`, and of each ancestor: the least over the levels of limit - (usage -
// reclaimable file pages). SIZE_MAX when no level sets a limit. A level without a
// limit ("max" or no file) or without a usage sets no bound; a level without
// memory.stat has nothing reclaimable.
std::size_t cgroup_room(const std::string& mount, const std::string& path, cgroup_version version);

// For tests too: the least room of this process's v2 group and v1 memory group, given
// the text of /proc/self/cgroup and the two mount points.
std::size_t cgroup_available(const std::string& proc_self_cgroup, const std::string& v1_mount,
                             const std::string& v2_mount);

// The same for this process: /proc/self/cgroup, /sys/fs/cgroup/memory and /sys/fs/cgroup.
std::size_t cgroup_available();

}  // namespace veltor
