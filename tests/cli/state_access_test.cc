// The state directory judged for the units' account on a real file system:
// a folder tree in a temporary directory, parts of it given to nobody, as
// systemd gives the units' state folder to their account. Needs root.
#include "check/state_access.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace check {
namespace {

namespace fs = std::filesystem;
using Verdict = StateAccess::Verdict;

// A directory of `mode`, owned by `uid` (root when 0).
void Dir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
}

struct Case {
  const char* name;
  // Builds the tree below `top` (`root` is the units' state folder in it);
  // returns the state directory to judge.
  std::function<std::string(const std::string& root, uid_t, gid_t)> arrange;
  Verdict verdict;
  const char* text_part;  // a piece of the text that says why
};

class JudgeStateAccessTest : public testing::TestWithParam<Case> {};

TEST_P(JudgeStateAccessTest, ForTheUnitsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give directories to another account";
  const auto account = LookUpAccount("nobody");
  ASSERT_TRUE(account.has_value());
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string root = top.path() + "/var-lib-onguard-bridge";
  const std::string dir = GetParam().arrange(root, account->uid, account->gid);
  const bool existed = fs::exists(dir);
  const StateAccess access = JudgeStateAccess(dir, *account, root);
  EXPECT_EQ(access.verdict, GetParam().verdict) << access.text;
  EXPECT_NE(access.text.find(GetParam().text_part), std::string::npos) << access.text;
  EXPECT_EQ(fs::exists(dir), existed);  // judged, never made
}

INSTANTIATE_TEST_SUITE_P(
    Trees, JudgeStateAccessTest,
    testing::Values(
        // Before the units' first start: systemd makes the folder and hands
        // it over, the daemon makes the site's directory in it.
        Case{"BeforeTheFirstStart",
             [](const std::string& root, uid_t, gid_t) { return root + "/site1"; },
             Verdict::kUnitMakes, "StateDirectory="},
        Case{"BeforeAnInstancesFirstStart",
             [](const std::string& root, uid_t, gid_t) {
               Dir(root, 0755);  // made by systemd above another instance's folder
               return root + "/sites/north";
             },
             Verdict::kUnitMakes, "StateDirectory="},
        // A site added after the template's first start: its folder is the
        // account's, so the daemon makes the site's directory.
        Case{"ASiteAddedLater",
             [](const std::string& root, uid_t uid, gid_t gid) {
               Dir(root, 0755);
               Dir(root + "/sites", 0700, uid, gid);
               return root + "/sites/south";
             },
             Verdict::kMakes, "nobody can make it in"},
        // The same site's directory made by root (a check or a daemon run
        // as root): the account cannot open it.
        Case{"ASiteMadeByRoot",
             [](const std::string& root, uid_t uid, gid_t gid) {
               Dir(root, 0755);
               Dir(root + "/sites", 0700, uid, gid);
               Dir(root + "/sites/south", 0700);
               return root + "/sites/south";
             },
             Verdict::kCannot, "chown -R nobody:"},
        // A folder of root's below the state folder is not one systemd
        // makes: the account cannot make the directory in it.
        Case{"BelowAFolderOfRoots",
             [](const std::string& root, uid_t, gid_t) {
               Dir(root + "/sites", 0755);
               return root + "/sites/east";
             },
             Verdict::kCannot, "install -d -o nobody -g "},
        // Outside the state folder nothing makes it for the account.
        Case{"OutsideTheStateFolder",
             [](const std::string& root, uid_t, gid_t) {
               return fs::path(root).parent_path().string() + "/elsewhere/site";
             },
             Verdict::kCannot, "nearest existing parent"},
        Case{"BehindAClosedFolder",
             [](const std::string& root, uid_t uid, gid_t gid) {
               Dir(root + "/closed", 0700);
               Dir(root + "/closed/site", 0700, uid, gid);
               return root + "/closed/site";
             },
             Verdict::kCannot, "cannot pass through"},
        Case{"HandedOver",
             [](const std::string& root, uid_t uid, gid_t gid) {
               Dir(root, 0700, uid, gid);
               Dir(root + "/site", 0700, uid, gid);
               return root + "/site";
             },
             Verdict::kOpens, "nobody can open it"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace check
