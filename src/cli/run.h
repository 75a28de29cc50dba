// The entry point's work: parse the options, load the password key and the
// configuration, check that the options fit the command, and run it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace cli {

// Moves the de-duplication helper from its fixed address (127.0.0.1:50056)
// to "host:port": a helper service run on another port, or several bridges
// on one machine. Unset or empty: the fixed address.
inline constexpr const char* kHelperAddressEnv = "ONGUARD_BRIDGE_HELPER_ADDRESS";

// The account that `check` judges the state directory for: the units'
// User=, unless a drop-in changes it. Unset or empty: onguard-bridge.
inline constexpr const char* kServiceUserEnv = "ONGUARD_BRIDGE_SERVICE_USER";

// `args` are the arguments after the program name. Returns the exit status:
// 2 for a bad option or -h, 0 after -version (which prints the version on
// `out` and does nothing else), 1 after a logged error, else the command's.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace cli
