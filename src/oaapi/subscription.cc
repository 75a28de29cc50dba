// Live event subscription over the event bridge.
#include "oaapi/api.h"

namespace oaapi {

// Temporary: replaced by the subscription code.
void OAApi::StopListenEvents() {}

}  // namespace oaapi
