// The task limits reader on fake pids hierarchies and a fake /proc in a temporary folder, and on this machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "fake_folder.h"
#include "engine/task_limits.h"

namespace {

namespace fs = std::filesystem;

// One level of a fake hierarchy. An empty string leaves the file out.
struct Level {
  std::string dir;      // below the mount, "" for the mount's root
  std::string max;      // pids.max: "max" or a number
  std::string current;  // pids.current
};

// A throwaway folder that holds the fake hierarchies and /proc of one test.
class TaskLimits : public veltor_testing::FakeFolderTest {
 protected:
  // Builds the levels under root_/name; returns the mount point.
  std::string hierarchy(const std::string& name, const std::vector<Level>& levels) {
    const fs::path mount = root_ / name;
    fs::create_directories(mount);
    for (const Level& l : levels) {
      const fs::path dir = mount / l.dir;
      fs::create_directories(dir);
      if (!l.max.empty()) write(dir / "pids.max", l.max + "\n");
      if (!l.current.empty()) write(dir / "pids.current", l.current + "\n");
    }
    return mount.string();
  }

};

// A /proc/<pid>/status as the kernel writes it, cut to the lines around the ones read.
std::string status(const std::string& uids, const std::string& threads) {
  std::string text = "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t100\nPPid:\t1\n";
  if (!uids.empty()) text += "Uid:\t" + uids + "\nGid:\t" + uids + "\n";
  text += "FDSize:\t64\nVmRSS:\t    1024 kB\n";
  if (!threads.empty()) text += "Threads:\t" + threads + "\n";
  return text + "SigQ:\t0/63541\nCapEff:\t0000000000000000\n";
}

TEST_F(TaskLimits, RoomIsTheLeastOverTheLevelsWalkedUp) {
  // v1 and v2 name the files alike; the rows name the layouts they come from.
  struct Case {
    const char* name;
    std::vector<Level> levels;
    std::string path;
    std::size_t room;
  };
  const std::vector<Case> cases = {
      {"v2 no limit anywhere", {{"", "", "3"}, {"a", "max", "3"}}, "/a/b", SIZE_MAX},
      {"own level", {{"", "", ""}, {"a", "100", "40"}}, "/a", 60},
      {"v2 ancestor tighter",
       {{"", "", "900"}, {"a", "50", "45"}, {"a/b", "100", "10"}}, "/a/b", 5},
      {"v1 own level tighter",
       {{"", "4096", "900"}, {"a", "500", "45"}, {"a/b", "20", "10"}}, "/a/b", 10},
      {"v2 at max", {{"a", "32", "32"}}, "/a", 0},
      // pids.current may pass pids.max when the limit is lowered under running tasks.
      {"v1 current over max", {{"a", "32", "40"}}, "/a", 0},
      {"v2 max text", {{"a", "max", "40"}}, "/a", SIZE_MAX},
      {"v1 no pids.max", {{"a", "", "40"}}, "/a", SIZE_MAX},
      {"v2 junk in pids.max", {{"a", "lots", "40"}}, "/a", SIZE_MAX},
      {"v2 no pids.current", {{"a", "100", ""}}, "/a", SIZE_MAX},
      {"v1 no pids.current, ancestor bounds",
       {{"a", "64", "60"}, {"a/b", "8", ""}}, "/a/b", 4},
      {"v2 path of the root", {{"", "64", "10"}}, "/", 54},
      // Inside a container the host's path is not in the mounted tree, whose root is
      // the container's group.
      {"v1 path missing from the tree", {{"", "64", "10"}}, "/docker/0123abcd", 54},
      {"v2 path missing from the tree",
       {{"", "", ""}, {"kubepods", "1000", "10"}}, "/kubepods/pod1/0123abcd", 990},
  };
  for (const Case& c : cases) {
    const std::string mount = hierarchy(c.name, c.levels);
    EXPECT_EQ(veltor::pids_room(mount, c.path), c.room) << c.name;
  }
  EXPECT_EQ(veltor::pids_room((root_ / "nothing").string(), "/a"), SIZE_MAX);
}

TEST_F(TaskLimits, AvailableReadsTheGroupsThatProcSelfCgroupNames) {
  // v1: /grp has 40 tasks of room. v2: /svc/app has 30, /svc/big 500.
  const std::string v1 = hierarchy("v1", {{"", "", ""}, {"grp", "100", "60"}});
  const std::string v2 = hierarchy("v2", {{"", "", ""},
                                          {"svc", "1000", "470"},
                                          {"svc/app", "40", "10"},
                                          {"svc/big", "max", "460"}});
  struct Case {
    const char* text;
    std::size_t room;
  };
  const std::vector<Case> cases = {
      {"8:pids:/grp\n", 40},
      {"5:cpu,pids:/grp\n", 40},
      {"0::/svc/app\n", 30},
      {"0::/svc/big\n", 530},
      {"8:pids:/grp\n0::/svc/app\n", 30},
      {"9:name=systemd:/\n8:pids:/grp\n4:memory:/x\n0::/svc/big\n", 40},
      // Only the pids controller's line names the v1 group.
      {"4:memory:/grp\n1:name=pids:/grp\n", SIZE_MAX},
      {"", SIZE_MAX},
      {"junk\n8:pids\n0:/svc/app\n8:pids:/grp\n", 40},
  };
  for (const Case& c : cases)
    EXPECT_EQ(veltor::pids_available(c.text, v1, v2), c.room) << c.text;
}

TEST(TaskLimitsNproc, RoomUnderTheLimit) {
  struct Case {
    unsigned long long limit;
    bool exempt;
    std::size_t tasks;
    std::size_t room;
  };
  const std::vector<Case> cases = {
      {RLIM_INFINITY, false, 500, SIZE_MAX},
      {100, true, 500, SIZE_MAX},
      {100, false, 40, 60},
      {100, false, 100, 0},
      {100, false, 150, 0},
      {0, false, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(veltor::nproc_room(c.limit, c.exempt, c.tasks), c.room)
        << c.limit << (c.exempt ? " exempt " : " ") << c.tasks;
}

TEST_F(TaskLimits, CountsTheThreadsOfTheRealUidsProcesses) {
  const fs::path proc = root_ / "proc";
  write(proc / "1" / "status", status("0\t0\t0\t0", "3"));
  write(proc / "100" / "status", status("1000\t1000\t1000\t1000", "4"));
  // The real uid is the first field; the kernel counts a task against it alone.
  write(proc / "101" / "status", status("1000\t0\t0\t0", "2"));
  write(proc / "102" / "status", status("0\t1000\t1000\t1000", "7"));
  write(proc / "103" / "status", status("1000\t1000\t1000\t1000", ""));  // one task at least
  write(proc / "104" / "status", status("", "9"));                      // owner unknown
  fs::create_directories(proc / "105");                                  // ended while read
  write(proc / "self" / "status", status("1000\t1000\t1000\t1000", "50"));
  write(proc / "12a" / "status", status("1000\t1000\t1000\t1000", "50"));
  fs::create_directories(proc / "sys");
  write(proc / "uptime", "1.0 2.0\n");

  EXPECT_EQ(veltor::count_user_tasks(proc.string(), 1000), 4u + 2u + 1u);
  EXPECT_EQ(veltor::count_user_tasks(proc.string(), 0), 3u + 7u);
  EXPECT_EQ(veltor::count_user_tasks(proc.string(), 5), 0u);
  EXPECT_EQ(veltor::count_user_tasks((root_ / "nothing").string(), 0), 0u);
}

TEST(TaskLimitsNproc, ExemptWithSysAdminOrSysResource) {
  struct Case {
    const char* name;
    std::string text;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {"sys_admin", "CapInh:\t0000000000000000\nCapEff:\t0000000000200000\n", true},
      {"sys_resource", "CapEff:\t0000000001000000\nCapBnd:\t000001ffffffffff\n", true},
      {"all", "CapEff:\t000001ffffffffff\n", true},
      {"others only", "CapEff:\t00000000a80425fb\n", false},
      // Permitted but not effective frees nothing.
      {"permitted only", "CapPrm:\t000001ffffffffff\nCapEff:\t0000000000000000\n", false},
      {"no CapEff", "CapPrm:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(veltor::exempt_from_nproc(c.text), c.exempt) << c.name;
}

// Says the same room every time and counts how often it is asked.
struct FixedTaskFigures : veltor::task_figures {
  explicit FixedTaskFigures(std::size_t room) : room(room) {}
  std::size_t task_room() override {
    ++readings;
    return room;
  }
  std::size_t room;
  int readings = 0;
};

TEST(TaskLimitsFigures, FiguresInPlaceAnswerUntilRemoved) {
  FixedTaskFigures seven(7), eleven(11);
  veltor::use_task_figures(&seven);
  EXPECT_EQ(veltor::task_room(), 7u);
  veltor::use_task_figures(&eleven);
  EXPECT_EQ(veltor::task_room(), 11u);
  veltor::use_task_figures(nullptr);
  veltor::task_room();
  EXPECT_EQ(seven.readings, 1);
  EXPECT_EQ(eleven.readings, 1);
}

TEST(TaskLimitsFigures, ThisMachineLeavesRoom) {
  // Whether a pids group or RLIMIT_NPROC binds this run is not known here, but a
  // machine that runs the tests in threads has room for more.
  EXPECT_GT(veltor::task_room(), 0u);
}

}  // namespace
