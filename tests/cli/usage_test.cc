// The usage listing and -version of the onguard-bridge executable, run as a
// subprocess: -h names every command with its line and every environment
// variable the program reads; -version prints the packaged version.
#include "cli/usage.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "common/run_binary.h"

namespace {

using test_support::RunBinary;

// Every command of the program (the values of -cmd that do something).
const std::vector<std::string> kCommandNames = {
    "daemon",     "devices", "events", "directories", "login",   "test",
    "get_events", "check",   "keygen", "encipher",    "cluster",
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The ONGUARD_BRIDGE_* names written as text literals anywhere in src/: the
// variables the program reads, and the journal field it writes (which is
// no variable of the environment and is left out).
std::set<std::string> EnvironmentNamesInSources() {
  static const std::regex literal("\"(ONGUARD_BRIDGE_[A-Z0-9_]+)\"");
  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(OGB_SOURCE_DIR) + "/src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    const std::string text = test_support::ReadFile(entry.path().string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal);
         it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1]);
    }
  }
  names.erase("ONGUARD_BRIDGE_CONF");  // a field of the journal's records
  return names;
}

// The version in the first line of debian/changelog: "onguard-bridge (V) ...".
std::string PackagedVersion() {
  std::ifstream in(std::string(OGB_SOURCE_DIR) + "/debian/changelog");
  std::string first;
  std::getline(in, first);
  std::smatch m;
  static const std::regex head(R"(^onguard-bridge \(([^)]+)\) )");
  if (!std::regex_search(first, m, head)) return "<no version in: " + first + ">";
  return m[1];
}

TEST(Usage, HelpNamesEveryCommandWithItsLine) {
  auto r = RunBinary({"-h"});
  EXPECT_EQ(r.status, 2);
  const std::vector<std::string> lines = Lines(r.err);
  for (const std::string& name : kCommandNames) {
    SCOPED_TRACE(name);
    // "  name", spaces, and a line of help.
    const std::regex line("  " + name + " +[^ ].*");
    int found = 0;
    for (const std::string& l : lines) found += std::regex_match(l, line) ? 1 : 0;
    EXPECT_EQ(found, 1) << r.err;
  }
}

// The listing is made from the table: each entry's own line, and the table
// holds the program's commands, no more.
TEST(Usage, HelpShowsTheCommandTable) {
  std::set<std::string> names;
  for (const cli::CommandEntry& c : cli::Commands()) names.emplace(c.name);
  EXPECT_EQ(names, std::set<std::string>(kCommandNames.begin(), kCommandNames.end()));
  auto r = RunBinary({"-h"});
  const std::vector<std::string> lines = Lines(r.err);
  for (const cli::CommandEntry& c : cli::Commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.help.empty());
    EXPECT_EQ(c.help.find('\n'), std::string_view::npos);
    const std::regex line(
        "  " + std::string(c.name) + " +" +
        std::regex_replace(std::string(c.help), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, line); }),
              1)
        << r.err;
  }
}

TEST(Usage, HelpNamesEveryEnvironmentVariable) {
  const std::set<std::string> names = EnvironmentNamesInSources();
  // The search itself must see the variables, or the test would pass on
  // nothing.
  ASSERT_TRUE(names.contains("ONGUARD_BRIDGE_KEY_FILE"));
  ASSERT_TRUE(names.contains("ONGUARD_BRIDGE_ETCD_ENDPOINTS"));
  auto r = RunBinary({"-help"});
  EXPECT_EQ(r.status, 2);
  const std::vector<std::string> lines = Lines(r.err);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // "  NAME", then its help on the next line, as the options have theirs.
    auto at = std::find(lines.begin(), lines.end(), "  " + name);
    ASSERT_NE(at, lines.end()) << r.err;
    ASSERT_NE(at + 1, lines.end());
    EXPECT_TRUE(std::regex_match(*(at + 1), std::regex("    \t[^ ].*"))) << *(at + 1);
  }
  // The table the listing is made from names these and no others, each
  // with its help on the line after it.
  std::set<std::string> listed;
  for (const cli::EnvironmentEntry& e : cli::EnvironmentVariables()) {
    listed.emplace(e.name);
    EXPECT_NE(r.err.find("\n  " + std::string(e.name) + "\n    \t" + e.help + "\n"),
              std::string::npos)
        << e.name;
  }
  EXPECT_EQ(listed, names);
}

TEST(Usage, HelpStillListsTheOptionsFirst) {
  auto r = RunBinary({"-h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("Usage of onguard-bridge:\n  -cluster string\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("  -version\n    \tprint the version and exit\n"), std::string::npos);
}

TEST(Usage, VersionPrintsThePackagedVersionAndExitsZero) {
  const std::string want = "onguard-bridge " + PackagedVersion() + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-version"},
        {"--version"},
        {"-version=true"},
        // Before any other work: no configuration is loaded, none is needed.
        {"-cmd", "login", "-version"},
        {"-conf", "file:/nonexistent.json", "-version", "-cmd", "daemon"}}) {
    SCOPED_TRACE(args[0]);
    auto r = RunBinary(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Usage, VersionFalseRunsAsWithout) {
  auto r = RunBinary({"-version=false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.messages, (std::vector<std::string>{"Loading Config from ''",
                                                  "conf or confdir should be specified"}));
  EXPECT_EQ(r.out, "");
}

}  // namespace
