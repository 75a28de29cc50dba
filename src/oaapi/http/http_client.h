// The one HTTP client of the OpenAccess client, on libcurl.
//
// A Client serves one operation: all its requests share one connection pool
// and one cookie store that starts empty, so nothing passes from one
// operation to the next. Time-outs come from its Timings: the whole
// request (120 s), the TCP connect with keep-alive probes (30 s), the TLS
// handshake (10 s) and the wait for a 100-continue reply (1 s). A proxy is
// taken from the environment (http_proxy, https_proxy, no_proxy).
// Certificates are verified unless `insecure` is set. Redirects are not
// followed: a 3xx answer is handed back like any other status, so no header
// (Session-Token among them) ever reaches another address.
//
// A request can be cancelled from another thread through the Canceller its
// client was given: curl's progress callback looks at it at least once a
// second, so a cancelled request ends within about a second, whatever it was
// waiting for (name resolution, connect, TLS, the answer).
//
// This is the only file pair of the bridge that includes curl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oaapi::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Timings {
  std::chrono::milliseconds http_timeout = std::chrono::seconds(120);  // whole REST request
  std::chrono::milliseconds http_connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds http_tls_timeout = std::chrono::seconds(10);
};

struct Response {
  long status = 0;
  std::string body;
  // The answer's Date header as sent (empty when there is none), and when
  // the answer had arrived: together they tell the server's clock.
  std::string date;
  std::chrono::steady_clock::time_point received{};
};

// One cookie of a client's store.
struct Cookie {
  std::string domain;
  std::string path;
  std::string name;
  std::string value;
  bool secure = false;
};

// Ends the requests in flight on demand. A client takes a ticket when it is
// made; Cancel ends the requests of every ticket taken before it, while
// clients made afterwards run normally. The Canceller must outlive the
// clients holding its tickets.
class Canceller {
 public:
  struct Ticket {
    const Canceller* owner = nullptr;  // none: never cancelled
    std::uint64_t epoch = 0;
    bool Cancelled() const { return owner != nullptr && owner->epoch_.load() != epoch; }
  };

  Ticket Take() const { return Ticket{this, epoch_.load()}; }
  void Cancel() { epoch_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> epoch_{0};
};

class Client {
 public:
  // The requests of this client end, with an error, once `ticket` is
  // cancelled.
  Client(const Timings& timings, bool insecure, Canceller::Ticket ticket = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An answer whose body grows past this many bytes ends its request with
  // the error "<method> <url>: answer larger than <n> bytes". Far above the
  // largest real page, it bounds what a wrong or hostile server can make a
  // request hold. Tests set a smaller bound.
  static constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
  void SetMaxAnswerBytes(std::size_t bytes);

  // Sends one request and reads the whole answer. A failed exchange (name
  // resolution, connection, TLS, time-out) gives the transport's error;
  // any status is a Response.
  base::Result<Response> Do(const std::string& method, const std::string& url,
                            const Headers& headers,
                            const std::optional<std::string>& body = std::nullopt);

  // The cookies the answers so far have set.
  std::vector<Cookie> Cookies() const;
  // "name=value; name=value" of every cookie in the store, for a request
  // made outside this client (the event bridge's WebSocket upgrade).
  std::string CookieHeader() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a client of its own.
base::Result<Response> Request(const Timings& timings, bool insecure, const std::string& method,
                               const std::string& url, const Headers& headers,
                               const std::optional<std::string>& body = std::nullopt,
                               Canceller::Ticket ticket = {});

// The host of an http or https URL with its port when one is written
// ("host" or "host:port"; an IPv6 address keeps its brackets), read with
// libcurl's URL parser from the first "http", "https" (or more "s") and
// "://" found anywhere in the text. Nothing when there is none or it names
// no host.
std::optional<std::string> UrlHostPort(const std::string& url);

}  // namespace oaapi::http
