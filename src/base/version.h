// The program's version: the package's, as its changelog gives it (the build
// reads it from there), printed by -version and written into the records a
// host keeps in a cluster.
#pragma once

#include <string_view>

namespace base {

// For instance "1.0.0".
std::string_view ProgramVersion();

}  // namespace base
