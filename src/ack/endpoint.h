// AcknowledgeEndpoint: the small HTTP server through which the Zenthra side
// acknowledges OnGuard alarms. A request to "/acknowledge" carries one JSON
// object naming the alarm; the endpoint has the daemon's OpenAccess client
// make the AcknowledgeAlarm call and answers with a status code alone.
//
// It runs on the program's HTTP server (httpserver) with the retry bind
// policy: a port that cannot be bound, or a listener that fails, is logged
// and bound again every timings.bind_retry until Close; it never touches
// the subscription. The blocking OnGuard call runs on the Acknowledge()
// pool, so slow acknowledgements never take the threads of teardowns.
//
// Who may acknowledge (Access, all optional): sources in an allow list;
// requests without an Origin header (browsers send one, servers do not);
// requests carrying the shared bearer token; and with TLS files, HTTPS only,
// with a client certificate when a client CA is named. The source is
// checked at accept: a stranger's connection is closed before it counts
// against the connection limits and before any TLS, so strangers cannot
// crowd out the sources in the list. Then come the limits, the TLS
// handshake and the first byte of each request (both within
// timings.first_byte_limit), and each request's Origin and token, in
// that order; a refused request (403, 401) ends its connection. No refusal
// reaches an OnGuard call. Refusals are counted and logged at most once a
// second per reason, with the source address.
//
// A failed acknowledgement call means a broken OpenAccess connection: the
// endpoint closes itself at once (listener and every connection, the
// failing one included) and reports the error through on_ack_failure, so
// the daemon reconnects. OnGuard refusing the call (a 4xx status other than
// 401: an alarm it does not know) is an answer, not a broken connection:
// the requester gets 404 and the endpoint stays.
//
// Hooks are called on executor threads, one call at a time, and never after
// Close has returned: Close waits for a hook call in progress on another
// thread. So a hook must be quick and must not wait for a thread that may be
// closing the endpoint (hand the error over to the daemon's control thread;
// give out the client without holding a lock that a caller of Close holds).
// A hook may itself call Close: that Close returns at once, and the
// endpoint closes as soon as the hook has returned. Likewise a caller of Close must hold no lock
// that a call in flight needs (the hooks' own), or Close waits its bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ack/access.h"
#include "ack/body.h"
#include "ack/timings.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "httpserver/server.h"
#include "metrics/registry.h"

namespace oaapi {
class OAApi;
}

namespace ack {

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

  using Access = ack::Access;

  // `address` is "host:port"; an empty host means every interface (as in
  // config::kDefaultAckAddress), port 0 a free port. Nothing happens before Start.
  AcknowledgeEndpoint(std::string address, std::shared_ptr<base::Logger> logger,
                      const Timings& timings, Hooks hooks, Access access = {},
                      base::Executor& executor = base::Executor::Shared());
  ~AcknowledgeEndpoint();  // Close()
  AcknowledgeEndpoint(const AcknowledgeEndpoint&) = delete;
  AcknowledgeEndpoint& operator=(const AcknowledgeEndpoint&) = delete;

  // Reads the TLS files (when named) and binds and serves in the
  // background; returns at once. A TLS file that cannot be used is one ERROR
  // line, and the endpoint stays closed. Once only.
  void Start() EXCLUDES(mu_);
  // Closes the listener and every open connection at once; their requests
  // get no reply and their outcome reaches no hook. Then waits, at most
  // timings.close_wait, until the acknowledgement calls in flight have
  // ended, so that none still uses the client (or the TLS library) once
  // Close has returned; none begins after it. A Close from within
  // one of the endpoint's own calls (a hook's) does not wait, not even for
  // the others: the owner's Close does. The port is free again when it
  // returns (when called from outside the executor). Idempotent; every
  // call waits.
  void Close();
  // The bound port; 0 while not bound.
  std::uint16_t Port() const EXCLUDES(mu_);
  // Connections open now.
  std::size_t OpenConnections() const EXCLUDES(mu_);

  // The body size above which a request gets 413.
  static constexpr std::size_t kMaxBody = 64 * 1024;

 private:
  class Core;  // what the requests share; outlives this object until their
               // last one has ended
  // Set at construction.
  const std::string address_;
  const Timings timings_;
  const std::shared_ptr<Core> core_;
  base::Executor& executor_;

  mutable base::Mutex mu_;  // guards the fields below
  bool started_ GUARDED_BY(mu_) = false;
  std::shared_ptr<httpserver::Server> server_ GUARDED_BY(mu_);
};

}  // namespace ack
