// The settings every daemon of a host shares, read from the global settings
// file ("/opt/lenel/bin/global-conf.json") each time a daemon has
// subscribed.
#pragma once

#include <string>

#include "base/error.h"

namespace daemons {

// The settings themselves.
struct DaemonConf {
  bool SkipMessageSync = false;
};

// Reads the file at `path`: a JSON object whose key SkipMessageSync
// (matched exactly, or else without regard to letter case) is a boolean or
// null; other keys are ignored. An unreadable file gives
// "open <path>: <reason>", a file that is not such an object the JSON
// reader's error (its kind, line and column: never the text it read).
base::Result<DaemonConf> ReadDaemonConf(const std::string& path);

}  // namespace daemons
