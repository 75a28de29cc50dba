#include "cli/commands.h"

namespace cli {

int RunLogin(CommandContext& ctx);        // login.cc
int RunDirectories(CommandContext& ctx);  // directories.cc
int RunDevices(CommandContext& ctx);      // devices.cc
int RunEvents(CommandContext& ctx);       // events.cc
int RunTest(CommandContext& ctx);         // test_command.cc
int RunGetEvents(CommandContext& ctx);    // get_events.cc
int RunDaemon(CommandContext& ctx);       // daemon_command.cc
int RunKeygen(CommandContext& ctx);       // key_commands.cc
int RunEncipher(CommandContext& ctx);     // key_commands.cc
int RunCheck(CommandContext& ctx);        // check_command.cc
int RunCluster(CommandContext& ctx);      // cluster_command.cc

namespace {

// One line per command. The bodies live in their own files of this folder
// and are declared above this table.
constexpr CommandEntry kCommands[] = {
    {"login", &RunLogin},
    {"directories", &RunDirectories},
    {"devices", &RunDevices},
    {"events", &RunEvents},
    {"test", &RunTest},
    {"get_events", &RunGetEvents},
    {"daemon", &RunDaemon},
    {"keygen", &RunKeygen},
    {"encipher", &RunEncipher},
    {"check", &RunCheck},
    {"cluster", &RunCluster},
    {nullptr, nullptr},  // end marker; keeps the array valid while it grows
};

}  // namespace

CommandFn FindCommand(std::string_view name) {
  for (const CommandEntry& c : kCommands) {
    if (c.name != nullptr && name == c.name) return c.run;
  }
  return nullptr;
}

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const CommandEntry& c : kCommands) {
    if (c.name != nullptr) names.emplace_back(c.name);
  }
  return names;
}

}  // namespace cli
