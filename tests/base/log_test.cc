#include "base/log.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LoggerTest, LineFormHasDateTimeAndExactlyOneLineBreak) {
  std::ostringstream out;
  auto log = Logger::ToStream("main", out);
  log->Info("Loading Config from '{}'\n", "");
  log->Error("{}", "plain");
  log->Debug("two\nlines");
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string text = out.str();
  std::istringstream lines(text);
  std::string l1, l2, l3, l4;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  EXPECT_TRUE(std::regex_search(l1, stamp));
  EXPECT_EQ(l1.substr(20), "Loading Config from ''");
  EXPECT_EQ(l2.substr(20), "plain");
  EXPECT_EQ(l3.substr(20), "two");
  EXPECT_EQ(l4, "lines");  // later lines unprefixed
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST(LoggerTest, DiscardingLoggerWritesNothing) {
  auto log = Logger::Discard("oaapi");
  log->Info("nothing {}", 1);  // must not crash or write
  EXPECT_EQ(log->name(), "oaapi");
}

}  // namespace
}  // namespace base
