// How many more tasks (threads) this process may start, asked before any team or worker starts one.
#pragma once

#include <cstddef>
#include <string>

namespace veltor {

// The readers behind the system's figures, declared here for tests, which give them
// fake folders and texts; the engine asks only spare_tasks().

// Room left under the pids limits of the group at `path` (as /proc/self/cgroup names
// it) in the hierarchy mounted at `mount`, and of each ancestor up to the mount's
// root: the least over the levels of pids.max - pids.current (0 when current reaches
// max). SIZE_MAX when no level sets a limit. A level whose pids.max is "max" or missing
// sets no bound, and so does one without a readable pids.current. v1 and v2 name the
// files alike.
std::size_t pids_room(const std::string& mount, const std::string& path);

// The least pids room of this process's v2 group (line "0::PATH") and v1 pids group
// (the line whose controller list holds "pids"), given the text of /proc/self/cgroup
// and the two mount points.
std::size_t pids_available(const std::string& proc_self_cgroup, const std::string& v1_mount,
                           const std::string& v2_mount);

// RLIMIT_NPROC's room: SIZE_MAX when `limit` is RLIM_INFINITY or the process is exempt,
// else limit - user_tasks (0 when user_tasks reaches limit).
std::size_t nproc_room(unsigned long long limit, bool exempt, std::size_t user_tasks);

// The tasks (threads) of every process whose real uid is `uid`, from the "Uid:" and
// "Threads:" lines of PROC_ROOT/<pid>/status for every numeric entry of `proc_root`.
// Processes that end while it reads are skipped. Only this pid namespace's processes
// show, so inside a container the kernel may count more.
std::size_t count_user_tasks(const std::string& proc_root, unsigned uid);

// Whether the "CapEff:" mask of a /proc/<pid>/status text holds CAP_SYS_ADMIN or
// CAP_SYS_RESOURCE, either of which frees a process from RLIMIT_NPROC.
bool exempt_from_nproc(const std::string& proc_status_text);

// What the system says about tasks. Threads are started only after asking it through
// this interface, so that tests can put a fake in its place.
struct task_figures {
  virtual ~task_figures() = default;
  // More tasks this process may start now: the least of pids_available() for this
  // process (/proc/self/cgroup, /sys/fs/cgroup/pids, /sys/fs/cgroup) and RLIMIT_NPROC's
  // room; SIZE_MAX when nothing limits it. The system's figures read the files on every
  // call: the caller decides how long an answer holds.
  virtual std::size_t task_room() = 0;
};
// Puts `figures` in place of the system's for the whole process (nullptr: the
// system's again). For tests; the caller keeps the object alive while it is in place.
void use_task_figures(task_figures* figures) noexcept;

// For tests too: the room of the figures in place. The engine asks spare_tasks().
std::size_t task_room();

// The tasks that the engine's threads may take now: task_room() less kTaskSlack, left
// for the rest of the process; 0 where the room cannot be read. libgomp ends the whole
// process when it cannot create a thread of a team, so a team must fit in it. A reading that found
// kPlentyOfTasks or more holds for kTaskRecheckNs (SIZE_MAX meanwhile), so that a warm
// process reads no file for its teams; a tighter one is read afresh each time.
std::size_t spare_tasks() noexcept;

}  // namespace veltor
