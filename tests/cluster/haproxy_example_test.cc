// The load-balancer example of docs/operations.md ("Several hosts"): the
// HAProxy configuration there is checked by Debian's haproxy (haproxy -c),
// so the example an operator copies is one HAProxy takes.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/run_binary.h"
#include "common/temp_dir.h"

namespace {

// The text of the operations guide's first ```haproxy block.
std::string HaproxyExample() {
  std::ifstream in(std::string(OGB_SOURCE_DIR) + "/docs/operations.md");
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```haproxy") {
      inside = true;
    } else if (inside && line == "```") {
      return block;
    } else if (inside) {
      block += line + "\n";
    }
  }
  return "";
}

TEST(HaproxyExample, TheOperationsGuidesConfigurationIsValid) {
  const std::string example = HaproxyExample();
  ASSERT_NE(example.find("backend"), std::string::npos)
      << "no ```haproxy block in docs/operations.md";
  TempDir dir;
  const std::string path = dir.Write("haproxy.cfg", example);
  test_support::RunOptions run;
  run.program = "/usr/sbin/haproxy";
  const auto r = test_support::RunBinary({"-c", "-f", path}, run);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Configuration file is valid"), std::string::npos)
      << r.out << r.err;
  // The check is no formality: a server without its port is refused.
  std::string broken = example;
  const auto at = broken.find(":3341 check");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, 5, " ");
  const auto bad = test_support::RunBinary({"-c", "-f", dir.Write("broken.cfg", broken)}, run);
  EXPECT_NE(bad.status, 0) << bad.out << bad.err;
}

}  // namespace
