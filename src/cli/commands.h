// The command table: the value of -cmd (compared exactly) and its body.
#pragma once

#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

struct CommandEntry {
  const char* name;
  CommandFn run;
};

// The body for `name`, or null for a name that is no command (the program
// then exits with 0 without doing anything).
CommandFn FindCommand(std::string_view name);

// The name of every command, in the table's order (the documentation's
// checks compare the docs with it).
std::vector<std::string_view> CommandNames();

}  // namespace cli
