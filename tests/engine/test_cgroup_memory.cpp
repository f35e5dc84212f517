// The cgroup reader on fake v1 and v2 hierarchies in a temporary folder: limits,
// usage and the page cache that counts as free, at every level of the walk up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fake_folder.h"
#include "engine/cgroup_memory.h"

namespace {

namespace fs = std::filesystem;
using veltor::cgroup_version;

constexpr std::size_t MiB = std::size_t(1) << 20;

std::string bytes(std::size_t mib) { return std::to_string(mib * MiB); }

// One level of a fake hierarchy. Figures in MiB; an empty string leaves the file out.
struct Level {
  std::string dir;    // below the mount, "" for the mount's root
  std::string limit;  // "max" or a number of MiB
  std::string usage;
  std::optional<std::string> stat;  // memory.stat, in MiB per key; nullopt leaves it out
};

// A throwaway folder that holds the fake hierarchies of one test.
class CgroupMemory : public veltor_testing::FakeFolderTest {
 protected:
  // "key MiB" lines become "key bytes" lines.
  static std::string stat_in_bytes(const std::string& text) {
    std::string out, key;
    std::size_t mib = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      const std::size_t space = line.find(' ');
      if (space != std::string::npos) {
        key = line.substr(0, space);
        mib = std::strtoull(line.c_str() + space + 1, nullptr, 10);
        out += key + " " + bytes(mib) + "\n";
      }
      pos = end + 1;
    }
    return out;
  }

  // Builds the levels under root_/name; returns the mount point.
  std::string hierarchy(const std::string& name, cgroup_version version, const std::vector<Level>& levels) {
    const fs::path mount = root_ / name;
    fs::create_directories(mount);
    const bool v1 = version == cgroup_version::v1;
    for (const Level& l : levels) {
      const fs::path dir = mount / l.dir;
      fs::create_directories(dir);
      auto figure = [](const std::string& mib) {
        return !mib.empty() && mib[0] >= '0' && mib[0] <= '9' ? bytes(std::strtoull(mib.c_str(), nullptr, 10)) : mib;
      };
      if (!l.limit.empty()) write(dir / (v1 ? "memory.limit_in_bytes" : "memory.max"), figure(l.limit) + "\n");
      if (!l.usage.empty()) write(dir / (v1 ? "memory.usage_in_bytes" : "memory.current"), figure(l.usage) + "\n");
      if (l.stat) write(dir / "memory.stat", stat_in_bytes(*l.stat));
    }
    return mount.string();
  }

};

// What the kernel shows for a group whose own processes wrote files and one whose
// memory is its processes' heaps and shared memory. v1 also lists the group's own
// (non-hierarchical) counts; here a child group holds the pages, so they are zero.
const char* kV1Cached =
    "cache 0\nrss 0\nshmem 0\ninactive_file 0\nactive_file 0\n"
    "total_cache 2620\ntotal_rss 200\ntotal_shmem 20\ntotal_mapped_file 30\n"
    "total_inactive_anon 120\ntotal_active_anon 100\ntotal_inactive_file 2000\ntotal_active_file 600\n"
    "total_unevictable 0\n";
const char* kV1Anonymous =
    "cache 400\nrss 2500\nshmem 300\ninactive_file 60\nactive_file 40\n"
    "total_cache 400\ntotal_rss 2500\ntotal_shmem 300\ntotal_mapped_file 10\n"
    "total_inactive_anon 1900\ntotal_active_anon 900\ntotal_inactive_file 60\ntotal_active_file 40\n"
    "total_unevictable 0\n";
const char* kV2Cached =
    "anon 200\nfile 2620\nkernel 30\nshmem 20\nfile_mapped 30\nfile_dirty 0\n"
    "inactive_anon 120\nactive_anon 100\ninactive_file 2000\nactive_file 600\nunevictable 0\n"
    "workingset_refault_file 0\n";
const char* kV2Anonymous =
    "anon 2500\nfile 400\nkernel 30\nshmem 300\nfile_mapped 10\nfile_dirty 0\n"
    "inactive_anon 1900\nactive_anon 900\ninactive_file 60\nactive_file 40\nunevictable 0\n"
    "workingset_refault_file 0\n";

TEST_F(CgroupMemory, RoomOfOneGroupCountsItsFilePagesAsFree) {
  struct Case {
    const char* name;
    cgroup_version version;
    Level group;
    std::size_t room;  // MiB, SIZE_MAX for no bound
  };
  const std::vector<Case> cases = {
      {"v1 plain", cgroup_version::v1, {"g", "1024", "400", ""}, 624},
      {"v2 plain", cgroup_version::v2, {"g", "1024", "400", ""}, 624},
      // 2600 MiB of the 2900 used are file pages: 300 MiB are taken for good.
      {"v1 mostly cached", cgroup_version::v1, {"g", "3072", "2900", kV1Cached}, 2772},
      {"v2 mostly cached", cgroup_version::v2, {"g", "3072", "2900", kV2Cached}, 2772},
      // Only 100 MiB are file pages; the 300 MiB of shared memory count as used.
      {"v1 mostly anonymous", cgroup_version::v1, {"g", "3072", "2900", kV1Anonymous}, 272},
      {"v2 mostly anonymous", cgroup_version::v2, {"g", "3072", "2900", kV2Anonymous}, 272},
      {"v2 max", cgroup_version::v2, {"g", "max", "2900", kV2Anonymous}, SIZE_MAX},
      {"v1 no limit file", cgroup_version::v1, {"g", "", "2900", kV1Anonymous}, SIZE_MAX},
      {"v2 no usage file", cgroup_version::v2, {"g", "3072", "", kV2Cached}, SIZE_MAX},
      {"v1 no usage file", cgroup_version::v1, {"g", "3072", "", kV1Cached}, SIZE_MAX},
      {"v2 no memory.stat", cgroup_version::v2, {"g", "3072", "2900", std::nullopt}, 172},
      {"v1 no memory.stat", cgroup_version::v1, {"g", "3072", "2900", std::nullopt}, 172},
      {"v1 stat of the other version", cgroup_version::v1, {"g", "3072", "2900", kV2Cached}, 172},
      {"v2 stat without file keys", cgroup_version::v2, {"g", "3072", "2900", "anon 2800\nfile 100\n"}, 172},
      // Read one after the other, the counts may briefly exceed the usage.
      {"v2 cache above usage", cgroup_version::v2, {"g", "3072", "2500", kV2Cached}, 3072},
      {"v1 usage above limit", cgroup_version::v1, {"g", "2048", "2900", kV1Anonymous}, 0},
  };
  for (const Case& c : cases) {
    const std::string mount = hierarchy(c.name, c.version, {c.group});
    const std::size_t room = veltor::cgroup_room(mount, "/g", c.version);
    EXPECT_EQ(room, c.room == SIZE_MAX ? SIZE_MAX : c.room * MiB)
        << c.name << ": " << room / MiB << " MiB";
  }
}

TEST_F(CgroupMemory, EveryAncestorBoundsTheRoom) {
  struct Case {
    const char* name;
    cgroup_version version;
    std::vector<Level> levels;
    std::string path;
    std::size_t room;  // MiB
  };
  const std::vector<Case> cases = {
      {"group tighter", cgroup_version::v2,
       {{"", "", "", std::nullopt}, {"a", "4096", "1000", ""}, {"a/b", "1024", "600", ""}}, "/a/b", 424},
      {"parent tighter", cgroup_version::v1,
       {{"", "8192", "100", ""}, {"a", "2048", "1848", ""}, {"a/b", "4096", "500", ""}}, "/a/b", 200},
      // The parent is nearly full of its other children's page cache.
      {"parent's cache counts", cgroup_version::v1,
       {{"a", "3072", "2900", kV1Cached}, {"a/b", "1024", "200", ""}}, "/a/b", 824},
      {"parent's anonymous memory does not", cgroup_version::v2,
       {{"a", "3072", "2900", kV2Anonymous}, {"a/b", "1024", "200", ""}}, "/a/b", 272},
      {"parent without limit", cgroup_version::v2,
       {{"a", "max", "2900", kV2Anonymous}, {"a/b", "1024", "200", ""}}, "/a/b", 824},
      {"root of the mount", cgroup_version::v1,
       {{"", "512", "400", "total_inactive_file 100\n"}, {"a", "2048", "100", ""}}, "/a", 212},
      {"path of the root", cgroup_version::v1, {{"", "512", "400", "total_active_file 100\n"}}, "/", 212},
      // Inside a container the host's path is not in the mounted tree, whose root is
      // the container's group.
      {"path missing from the tree", cgroup_version::v1,
       {{"", "1024", "300", "total_inactive_file 150\ntotal_active_file 50\n"}}, "/docker/0123abcd", 924},
  };
  for (const Case& c : cases) {
    const std::string mount = hierarchy(c.name, c.version, c.levels);
    const std::size_t room = veltor::cgroup_room(mount, c.path, c.version);
    EXPECT_EQ(room, c.room * MiB) << c.name << ": " << room / MiB << " MiB";
  }
}

TEST_F(CgroupMemory, NoLimitAnywhereIsNoBound) {
  const std::string mount = hierarchy("free", cgroup_version::v2,
                                      {{"", "", "", std::nullopt}, {"a", "max", "100", kV2Anonymous}});
  EXPECT_EQ(veltor::cgroup_room(mount, "/a/b/c", cgroup_version::v2), SIZE_MAX);
  EXPECT_EQ(veltor::cgroup_room((root_ / "nothing").string(), "/a", cgroup_version::v1), SIZE_MAX);
  // v1 writes no limit as the largest page-aligned long, over any usage it may show.
  const std::string v1 = hierarchy("v1 free", cgroup_version::v1,
                                   {{"", "", "2900", kV1Anonymous}, {"a", "", "2900", kV1Anonymous}});
  for (const char* dir : {"", "a"})
    write(fs::path(v1) / dir / "memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(veltor::cgroup_room(v1, "/a", cgroup_version::v1), SIZE_MAX);
}

TEST_F(CgroupMemory, AvailableReadsTheGroupsThatProcSelfCgroupNames) {
  // v1: /grp has 400 MiB of room. v2: /svc/app has 300 MiB, /svc/big 1500 MiB.
  const std::string v1 = hierarchy("v1", cgroup_version::v1,
                                   {{"", "", "", std::nullopt},
                                    {"grp", "1024", "724", "total_inactive_file 100\ntotal_active_file 0\n"}});
  const std::string v2 = hierarchy("v2", cgroup_version::v2,
                                   {{"", "", "", std::nullopt},
                                    {"svc", "max", "2100", ""},
                                    {"svc/app", "2048", "1900", "inactive_file 100\nactive_file 52\n"},
                                    {"svc/big", "2048", "548", ""}});
  struct Case {
    const char* text;
    std::size_t room;  // MiB, SIZE_MAX for no bound
  };
  const std::vector<Case> cases = {
      // This kind of machine: v1 controllers and an empty v2 hierarchy.
      {"9:name=systemd:/\n8:pids:/\n4:memory:/grp\n3:cpuset:/\n1:cpu:/\n0::/\n", 400},
      {"4:memory:/grp\n", 400},
      {"6:cpu,memory:/grp\n", 400},
      {"0::/svc/app\n", 300},
      {"0::/svc/big\n", 1500},
      {"4:memory:/grp\n0::/svc/app\n", 300},
      {"4:memory:/grp\n0::/svc/big\n", 400},
      // Only the memory controller's line names the v1 group.
      {"3:cpuset:/grp\n1:name=systemd:/grp\n", SIZE_MAX},
      {"", SIZE_MAX},
      {"junk\n", SIZE_MAX},
  };
  for (const Case& c : cases) {
    const std::size_t room = veltor::cgroup_available(c.text, v1, v2);
    EXPECT_EQ(room, c.room == SIZE_MAX ? SIZE_MAX : c.room * MiB) << c.text << "-> " << room / MiB << " MiB";
  }
}

}  // namespace
