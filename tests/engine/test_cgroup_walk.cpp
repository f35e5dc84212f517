// The walk that both cgroup readers share, with a level rule of the test's own: which
// folders it visits, in which hierarchy, and the least room it takes over them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/cgroup_walk.h"

namespace {

using veltor::cgroup_version;

TEST(CgroupWalk, VisitsTheGroupAndEachAncestorUpToTheMountsRoot) {
  struct Case {
    const char* path;
    std::vector<std::string> levels;
  };
  const std::vector<Case> cases = {
      {"/a/b/c", {"/m/a/b/c", "/m/a/b", "/m/a", "/m"}},
      {"/a", {"/m/a", "/m"}},
      {"/", {"/m"}},
      {"", {"/m"}},
  };
  for (const Case& c : cases) EXPECT_EQ(veltor::cgroup_levels("/m", c.path), c.levels) << c.path;
}

TEST(CgroupWalk, TakesTheLeastRoomOfAnyLevelInBothHierarchies) {
  // Rooms by folder; a folder not listed sets no bound.
  const std::map<std::string, std::size_t> rooms = {
      {"/v2/svc", 30}, {"/v2/svc/app", 50}, {"/v1/grp", 20}, {"/v1", 70}};
  std::vector<std::string> visited;
  const veltor::cgroup_level_room level = [&](const std::string& dir, cgroup_version version) {
    visited.push_back(dir + (version == cgroup_version::v1 ? " v1" : " v2"));
    const auto it = rooms.find(dir);
    return it == rooms.end() ? SIZE_MAX : it->second;
  };

  EXPECT_EQ(veltor::least_room_of_levels("/v2", "/svc/app", cgroup_version::v2, level), 30u);
  EXPECT_EQ(visited, (std::vector<std::string>{"/v2/svc/app v2", "/v2/svc v2", "/v2 v2"}));
  EXPECT_EQ(veltor::least_room_of_levels("/v2", "/other", cgroup_version::v2, level), SIZE_MAX);

  struct Case {
    const char* text;
    std::size_t room;
  };
  const std::vector<Case> cases = {
      {"0::/svc/app\n", 30},
      {"5:cpu,pids:/grp\n", SIZE_MAX},  // a v1 line of other controllers names no group
      {"5:cpu,memory:/grp\n", 20},
      {"5:memory:/grp\n0::/svc/app\n", 20},
      {"5:memory:/\n0::/\n", 70},
      {"", SIZE_MAX},
      {"junk\n", SIZE_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(veltor::least_room_of_groups(c.text, "memory", "/v1", "/v2", level), c.room) << c.text;
}

}  // namespace
