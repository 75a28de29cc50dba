// The command table: the value of -cmd (compared exactly), its body and its
// line in the usage listing.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

struct CommandEntry {
  std::string_view name;
  CommandFn run;
  std::string_view help;  // one line, without its line break
};

// Every command, in the order the usage listing shows them.
std::span<const CommandEntry> Commands();

// The body for `name`, or null for a name that is no command (the program
// then exits with 0 without doing anything).
CommandFn FindCommand(std::string_view name);

// The name of every command, in the table's order (the documentation's
// checks compare the docs with it).
std::vector<std::string_view> CommandNames();

}  // namespace cli
