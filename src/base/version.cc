#include "base/version.h"

// The build defines OGB_VERSION for this file alone, so that a new version
// recompiles one file.
#ifndef OGB_VERSION
#error "OGB_VERSION is not defined: the build gives it from debian/changelog"
#endif

namespace base {

std::string_view ProgramVersion() { return OGB_VERSION; }

}  // namespace base
