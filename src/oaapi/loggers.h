// The OpenAccess client's logger, named "oaapi". The client logs through the
// logger it is given; the quiet one below is what it gets when it is given
// none, and what every command but `login` passes, so that only `login`
// shows the client's own lines (the commands define the writing one).
#pragma once

#include <memory>

#include "base/log.h"

namespace oaapi {

// The process's one discarding "oaapi" logger.
inline std::shared_ptr<base::Logger> QuietLogger() {
  static const std::shared_ptr<base::Logger> logger = base::Logger::Discard("oaapi");
  return logger;
}

}  // namespace oaapi
