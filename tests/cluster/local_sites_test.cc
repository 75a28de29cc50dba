// Directory mode's part in cluster mode that needs no etcd: the site ids
// and the local sites with their hashes, as the scan gives them to
// ownership.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "dirmode/directory_mode.h"

namespace dirmode {
namespace {

std::string Conf(const TempDir& dir, const std::string& devices, const std::string& events) {
  return R"({"DevicesUrl": "file:)" + dir.path() + "/" + devices + R"(", "AlarmsUrl": "file:)" +
         dir.path() + "/" + events + R"("})";
}

TEST(LocalSites, SiteIdsAreThePathsBelowTheDirectory) {
  EXPECT_EQ(DirectoryMode::SiteId("/etc/ob/sites", "/etc/ob/sites/north/a.json"), "north/a.json");
  EXPECT_EQ(DirectoryMode::SiteId("/etc/ob/sites/", "/etc/ob/sites/a.json"), "a.json");
  EXPECT_EQ(DirectoryMode::SiteId("sites", "sites/./b/a.json"), "b/a.json");
  // A directory that is one file (and a -conf daemon): its base name.
  EXPECT_EQ(DirectoryMode::SiteId("/etc/ob/bridge.json", "/etc/ob/bridge.json"), "bridge.json");
}

TEST(LocalSites, EachSiteHasTheHashOfItsThreeFilesOrWhyItCannotRun) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/tree/sub");
  dir.Write("d.tsv", "ID\tNAME\tZENTHRA\n");
  dir.Write("e.tsv", "ID\tNAME\tLEVEL\n");
  dir.Write("tree/a.json", Conf(dir, "d.tsv", "e.tsv"));
  dir.Write("tree/sub/b.json", Conf(dir, "d.tsv", "missing.tsv"));
  dir.Write("tree/c.json", "{not json");
  const std::string root = dir.path() + "/tree";
  auto sites = DirectoryMode::LocalSites(root, std::nullopt);
  ASSERT_EQ(sites.size(), 3u);
  ASSERT_TRUE(sites.contains("a.json"));
  EXPECT_TRUE(sites["a.json"].runnable()) << sites["a.json"].problem;
  EXPECT_EQ(sites["a.json"].conf_path, root + "/a.json");
  EXPECT_FALSE(sites["sub/b.json"].runnable());
  EXPECT_NE(sites["sub/b.json"].problem.find("missing.tsv"), std::string::npos)
      << sites["sub/b.json"].problem;
  EXPECT_FALSE(sites["c.json"].runnable());
  EXPECT_FALSE(sites["c.json"].problem.empty());

  // A change to a mapping file changes the hash; the same bytes again give
  // the same hash.
  const std::string before = sites["a.json"].conf_hash;
  dir.Write("d.tsv", "ID\tNAME\tZENTHRA\n001/001/000\tDoor\tcam\n");
  const std::string changed = DirectoryMode::LocalSites(root, std::nullopt)["a.json"].conf_hash;
  EXPECT_NE(changed, before);
  dir.Write("d.tsv", "ID\tNAME\tZENTHRA\n");
  EXPECT_EQ(DirectoryMode::LocalSites(root, std::nullopt)["a.json"].conf_hash, before);
}

}  // namespace
}  // namespace dirmode
