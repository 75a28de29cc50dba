// What a command gets from the entry point, and the signature of a command.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/log.h"
#include "cluster/cluster_options.h"
#include "config/password.h"
#include "config/records.h"
#include "daemon/options.h"

namespace cli {

struct CommandContext {
  const config::Config& config;  // empty when -conf was not given (daemon)
  std::string output_type;       // -o: "json" or "tsv"
  std::string output_file;       // -file: empty means `out`
  std::string update_file;       // -update: a mapping file to bring up to date
  bool output_type_given;        // -o was on the command line (keygen's file)
  std::string conf;              // -conf as given (a location)
  std::string confdir;           // -confdir as given (a plain path)
  std::istream& in;
  std::ostream& out;  // listings go here unless output_file is set
  daemons::Timings timings;
  daemons::Settings settings;
  std::shared_ptr<base::Logger> log;                // the `main` logger
  std::optional<config::PasswordKey> password_key;  // for configurations loaded later
  // Cluster mode's settings (daemon, check and cluster only); nothing: one
  // host, as without cluster mode.
  std::optional<cluster::ClusterOptions> cluster;
};

// The writing "oaapi" logger (standard error): `login` gives it to the
// OpenAccess client so the client's own lines appear, and `directories`
// logs its errors on it. Every other command gives the client the quiet one
// (oaapi::QuietLogger).
inline std::shared_ptr<base::Logger> WritingOAApiLogger() {
  static const std::shared_ptr<base::Logger> logger = base::Logger::Stderr("oaapi");
  return logger;
}

// Runs one command; returns the process's exit status (0 done, 1 after a
// logged error). A failing command logs its error at ERROR on ctx.log.
using CommandFn = int (*)(CommandContext&);

}  // namespace cli
