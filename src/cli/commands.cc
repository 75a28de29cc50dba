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

// One line per command: the service's first, then the installer's in the
// order a site is set up. The bodies live in their own files of this
// folder and are declared above this table. The help line is what -h shows:
// what the command does and what it needs.
constexpr CommandEntry kCommands[] = {
    {"daemon", &RunDaemon,
     "run the bridge: one daemon from -conf, or directory mode over -confdir"},
    {"devices", &RunDevices, "list OnGuard's devices (-conf; -o tsv: a device mapping file)"},
    {"events", &RunEvents,
     "list OnGuard's event types (-conf; -o tsv: an event-type mapping file)"},
    {"directories", &RunDirectories, "list OnGuard's directories, for Directory_id (-conf)"},
    {"login", &RunLogin, "log in to OnGuard and report \"Logged in OK\" (-conf)"},
    {"test", &RunTest, "log in and show five live events of the mapped devices (-conf)"},
    {"get_events", &RunGetEvents, "log OnGuard's event log, from its start to now (-conf)"},
    {"check", &RunCheck, "the dry run of -conf or -confdir: what would stop the bridge"},
    {"keygen", &RunKeygen, "write a new password key to the file named by -o"},
    {"encipher", &RunEncipher, "read a password and print it enciphered, the text for Password"},
    {"cluster", &RunCluster, "list a cluster's hosts and sites from etcd (-etcd-endpoints)"},
};

}  // namespace

std::span<const CommandEntry> Commands() { return kCommands; }

CommandFn FindCommand(std::string_view name) {
  for (const CommandEntry& c : kCommands) {
    if (name == c.name) return c.run;
  }
  return nullptr;
}

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const CommandEntry& c : kCommands) names.push_back(c.name);
  return names;
}

}  // namespace cli
