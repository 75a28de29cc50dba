// Connection: one classic SignalR connection to the OpenAccess event bridge
// over secure WebSocket.
//
// Run negotiates, opens the WebSocket, starts the transport, waits for the
// server's first message and then keeps reading, handing each message to the
// message handler in the order read. After a close with code 1000, 1001 or
// 1006 it reconnects once, carrying the last message id and groups token.
// Send and SendAsync write hub invocations, one at a time.
//
// A connection has no thread of its own: its socket work runs on a strand of
// an executor (the process's shared one by default), and every message or
// error is handed to a second strand of the same executor, so handlers run
// one at a time and in the order read, and a slow handler holds up the
// handlers behind it but not reading. Handlers of different connections run
// side by side. Handlers run on executor threads and may block briefly
// only; they may call Stop. Every connection of the process shares one TLS
// context per verification mode.
//
// A dead hub that neither answers nor closes (a half-open TCP connection)
// is noticed by the read side: after the negotiated "KeepAliveTimeout"
// (at most `Timings::bridge_idle_timeout`) without any frame, pings
// included, the connection counts as dropped without a close frame (1006)
// and takes the reconnect path; meanwhile writes fail. TCP keep-alive is on
// as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/executor.h"
#include "oaapi/eventbridge/message.h"

namespace oaapi::eventbridge {

// The waits the subscription gives its connections (Settings::timings).
struct Timings {
  // Wait before giving up a failed negotiate, connect or start.
  std::chrono::milliseconds bridge_fail_wait = std::chrono::seconds(10);
  // Limit of a whole reconnect.
  std::chrono::milliseconds reconnect_limit = std::chrono::minutes(5);
  // Longest silence of the hub while reading: the negotiated
  // "KeepAliveTimeout" when the negotiate reply gives a shorter one. A ping
  // goes out after half of it, so a live hub is never silent that long.
  std::chrono::milliseconds bridge_idle_timeout = std::chrono::seconds(60);
};

struct Settings {
  std::string host;  // host name and optional port, no path
  std::string client_protocol = "1.0";
  std::string endpoint = "/api/access/onguard/openaccess/eventbridge";
  std::string connection_data = "[{\"name\":\"Outbound\"}]";
  bool insecure = false;  // true: any server certificate is accepted
  Timings timings;        // retries, the reconnect's limit, the hub's silence
  // Limit of one HTTP exchange or WebSocket handshake.
  std::chrono::milliseconds step_timeout = std::chrono::seconds(120);

  // The settings the subscription uses for `host`, with the waits of
  // `timings` and `step_timeout` for each HTTP exchange or handshake.
  static Settings ForHost(std::string host, bool insecure, const Timings& timings,
                          std::chrono::milliseconds step_timeout);
};

// A handler owns the message it is given.
using MessageHandler = std::function<void(Message&&)>;
using ErrorHandler = std::function<void(const base::Error&)>;

class Connection {
 public:
  explicit Connection(Settings settings, base::Executor& executor = base::Executor::Shared());
  // Stops, then waits for handlers and SendAsync results still running or
  // queued (briefly: Stop ends every socket operation at once), so that none
  // runs after it returns. Socket work still unwinding on the executor holds
  // no handler and frees the rest when it ends. Call it from a thread that
  // is not one of the executor's (from one, it does not wait). A connection
  // on an executor of its own must be destroyed before that executor.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Negotiate, connect, start and the first message; then the read loop runs
  // and Run returns no error. Called once; blocks the calling thread, which
  // must not be one of the executor's.
  base::Status Run(MessageHandler on_message, ErrorHandler on_error);

  // Writes one invocation; fails without an open WebSocket. Blocks until the
  // write is done: not for executor threads (use SendAsync there).
  base::Status Send(std::int64_t id, const std::string& hub, const std::string& method,
                    const std::vector<std::string>& args);

  // Queues one invocation behind the writes before it and returns at once.
  // `done` is called exactly once, on an executor thread, with the write's
  // result; before Run, without an open WebSocket, and when the connection
  // is stopped first, with an error.
  void SendAsync(std::int64_t id, std::string hub, std::string method,
                 std::vector<std::string> args, std::function<void(base::Status)> done);

  // Ends the read loop and closes the WebSocket without waiting; nothing is
  // handed on afterwards and queued writes fail. Any thread (a handler's
  // too), any number of times.
  void Stop();

  // Connections whose socket work has not yet ended in the whole process
  // (a stopped one ends shortly after Stop).
  static std::size_t Alive();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace oaapi::eventbridge
