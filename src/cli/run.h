// The entry point's work: parse the options, load the password key and the
// configuration, check that the options fit the command, and run it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace cli {

// `args` are the arguments after the program name. Returns the exit status:
// 2 for a bad option or -h, 0 after -version (which prints the version on
// `out` and does nothing else), 1 after a logged error, else the command's.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace cli
