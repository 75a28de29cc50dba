// The usage listing after the options (-h, and every bad option): the
// commands of the command table with their lines, and the environment
// variables the program reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct EnvironmentEntry {
  std::string_view name;  // the reader's constant, not a copy of its text
  std::string help;       // one line, without its line break
};

// Every ONGUARD_BRIDGE_* variable that the program reads, wherever it reads
// it; the defaults the help lines name are those of the code.
std::vector<EnvironmentEntry> EnvironmentVariables();

// The text that follows the options in the usage listing: a "Commands"
// section, one line per command, then an "Environment" section laid out as
// the options are (the name, then its help indented by a tab).
std::string UsageAfterOptions();

}  // namespace cli
