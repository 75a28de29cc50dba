// The task group moved to base/task_group.h; this name stays for the client
// code that still spells it the old way.
#pragma once

#include "base/task_group.h"

namespace oaapi::eventbridge {
using TaskGroup = base::TaskGroup;
}  // namespace oaapi::eventbridge
