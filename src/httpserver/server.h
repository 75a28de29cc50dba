// httpserver: the program's one small HTTP/1.1 server, under both of its
// endpoints (the acknowledge endpoint of every daemon and the process's
// observability endpoint). It owns the listener and the connections and
// enforces what every endpoint needs alike: limits on header and body size
// and on the time to send a request, limits on open connections (in all and
// per source address), optional TLS with optional client certificates, and
// the bind policy, and the sources it lets in at all. What a request means
// is the handler's business; this header keeps the handler free of the HTTP
// library.
//
// Threads: everything runs on the shared executor (a strand for the
// listener, one per connection). A handler is called on a connection's
// strand and must be quick; work that blocks (a call to another server)
// goes into Answer::later, which runs on base::Executor::Blocking() while
// the connection waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "base/executor.h"

namespace httpserver {

// One whole request as the handler sees it.
struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // path and query
  std::string path;    // target without the query
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  base::IpAddress peer;          // the source address (IPv4 peers in mapped form)
  std::string peer_text;         // the same, written as usual ("127.0.0.2", "::1")
  bool tls = false;              // came over TLS
  bool client_verified = false;  // with a client certificate the client CA signed

  // The first header of that name (letter case aside); none when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;  // with a body only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Ends the connection after this reply ("Connection: close"), whatever
  // the request asked for: a refused client gets no second try on it.
  bool close = false;
};

// A handler's answer: a response now, or blocking work that gives one. No
// response (std::nullopt from `later`) closes the connection without a
// reply.
struct Answer {
  std::optional<Response> now;
  std::function<std::optional<Response>()> later;

  static Answer Now(Response response) { return Answer{std::move(response), nullptr}; }
  static Answer Later(std::function<std::optional<Response>()> work) {
    return Answer{std::nullopt, std::move(work)};
  }
};

using Handler = std::function<Answer(const Request&)>;

// A certificate and key (PEM; the certificate file may hold the chain) and,
// for mutual TLS, the CA that must have signed the clients' certificates.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // empty: no client certificate asked for
};

// The key under which the per-source limit counts a peer: an IPv4 address
// (also in its IPv4-mapped IPv6 form) as itself, an IPv6 address by its /64
// network, the block that one subscriber is commonly given whole, so that
// one host cannot pass the limit by taking address after address of it.
base::IpAddress SourceKey(const base::IpAddress& peer);

// A loaded TLS server context; shared by every connection of a server.
class TlsContext;
// Reads the files now (a renewed certificate is picked up by loading again).
// The error names the file and what is wrong with it.
base::Result<std::shared_ptr<const TlsContext>> LoadTls(const TlsFiles& files);

enum class BindPolicy {
  kFailAtStart,        // Start binds in the calling thread; a failure is its error
  kRetryInBackground,  // Start returns at once; a failure is reported and bound again
};

// Why a connection was closed before a request was read.
enum class Refusal {
  kSourceNotAllowed,  // the source is outside allow_from
  kConnectionLimit,   // over max_connections or max_connections_per_source
  kTlsHandshake,      // the TLS handshake failed (no or an unknown client certificate too)
};

struct Options {
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 a free one.
  std::string address;
  BindPolicy bind_policy = BindPolicy::kFailAtStart;
  std::chrono::milliseconds bind_retry = std::chrono::seconds(5);
  // To send one request, counted from the connection's start or the end of
  // its previous reply (so also the idle time of a kept-alive connection);
  // and to finish the TLS handshake.
  std::chrono::milliseconds request_limit = std::chrono::seconds(30);
  // A shorter limit within request_limit for the TLS handshake and for the
  // first byte of each request, so that connections that send nothing are
  // let go soon; none: request_limit alone.
  std::optional<std::chrono::milliseconds> first_byte_limit;
  std::uint32_t max_header = 16 * 1024;  // above: 431
  std::uint64_t max_body = 64 * 1024;    // above: 413
  // A connection from a source outside this list is closed as it is
  // accepted, before it counts against the limits below and before any TLS;
  // empty: every source.
  std::vector<base::IpPrefix> allow_from;
  std::size_t max_connections = 64;
  std::size_t max_connections_per_source = 16;  // per SourceKey
  std::shared_ptr<const TlsContext> tls;        // null: plain HTTP
  // Where Answer::later runs; null: base::Executor::Blocking(). An endpoint
  // whose work may block for long gives it a pool of its own.
  base::Executor* blocking = nullptr;
};

// Called on executor threads, one call at a time, never after Close has
// returned; each may be null.
struct Events {
  // A bind or listen failure under kRetryInBackground, once per distinct
  // text until the listener works again. The text reads "listen tcp
  // ADDRESS: ..." or "accept tcp ADDRESS: ...".
  std::function<void(const std::string& failure)> on_listen_error;
  // A connection closed at once; `peer` is its source address.
  std::function<void(Refusal why, const std::string& peer)> on_refused;
};

class Server {
 public:
  Server(Options options, Handler handler, Events events,
         base::Executor& executor = base::Executor::Shared());
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves. Under kFailAtStart the error of a bad address or a
  // port that cannot be bound; under kRetryInBackground always Ok. Once
  // only.
  base::Status Start();
  // Closes the listener and every connection without waiting for running
  // requests (their later work runs to its end, but its response is not
  // written). The listening socket is released before Close returns
  // (unless Close is called on one of the executor's threads, as from a
  // handler), so a new server may bind the same port at once. Idempotent;
  // a handler may call it.
  void Close();
  // The bound port; 0 while not listening.
  std::uint16_t Port() const;
  // Connections open now.
  std::size_t OpenConnections() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpserver
