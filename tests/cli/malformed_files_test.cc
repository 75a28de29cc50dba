// Configuration files that the JSON reader refuses, with a password or a
// token at the fault, given to the onguard-bridge binary as a subprocess:
// `-cmd daemon -conf`, `-cmd check -conf` and directory mode's scan report
// the fault's kind and place, and no part of the secret reaches standard
// output or standard error.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/malformed_json.h"
#include "common/run_binary.h"
#include "common/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::MalformedJson;
using test_support::MalformedSecretFiles;
using test_support::PartShown;

using test_support::ExpectedError;

class MalformedFiles : public testing::Test {
 protected:
  void SetUp() override {
    run_.env["ONGUARD_BRIDGE_KEY_FILE"] = dir_.Write("key", "000102030405060708090a0b0c0d0e0f\n");
  }

  TempDir dir_;
  test_support::RunOptions run_;
};

TEST_F(MalformedFiles, DaemonAndCheckShowThePlaceAndNoPartOfTheSecret) {
  for (const MalformedJson& c : MalformedSecretFiles()) {
    SCOPED_TRACE(c.name);
    const std::string location = "file:" + dir_.Write(c.name + ".json", c.text);
    for (const char* command : {"daemon", "check"}) {
      auto r = test_support::RunBinary({"-cmd", command, "-conf", location}, run_);
      EXPECT_EQ(r.status, 1) << command << "\n" << r.out << r.err;
      const std::string output = r.out + r.err;
      EXPECT_EQ(PartShown(output, c.secret), "") << command << "\n" << output;
      EXPECT_NE(output.find(ExpectedError(c)), std::string::npos) << command << "\n" << output;
    }
  }
}

// Every scan reports a configuration that does not load; the first one
// (5 s after the start) reports them all.
TEST_F(MalformedFiles, DirectoryModeShowsThePlaceAndNoPartOfTheSecret) {
  std::filesystem::create_directory(dir_.path() + "/sites");
  const auto cases = MalformedSecretFiles();
  for (const MalformedJson& c : cases) dir_.Write("sites/" + c.name + ".json", c.text);
  test_support::BinaryProcess mode({"-cmd", "daemon", "-confdir", dir_.path() + "/sites"}, run_);
  ASSERT_TRUE(mode.started());
  for (const MalformedJson& c : cases) {
    const std::string path = dir_.path() + "/sites/" + c.name + ".json";
    EXPECT_TRUE(mode.WaitForErr(path + " is turned of because of [json.exception.", 60s))
        << mode.Err();
  }
  EXPECT_EQ(mode.Stop(SIGTERM), 0);
  const std::string err = mode.Err();
  for (const MalformedJson& c : cases) {
    EXPECT_EQ(PartShown(err, c.secret), "") << c.name << "\n" << err;
    const std::string path = dir_.path() + "/sites/" + c.name + ".json";
    EXPECT_NE(err.find(path + " is turned of because of " + ExpectedError(c)), std::string::npos)
        << c.name << "\n"
        << err;
  }
}

}  // namespace
