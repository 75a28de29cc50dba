// The operator's documentation cannot drift from the program: every key the
// configuration loader reads is in docs/configuration.md and every key there
// is read; the same for the environment variables the program reads (the
// environment table and the man page's ENVIRONMENT), and every one the docs
// name is read; every `-cmd X` named anywhere in the docs is a command, and
// every command has its row.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "config/config.h"
#include "daemon/daemon.h"

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const fs::path kSource = OGB_SOURCE_DIR;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the Markdown section whose heading is `heading` (e.g. "## The
// keys"), up to the next heading of the same or a higher level.
std::vector<std::string> MarkdownSection(const std::string& text, const std::string& heading) {
  const std::size_t level = heading.find(' ');
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : Lines(text)) {
    if (line == heading) {
      inside = true;
      continue;
    }
    if (inside && line.starts_with('#')) {
      const std::size_t hashes = line.find_first_not_of('#');
      if (hashes != std::string::npos && hashes <= level && line[hashes] == ' ') break;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// The names in backticks in the first cell of each table row of `lines`
// (the header row and the ruler row have none).
Names FirstCellNames(const std::vector<std::string>& lines) {
  static const std::regex kTicked("`([^`]+)`");
  Names names;
  for (const std::string& line : lines) {
    if (!line.starts_with('|')) continue;
    const std::size_t end = line.find('|', 1);
    if (end == std::string::npos) continue;
    const std::string cell = line.substr(1, end - 1);
    for (std::sregex_iterator it(cell.begin(), cell.end(), kTicked), last; it != last; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

// The lines of the man page section `.SH NAME`, up to the next `.SH`.
std::vector<std::string> ManSection(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with(".SH ")) {
      inside = line == ".SH " + name;
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// The terms of a man page's tagged paragraphs: the line after each `.TP`,
// its macro and the font escapes taken off, several terms split at ", ".
Names ManTerms(const std::vector<std::string>& lines) {
  static const std::regex kWord(R"([A-Za-z_][A-Za-z0-9_.]*)");
  Names terms;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    std::string term = lines[i + 1];
    if (term.starts_with(".B ") || term.starts_with(".I ")) {
      term = term.substr(3);
    } else if (term.starts_with(".BR ") || term.starts_with(".BI ")) {
      term = term.substr(4);
    } else {
      continue;
    }
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP", "\""}) {
      for (std::size_t at; (at = term.find(font)) != std::string::npos;) {
        term.erase(at, std::string(font).size());
      }
    }
    // ".BR ONGUARD_BRIDGE_A ", " ONGUARD_BRIDGE_B": each word before any space.
    std::istringstream words(term);
    for (std::string w; words >> w;) {
      std::smatch m;
      if (std::regex_match(w, m, kWord)) terms.insert(w);
    }
  }
  return terms;
}

// What `a` holds that `b` does not, as one line for a failure message.
std::string Missing(const Names& a, const Names& b) {
  std::string out;
  for (const std::string& name : a) {
    if (!b.contains(name)) out += (out.empty() ? "" : ", ") + name;
  }
  return out.empty() ? "(none)" : out;
}

Names Only(const Names& names, const std::string& prefix) {
  Names out;
  for (const std::string& n : names) {
    if (n.starts_with(prefix)) out.insert(n);
  }
  return out;
}

// Every ONGUARD_BRIDGE_* string literal of the program's sources, but the
// journal field (a field the program writes, not a variable it reads).
Names VariablesTheProgramReads() {
  static const std::regex kLiteral("\"(ONGUARD_BRIDGE_[A-Z0-9_]+)\"");
  Names names;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    const std::string text = ReadFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kLiteral), last; it != last; ++it) {
      names.insert((*it)[1].str());
    }
  }
  names.erase(daemons::kConfJournalField);
  return names;
}

// Every documentation file an operator or a developer reads.
std::vector<fs::path> DocFiles() {
  std::vector<fs::path> files = {kSource / "README.md", kSource / "HACKING.md"};
  for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(kSource / "debian")) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".1" || ext == ".5") files.push_back(entry.path());
  }
  return files;
}

TEST(DocsTest, ConfigurationReferenceHoldsEveryKeyTheLoaderReads) {
  const std::vector<std::string> keys = config::ConfigKeys();
  const Names loaded(keys.begin(), keys.end());
  ASSERT_TRUE(loaded.contains("LnlUrl"));
  ASSERT_TRUE(loaded.contains("Credentials.Password"));
  const Names documented =
      FirstCellNames(MarkdownSection(ReadFile(kSource / "docs/configuration.md"), "## The keys"));
  EXPECT_EQ(Missing(loaded, documented), "(none)")
      << "keys the loader reads that docs/configuration.md (\"The keys\") lacks";
  EXPECT_EQ(Missing(documented, loaded), "(none)")
      << "keys in docs/configuration.md (\"The keys\") that the loader does not read";
}

TEST(DocsTest, ConfigurationManPageHoldsEveryKeyTheLoaderReads) {
  const std::vector<std::string> keys = config::ConfigKeys();
  const Names loaded(keys.begin(), keys.end());
  const Names documented =
      ManTerms(ManSection(ReadFile(kSource / "debian/onguard-bridge.json.5"), "KEYS"));
  EXPECT_EQ(Missing(loaded, documented), "(none)") << "keys onguard-bridge.json(5) lacks";
  EXPECT_EQ(Missing(documented, loaded), "(none)")
      << "keys in onguard-bridge.json(5) that the loader does not read";
}

TEST(DocsTest, EnvironmentTableHoldsEveryVariableTheProgramReads) {
  const Names read = VariablesTheProgramReads();
  ASSERT_TRUE(read.contains("ONGUARD_BRIDGE_KEY_FILE"));
  const Names documented =
      Only(FirstCellNames(MarkdownSection(ReadFile(kSource / "docs/configuration.md"),
                                          "## Environment variables")),
           "ONGUARD_BRIDGE_");
  EXPECT_EQ(Missing(read, documented), "(none)")
      << "variables the program reads that docs/configuration.md lacks";
  EXPECT_EQ(Missing(documented, read), "(none)")
      << "variables in docs/configuration.md that the program does not read";
}

TEST(DocsTest, ManPageEnvironmentHoldsEveryVariableTheProgramReads) {
  const Names read = VariablesTheProgramReads();
  const Names documented =
      Only(ManTerms(ManSection(ReadFile(kSource / "debian/onguard-bridge.1"), "ENVIRONMENT")),
           "ONGUARD_BRIDGE_");
  EXPECT_EQ(Missing(read, documented), "(none)")
      << "variables the program reads that onguard-bridge(1) lacks";
  EXPECT_EQ(Missing(documented, read), "(none)")
      << "variables in onguard-bridge(1) that the program does not read";
}

TEST(DocsTest, EveryVariableNamedInTheDocsIsRead) {
  Names known = VariablesTheProgramReads();
  known.insert(daemons::kConfJournalField);
  // A name in prose or an example, e.g. ONGUARD_BRIDGE_METRICS_ADDR=...; a
  // misspelt one would send an operator after a setting nothing reads.
  // ONGUARD_BRIDGE_ETCD_* stands for every name that begins so.
  static const std::regex kName(R"((ONGUARD_BRIDGE_[A-Z0-9_]*[A-Z0-9])(_\*)?)");
  const auto is_known = [&known](const std::smatch& m) {
    if (!m[2].matched) return known.contains(m[1].str());
    const std::string prefix = m[1].str() + "_";
    return std::any_of(known.begin(), known.end(),
                       [&prefix](const std::string& n) { return n.starts_with(prefix); });
  };
  std::string unknown;
  for (const fs::path& file : DocFiles()) {
    int number = 0;
    for (const std::string& line : Lines(ReadFile(file))) {
      ++number;
      for (std::sregex_iterator it(line.begin(), line.end(), kName), last; it != last; ++it) {
        if (!is_known(*it)) {
          unknown +=
              "\n  " + file.filename().string() + ":" + std::to_string(number) + ": " + it->str();
        }
      }
    }
  }
  EXPECT_EQ(unknown, "") << "variables named in the docs that the program does not read";
}

TEST(DocsTest, EveryCommandNamedInTheDocsExists) {
  const std::vector<std::string_view> table = cli::CommandNames();
  const Names commands(table.begin(), table.end());
  ASSERT_TRUE(commands.contains("daemon"));
  // "-cmd check", "-cmd=check", "\\-cmd check" (troff), "--cmd check"; not
  // the option's own entry (".BI \\-cmd " command"").
  static const std::regex kCmd(R"((?:^|[^A-Za-z0-9_-])\\?-\\?-?cmd[ =]+([A-Za-z0-9_]+))");
  std::string unknown;
  std::size_t named = 0;
  for (const fs::path& file : DocFiles()) {
    int number = 0;
    for (const std::string& line : Lines(ReadFile(file))) {
      ++number;
      for (std::sregex_iterator it(line.begin(), line.end(), kCmd), last; it != last; ++it) {
        ++named;
        const std::string name = (*it)[1].str();
        if (!commands.contains(name)) {
          unknown +=
              "\n  " + file.filename().string() + ":" + std::to_string(number) + ": -cmd " + name;
        }
      }
    }
  }
  EXPECT_GT(named, 10u) << "the docs name hardly any -cmd: is the pattern still right?";
  EXPECT_EQ(unknown, "") << "commands named in the docs that the command table lacks";
}

TEST(DocsTest, EveryCommandHasItsRowAndItsManEntry) {
  const std::vector<std::string_view> table = cli::CommandNames();
  const Names commands(table.begin(), table.end());
  const Names rows =
      FirstCellNames(MarkdownSection(ReadFile(kSource / "docs/operations.md"), "### The commands"));
  EXPECT_EQ(Missing(commands, rows), "(none)") << "commands without a row in docs/operations.md";
  EXPECT_EQ(Missing(rows, commands), "(none)") << "rows of docs/operations.md that name no command";
  const Names entries =
      ManTerms(ManSection(ReadFile(kSource / "debian/onguard-bridge.1"), "COMMANDS"));
  EXPECT_EQ(Missing(commands, entries), "(none)") << "commands onguard-bridge(1) lacks";
  EXPECT_EQ(Missing(entries, commands), "(none)")
      << "entries of onguard-bridge(1)'s COMMANDS that name no command";
}

}  // namespace
