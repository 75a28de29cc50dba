// Timings: every wait of the OpenAccess client. The HTTP limits and the
// event bridge's waits are the structs of those layers, which receive their
// own part; the rest are the subscription's. The program uses the defaults;
// tests shorten them.
#pragma once

#include <chrono>

#include "oaapi/eventbridge/connection.h"
#include "oaapi/http/http_client.h"

namespace oaapi {

struct Timings : http::Timings, eventbridge::Timings {
  std::chrono::milliseconds dispatch_period = std::chrono::seconds(1);   // pending events -> queue
  std::chrono::milliseconds refresh_period = std::chrono::seconds(1);    // subscription refresher
  std::chrono::milliseconds timeouter_limit = std::chrono::seconds(30);  // timeouter runner
  // Wait for a subscription's first block.
  std::chrono::milliseconds first_block_bound = std::chrono::seconds(60);
};

}  // namespace oaapi
