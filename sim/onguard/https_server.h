// HttpsServer: a small HTTPS and secure-WebSocket server on loopback for the
// simulated OnGuard. It makes a self-signed certificate when it starts (none
// is ever stored), records every request it receives, and hands requests to
// handlers registered by method and path prefix.
//
// Everything runs on one I/O thread: handlers are called there and must not
// block (a response may ask for a delay, which is a timer, not a sleep).
// ServerWebSocket's methods may be called from any thread; release every
// ServerWebSocket handle before the server is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sim {

struct HttpRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string target;                                        // path and query as sent
  std::string path;                                          // target before '?', not decoded
  std::string query;                                         // target after '?', not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first header of that name, compared without regard to case; empty
  // when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Query parameters in the order sent, names and values decoded.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // The decoded value of the first parameter of that name, if any.
  std::optional<std::string> Query(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Set-Cookie
  std::chrono::milliseconds delay{0};                        // answer only after this long
  bool drop = false;                                         // close the connection, answer nothing
};

// Decodes %XX escapes, and '+' as a space (query strings).
std::string UrlDecode(std::string_view text);

// One accepted server-side WebSocket. Writes are queued and sent in order.
class ServerWebSocket {
 public:
  virtual ~ServerWebSocket() = default;
  virtual void SendText(std::string text) = 0;
  // Sends a close frame with this code after the queued writes.
  virtual void Close(std::uint16_t code, std::string reason = "") = 0;
  // Closes the TCP connection at once, without a close frame.
  virtual void Drop() = 0;
  virtual bool IsOpen() const = 0;
};

struct WebSocketCallbacks {
  std::function<void(const std::string& text)> on_message;
  std::function<void()> on_close;  // once, when the connection is gone
};

// Decides an upgrade request: either refuse it with a response, or accept it
// and give the callbacks for the new socket.
struct WebSocketDecision {
  std::optional<HttpResponse> refuse;
  WebSocketCallbacks callbacks;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using WebSocketHandler = std::function<WebSocketDecision(const HttpRequest& upgrade,
                                                         std::shared_ptr<ServerWebSocket> socket)>;

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();  // stops
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register before Start. The longest matching prefix wins; method "*"
  // matches any method. Unmatched requests get 404.
  void Route(std::string method, std::string path_prefix, HttpHandler handler);
  void RouteWebSocket(std::string path_prefix, WebSocketHandler handler);

  // Listens on 127.0.0.1:port (0 picks a free port) and starts the I/O thread.
  base::Status Start(std::uint16_t port = 0);
  // Closes the listener and every connection and joins the I/O thread.
  void Stop();

  // The server's clock. Every answer carries a Date header with this host's
  // time moved by `offset` (positive: the server's clock is ahead); a
  // handler's own Date header is kept. SetSendDate(false): answers carry
  // none, as from a server that does not tell its time. Any thread.
  void SetClockOffset(std::chrono::seconds offset);
  void SetSendDate(bool on);
  // The server's present time: this host's clock moved by the offset.
  std::chrono::system_clock::time_point Now() const;

  std::uint16_t port() const;
  std::string BaseUrl() const;   // "https://127.0.0.1:PORT"
  std::string HostPort() const;  // "127.0.0.1:PORT"

  // Every request received (upgrades included), in order of arrival.
  std::vector<HttpRequest> Requests() const;
  void ClearRequests();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
