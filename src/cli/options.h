// The command-line options, parsed the way Go's flag package does it, which
// installers' scripts already rely on:
//   -opt value, -opt=value, and the same with two dashes;
//   parsing stops at the first argument that is not an option and after a
//   lone "--"; what follows is ignored;
//   a repeated option keeps its last value;
//   a switch (-version) takes no value of its own: -version, or
//   -version=true / -version=false (and the other forms of Go's booleans);
//   -h and -help, an unknown option, or an option without its value print
//   the fault (if any) and the usage listing, and the program exits with 2.
#pragma once

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Options {
  std::string cmd = "daemon";        // -cmd
  std::string conf;                  // -conf, a location ("file:...")
  std::string confdir;               // -confdir, a plain directory path
  std::string output_type = "json";  // -o
  std::string output_file;           // -file
  std::string update_file;           // -update: a mapping file brought up to date
  // Cluster mode (cluster/cluster_options.h): each falls back on its
  // environment variable when not given.
  std::string etcd_endpoints;      // -etcd-endpoints
  std::string cluster;             // -cluster
  std::string node;                // -node
  std::string lease_ttl;           // -lease-ttl
  std::string etcd_ca_file;        // -etcd-ca-file
  std::string etcd_cert_file;      // -etcd-cert-file
  std::string etcd_key_file;       // -etcd-key-file
  std::string etcd_user;           // -etcd-user
  std::string etcd_password_file;  // -etcd-password-file
  bool version = false;            // -version: print the version and exit 0
  // The names of the options the command line gave (without dashes), so a
  // command can tell an option left at its default from one given with the
  // same value: keygen's -o names a file and has no default.
  std::set<std::string> given;
};

// A small set of options with help texts and defaults: text-valued ones and
// switches.
class OptionSet {
 public:
  struct Option {
    std::string name;
    std::string default_value;
    std::string help;
    std::string* target = nullptr;  // a text-valued option
    bool* flag = nullptr;           // a switch
  };

  enum class Outcome { kOk, kHelp, kFault };

  // Adds option -`name`; `*target` is set to `default_value` now and to the
  // given value when parsing meets the option.
  void Add(std::string name, std::string* target, std::string default_value, std::string help);
  // Adds switch -`name`; `*flag` is false now and set when parsing meets it.
  void AddSwitch(std::string name, bool* flag, std::string help);

  // Parses `args` (the arguments after the program name). On kFault,
  // `fault` holds the report.
  Outcome Parse(const std::vector<std::string>& args, std::string& fault);

  // The names of the options the last Parse met.
  const std::set<std::string>& Given() const { return given_; }

  // The usage listing: every option, sorted by name, with its help text and
  // its default when that is not empty (a switch shows no type and no
  // default).
  std::string Usage(const std::string& program) const;

 private:
  const Option* Find(const std::string& name) const;
  std::vector<Option> options_;
  std::set<std::string> given_;
};

// Moves the de-duplication helper from its fixed address (127.0.0.1:50056)
// to "host:port": a helper service run on another port, or several bridges
// on one machine. Unset or empty: the fixed address.
inline constexpr const char* kHelperAddressEnv = "ONGUARD_BRIDGE_HELPER_ADDRESS";

// The account that `check` judges the state directory for: the units'
// User=, unless a drop-in changes it. Unset or empty: onguard-bridge.
inline constexpr const char* kServiceUserEnv = "ONGUARD_BRIDGE_SERVICE_USER";

// Parses the program's options. On -h/-help or a fault, writes the report and
// the usage listing (the options, then `after_options`: the program passes
// the commands and the environment, UsageAfterOptions of cli/usage.h) to
// `err` and returns nothing (the caller exits with 2).
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::ostream& err,
                                    std::string_view after_options = {});

}  // namespace cli
