// Connection: one classic SignalR connection to the OpenAccess event bridge
// over secure WebSocket.
//
// Run negotiates, opens the WebSocket, starts the transport, waits for the
// server's first message and then reads on a thread of its own, handing each
// message to the message handler in a task of its own. After a close with
// code 1000, 1001 or 1006 it reconnects once, carrying the last message id
// and groups token. Send writes hub invocations, one at a time.
//
// The object owns every thread it starts (the I/O thread and one task per
// message or error) and joins them when destroyed. Handlers run on those
// tasks, so they must not destroy the Connection and must return once their
// owner asks them to (they may call Stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timings.h"
#include "oaapi/eventbridge/message.h"

namespace oaapi::eventbridge {

struct Settings {
  std::string host;  // host name and optional port, no path
  std::string client_protocol = "1.0";
  std::string endpoint = "/api/access/onguard/openaccess/eventbridge";
  std::string connection_data = "[{\"name\":\"Outbound\"}]";
  bool insecure = false;  // true: any server certificate is accepted
  // Wait before giving up a failed negotiate, connect or start.
  std::chrono::milliseconds fail_wait = std::chrono::seconds(10);
  // Limit of a whole reconnect.
  std::chrono::milliseconds reconnect_limit = std::chrono::minutes(5);
  // Limit of one HTTP exchange or WebSocket handshake.
  std::chrono::milliseconds step_timeout = std::chrono::seconds(120);

  // The settings the subscription uses for `host`, with the waits of
  // `timings`.
  static Settings ForHost(std::string host, bool insecure,
                          const base::Timings& timings);
};

// A handler owns the message it is given.
using MessageHandler = std::function<void(Message&&)>;
using ErrorHandler = std::function<void(const base::Error&)>;

class Connection {
 public:
  explicit Connection(Settings settings);
  ~Connection();  // stops, then joins every thread it started
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Negotiate, connect, start and the first message; then the read loop runs
  // and Run returns no error. Called once.
  base::Status Run(MessageHandler on_message, ErrorHandler on_error);

  // Writes one invocation; fails without an open WebSocket.
  base::Status Send(std::int64_t id, const std::string& hub,
                    const std::string& method,
                    const std::vector<std::string>& args);

  // Ends the read loop and closes the WebSocket without waiting; nothing is
  // handed on afterwards. Any thread, any number of times.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oaapi::eventbridge
