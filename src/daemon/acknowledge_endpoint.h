// AcknowledgeEndpoint: the small HTTP server through which the Zenthra side
// acknowledges OnGuard alarms. A request to "/acknowledge" carries one JSON
// object naming the alarm; the endpoint has the daemon's OpenAccess client
// make the AcknowledgeAlarm call and answers with a status code alone.
//
// The server runs on the shared executor (one strand per connection); the
// blocking OnGuard call runs on the Blocking() pool, and the connection
// resumes on its strand afterwards. It has no authentication: the address
// must be reachable only from the Zenthra side.
//
// A failed acknowledgement call means a broken OpenAccess connection: the
// endpoint closes itself at once (listener and every connection, the
// failing one included) and reports the error through on_ack_failure, so
// the daemon reconnects. A port that cannot be bound, or a listener that
// fails, is logged and bound again every timings.ack_bind_retry until
// Close; it never touches the subscription.
//
// Hooks are called on executor threads, one call at a time, and never after
// Close has returned: Close waits for a hook call in progress on another
// thread. So a hook must be quick and must not wait for a thread that may be
// closing the endpoint (hand the error over to the daemon's control thread;
// give out the client without holding a lock that a caller of Close holds).
// A hook may itself call Close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/executor.h"
#include "base/log.h"
#include "base/timings.h"
#include "daemon/acknowledge_body.h"
#include "metrics/registry.h"
#include "types/records.h"

namespace oaapi {
class OAApi;
}

namespace bridge {

class AcknowledgeEndpoint {
 public:
  struct Hooks {
    // The daemon's current client; null once the daemon dropped it.
    std::function<std::shared_ptr<oaapi::OAApi>()> api;
    // A failed acknowledgement call (the endpoint has closed itself).
    std::function<void(const base::Error&)> on_ack_failure;
    // Counts the outcome of every acknowledgement; may be null.
    std::shared_ptr<metrics::DaemonMetrics> metrics;
  };

  // `address` is "host:port"; an empty host means every interface (":3333"),
  // port 0 a free port. Nothing happens before Start.
  AcknowledgeEndpoint(std::string address, std::shared_ptr<base::Logger> logger,
                      const base::Timings& timings, Hooks hooks,
                      base::Executor& executor = base::Executor::Shared());
  ~AcknowledgeEndpoint();  // Close()
  AcknowledgeEndpoint(const AcknowledgeEndpoint&) = delete;
  AcknowledgeEndpoint& operator=(const AcknowledgeEndpoint&) = delete;

  // Binds and serves in the background; returns at once. Once only.
  void Start();
  // Closes the listener and every open connection at once, without waiting
  // for running requests; their outcome reaches no hook. Idempotent.
  void Close();
  // The bound port; 0 while not bound.
  std::uint16_t Port() const;

  // The body size above which a request gets 413.
  static constexpr std::size_t kMaxBody = 64 * 1024;

 private:
  class Server;  // the listener and its connections; outlives this object
                 // until their last handler has run
  std::shared_ptr<Server> server_;
};

}  // namespace bridge
