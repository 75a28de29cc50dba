// The one set of short timings the tests share: each module's options with
// waits short enough for quick tests on loopback and limits generous enough
// for a loaded machine. A test that needs one wait of its own sets it after
// taking the set.
#pragma once

#include <chrono>

#include "daemon/options.h"
#include "oaapi/timings.h"
#include "zenthra/timings.h"

namespace test_support {

// The OpenAccess client: HTTP limits, event bridge retries, subscription
// ticks.
inline oaapi::Timings ShortOAApiTimings() {
  using namespace std::chrono_literals;
  oaapi::Timings t;
  t.http_timeout = 10s;
  t.http_connect_timeout = 3s;
  t.http_tls_timeout = 3s;
  t.bridge_fail_wait = 600ms;
  t.reconnect_limit = 5s;
  t.dispatch_period = 20ms;
  t.refresh_period = 100ms;
  t.timeouter_limit = 3s;
  t.first_block_bound = 5s;
  return t;
}

// The Zenthra clients and the helper service.
inline zenthra::Timings ShortZenthraTimings() {
  using namespace std::chrono_literals;
  zenthra::Timings t;
  t.thrift_connect_timeout = 3s;
  t.thrift_reply_timeout = 10s;
  return t;
}

// The daemon: the two sets above and its own ticks. With no one-way window,
// StateRecievingA ends at the next whole second.
inline daemons::Timings ShortDaemonTimings() {
  using namespace std::chrono_literals;
  daemons::Timings t;
  t.oaapi = ShortOAApiTimings();
  t.zenthra = ShortZenthraTimings();
  t.connect_wait = 100ms;
  t.state_save_period = 50ms;
  t.stat_period = 200ms;
  t.oneway_window = 0ms;
  t.ack.bind_retry = 200ms;
  return t;
}

}  // namespace test_support
