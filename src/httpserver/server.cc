// The server on Boost.Beast: a listener coroutine on one strand that binds
// (and under the retry policy binds again after a failure) and accepts, and
// one coroutine per connection on a strand of its own, plain or TLS. Every
// coroutine keeps the Impl alive while it runs, so the Server object may go
// away at any moment.
//
// (Kept free of `co_return co_await` and of temporaries in awaited calls:
// g++ 12 mishandles both.)
#include "httpserver/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/text.h"

namespace httpserver {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
// After an accept that failed for want of resources, before the next one.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What a connection reads at once while it waits for a request's first
// byte; the parser reads on from there.
constexpr std::size_t kFirstRead = 4096;

using BeastRequest = http::request<http::string_body>;
using BeastReply = http::response<http::string_body>;

base::IpAddress ToIpAddress(const net::ip::address& address) {
  base::IpAddress out;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    out.bytes[10] = 0xff;
    out.bytes[11] = 0xff;
    std::copy(b.begin(), b.end(), out.bytes.begin() + 12);
    out.v4 = true;
    return out;
  }
  const net::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ToIpAddress(net::ip::make_address_v4(net::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

// How the request asked to be answered.
struct ReplyForm {
  unsigned version = 11;
  bool keep_alive = false;
  bool head = false;
};

struct IpLess {
  bool operator()(const base::IpAddress& a, const base::IpAddress& b) const {
    return a.bytes < b.bytes;
  }
};

BeastReply ToBeast(const Response& response, const ReplyForm& form) {
  BeastReply reply{static_cast<http::status>(response.status), form.version};
  for (const auto& [name, value] : response.headers) reply.set(name, value);
  if (!response.body.empty()) {
    if (!response.content_type.empty()) reply.set(http::field::content_type, response.content_type);
    reply.body() = response.body;
  }
  reply.keep_alive(form.keep_alive);
  reply.prepare_payload();
  // A reply to HEAD announces its length but carries no body.
  if (form.head) reply.body().clear();
  return reply;
}

Request ToRequest(BeastRequest&& from, const base::IpAddress& peer, const std::string& peer_text,
                  bool tls, bool verified) {
  Request out;
  out.method = std::string(from.method_string());
  out.target = std::string(from.target());
  out.path = out.target.substr(0, out.target.find('?'));
  out.version = from.version();
  for (const auto& field : from) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(from.body());
  out.peer = peer;
  out.peer_text = peer_text;
  out.tls = tls;
  out.client_verified = verified;
  return out;
}

// Accept failures that pass: out of descriptors or memory, or a peer that
// went before it was taken. The listener stays.
bool Transient(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR: return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::EqualsNoCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

base::IpAddress SourceKey(const base::IpAddress& peer) {
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  base::IpAddress key = peer;
  if (std::equal(kMapped.begin(), kMapped.end(), peer.bytes.begin())) {
    key.v4 = true;
    return key;
  }
  std::fill(key.bytes.begin() + 8, key.bytes.end(), std::uint8_t{0});
  key.v4 = false;
  return key;
}

// ---- TLS ------------------------------------------------------------------------

class TlsContext {
 public:
  TlsContext() : context(ssl::context::tls_server) {}
  ssl::context context;
  bool verify_clients = false;
};

base::Result<std::shared_ptr<const TlsContext>> LoadTls(const TlsFiles& files) {
  auto tls = std::make_shared<TlsContext>();
  beast::error_code ec;
  tls->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                           ec);
  auto fault = [](const std::string& what, const std::string& file, const beast::error_code& e) {
    return base::Fail(fmt::format("{} {}: {}", what, file, e.message()));
  };
  tls->context.use_certificate_chain_file(files.cert_file, ec);
  if (ec) return fault("TLS certificate", files.cert_file, ec);
  tls->context.use_private_key_file(files.key_file, ssl::context::pem, ec);
  if (ec) return fault("TLS key", files.key_file, ec);
  if (SSL_CTX_check_private_key(tls->context.native_handle()) != 1) {
    return base::Fail(fmt::format("TLS key {}: does not match the certificate {}", files.key_file,
                                  files.cert_file));
  }
  if (!files.client_ca_file.empty()) {
    tls->context.load_verify_file(files.client_ca_file, ec);
    if (ec) return fault("TLS client CA", files.client_ca_file, ec);
    tls->context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
    // Named to the client in the handshake, so it can pick its certificate.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(tls->context.native_handle(), names);
    }
    tls->verify_clients = true;
  }
  return std::shared_ptr<const TlsContext>(std::move(tls));
}

// ---- The server -------------------------------------------------------------------

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  Impl(Options options, Handler handler, Events events, base::Executor& executor)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        events_(std::move(events)),
        executor_(executor),
        context_(executor.Context()),
        listen_strand_(net::make_strand(context_)),
        retry_timer_(listen_strand_) {}

  base::Status Start();
  void Close();
  std::uint16_t Port() const { return port_.load(); }
  std::size_t OpenConnections() const {
    std::lock_guard lock(mu_);
    return connections_.size();
  }

  // ---- Used by the connections ----

  class Connection;
  template <class Stream>
  class Serving;

  const Options& options() const { return options_; }
  base::Executor& Blocking() const {
    return options_.blocking ? *options_.blocking : base::Executor::Blocking();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The handler's answer; none once closed.
  std::optional<Answer> Handle(const Request& request) {
    std::lock_guard calls(calls_mu_);
    if (Closed()) return std::nullopt;
    return handler_(request);
  }

  void Refused(Refusal why, const std::string& peer) {
    std::lock_guard calls(calls_mu_);
    if (Closed() || !events_.on_refused) return;
    events_.on_refused(why, peer);
  }

  // A connection that ended on its own.
  void Forget(Connection* c);

 private:
  void ListenError(const std::string& failure) {
    std::lock_guard calls(calls_mu_);
    if (Closed() || !events_.on_listen_error) return;
    events_.on_listen_error(failure);
  }

  // The endpoints to try in order: a literal address, or for an empty host
  // every interface (IPv6 taking IPv4 too, else IPv4); a name is resolved
  // by the caller.
  static std::vector<tcp::endpoint> Literal(const base::HostPort& where, bool& is_name) {
    std::vector<tcp::endpoint> out;
    is_name = false;
    if (where.host.empty()) {
      out.emplace_back(tcp::v6(), where.port);
      out.emplace_back(tcp::v4(), where.port);
      return out;
    }
    beast::error_code ec;
    const net::ip::address literal = net::ip::make_address(where.host, ec);
    if (ec) {
      is_name = true;
      return out;
    }
    out.emplace_back(literal, where.port);
    return out;
  }

  // A listening socket on the first endpoint whose kind of address the host
  // has; a bind fault is final.
  base::Result<tcp::acceptor> Open(const std::vector<tcp::endpoint>& endpoints) {
    const std::string& address = options_.address;
    std::string failure = fmt::format("listen tcp {}: no address", address);
    for (const tcp::endpoint& endpoint : endpoints) {
      tcp::acceptor acceptor(listen_strand_);
      beast::error_code ec;
      acceptor.open(endpoint.protocol(), ec);
      if (ec) {
        failure = fmt::format("listen tcp {}: socket: {}", address, ec.message());
        continue;
      }
      acceptor.set_option(net::socket_base::reuse_address(true), ec);
      if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        acceptor.set_option(net::ip::v6_only(false), ec);
      }
      acceptor.bind(endpoint, ec);
      if (ec) return base::Fail(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
      acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (ec) return base::Fail(fmt::format("listen tcp {}: listen: {}", address, ec.message()));
      return acceptor;
    }
    return base::Fail(failure);
  }

  // kRetryInBackground: binds and serves; after a failure waits and binds
  // again, until closed.
  static net::awaitable<void> Listen(std::shared_ptr<Impl> self);
  // Binds (resolving a name without blocking) and accepts until the listener
  // fails or closes; gives the failure's text.
  net::awaitable<std::string> BindAndAccept();
  // Accepts until the listener fails or closes; gives the failure's text.
  net::awaitable<std::string> Accept();
  // Whether `source` is in the allow list (when there is one).
  bool Allowed(const base::IpAddress& source) const;
  // Whether a new connection from `source` fits the limits; counts it when
  // it does.
  bool Admit(const base::IpAddress& source);
  void Adopt(tcp::socket socket, const base::IpAddress& source, std::string source_text);

  // Set at construction.
  const Options options_;
  const Handler handler_;
  const Events events_;
  base::Executor& executor_;
  net::io_context& context_;
  const net::strand<net::io_context::executor_type> listen_strand_;

  // Used on listen_strand_ only (and by Start before the listener runs).
  std::optional<tcp::acceptor> acceptor_;
  net::steady_timer retry_timer_;
  std::string last_error_;  // the failure reported last

  std::atomic<std::uint16_t> port_{0};

  // Held by Start and Close, so that a Close never meets a half-made
  // listener.
  std::mutex start_mu_;

  // Held through every handler and event call and by Close, so that none
  // runs once Close has returned; recursive so that a handler may close the
  // server.
  std::recursive_mutex calls_mu_;

  mutable std::mutex mu_;  // guards the fields below
  bool started_ = false;
  bool closed_ = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  std::map<base::IpAddress, std::size_t, IpLess> per_source_;  // open connections by SourceKey
};

// What the server holds of an open connection.
class Server::Impl::Connection {
 public:
  Connection(std::shared_ptr<Impl> server, net::any_io_executor executor, base::IpAddress source)
      : server_(std::move(server)), executor_(std::move(executor)), source_(source) {}
  virtual ~Connection() = default;

  const net::any_io_executor& executor() const { return executor_; }
  const base::IpAddress& source() const { return source_; }
  // Closes the socket; on the connection's strand.
  virtual void Shut() = 0;

 protected:
  // Set at construction.
  const std::shared_ptr<Impl> server_;
  const net::any_io_executor executor_;
  const base::IpAddress source_;
};

// One accepted connection over `Stream` (beast::tcp_stream, or an
// ssl_stream over one): reads requests one after the other (keep-alive),
// each begun within first_byte_limit and whole within request_limit, and
// answers each.
template <class Stream>
class Server::Impl::Serving : public Server::Impl::Connection,
                              public std::enable_shared_from_this<Serving<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Serving(std::shared_ptr<Impl> server, base::IpAddress source, std::string source_text,
          tcp::socket socket, Args&&... args)
      : Connection(std::move(server), socket.get_executor(), source),
        source_text_(std::move(source_text)),
        stream_(std::move(socket), std::forward<Args>(args)...) {}

  void Shut() override {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  static net::awaitable<void> Run(std::shared_ptr<Serving> self) {
    // Forgotten however the coroutine ends, an exception included.
    struct ForgetAtEnd {
      Serving* c;
      ~ForgetAtEnd() { c->server_->Forget(c); }
    } forget{self.get()};
    bool go_on = true;
    if constexpr (kTls) go_on = co_await self->Handshake();
    if (go_on) co_await self->Serve();
    self->Shut();
  }

 private:
  Impl& server() const { return *server_; }

  // For the TLS handshake and a request's first byte.
  std::chrono::milliseconds FirstByteLimit() const {
    const Options& options = server().options();
    return options.first_byte_limit ? std::min(*options.first_byte_limit, options.request_limit)
                                    : options.request_limit;
  }

  net::awaitable<bool> Handshake() {
    beast::get_lowest_layer(stream_).expires_after(FirstByteLimit());
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kNoThrow);
    if (ec) {
      server().Refused(Refusal::kTlsHandshake, source_text_);
      co_return false;
    }
    SSL* ssl = stream_.native_handle();
    X509* peer = SSL_get1_peer_certificate(ssl);
    verified_ = peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
    if (peer != nullptr) X509_free(peer);
    co_return true;
  }

  net::awaitable<void> Serve() {
    const auto limit = server().options().request_limit;
    for (;;) {
      const auto begun = std::chrono::steady_clock::now();
      if (buffer_.size() == 0) {
        // Nothing sent yet (of a pipelined request, say): the first byte
        // within the short limit. A peer that sends none gets nothing.
        beast::get_lowest_layer(stream_).expires_at(begun + FirstByteLimit());
        auto [fec, fn] = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), kNoThrow);
        if (fec) co_return;
        buffer_.commit(fn);
      }
      http::request_parser<http::string_body> parser;
      parser.body_limit(server().options().max_body);
      parser.header_limit(server().options().max_header);
      beast::get_lowest_layer(stream_).expires_at(begun + limit);
      auto [hec, hn] = co_await http::async_read_header(stream_, buffer_, parser, kNoThrow);
      if (hec) {
        co_await Refuse(hec);
        co_return;
      }
      if (parser.get().version() >= 11 &&
          base::EqualsNoCase(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [cec, cn] = co_await http::async_write(stream_, go_on, kNoThrow);
        if (cec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, parser, kNoThrow);
      if (bec) {
        co_await Refuse(bec);
        co_return;
      }
      beast::get_lowest_layer(stream_).expires_never();
      BeastRequest request = parser.release();
      ReplyForm form{request.version(), request.keep_alive(), request.method() == http::verb::head};
      Request plain = ToRequest(std::move(request), source(), source_text_, kTls, verified_);
      std::optional<Answer> answer = server().Handle(plain);
      if (!answer) co_return;  // closed
      std::optional<Response> response;
      if (answer->later) {
        response = co_await RunBlocking(server().Blocking(), std::move(answer->later));
      } else {
        response = std::move(answer->now);
      }
      // Closed meanwhile (by the handler's work, or its owner): nothing is
      // written.
      if (!response || server().Closed()) co_return;
      if (response->close) form.keep_alive = false;
      BeastReply reply = ToBeast(*response, form);
      beast::get_lowest_layer(stream_).expires_after(limit);
      auto [wec, wn] = co_await http::async_write(stream_, reply, kNoThrow);
      if (wec || !reply.keep_alive()) co_return;
    }
  }

  // The blocking work runs on the blocking pool; the coroutine resumes on
  // this connection's strand once it returns.
  static net::awaitable<std::optional<Response>> RunBlocking(
      base::Executor& blocking, std::function<std::optional<Response>()> work) {
    auto call = [work = std::move(work)]() -> net::awaitable<std::optional<Response>> {
      try {
        co_return work();
      } catch (const std::exception&) {
        co_return std::nullopt;
      }
    };
    std::optional<Response> result =
        co_await net::co_spawn(blocking.Context(), std::move(call), net::use_awaitable);
    co_return result;
  }

  // A request that could not be read: a limit overrun gets its status code,
  // a malformed request 400; a time-out or a vanished peer gets nothing.
  net::awaitable<void> Refuse(beast::error_code ec) {
    http::status status;
    if (ec == http::error::body_limit) {
      status = http::status::payload_too_large;
    } else if (ec == http::error::header_limit) {
      status = http::status::request_header_fields_too_large;
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      status = http::status::bad_request;
    } else {
      co_return;
    }
    if (server().Closed()) co_return;
    BeastReply reply{status, 11};
    reply.keep_alive(false);
    reply.prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(server().options().request_limit);
    auto [wec, wn] = co_await http::async_write(stream_, reply, kNoThrow);
    if (wec) co_return;
    if constexpr (!kTls) {
      // The peer may still be sending the rest of its request: let it
      // finish (within the same limit) so that closing does not reset the
      // connection before it has read the reply.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      char scratch[4096];
      for (;;) {
        auto [rec, rn] = co_await stream_.async_read_some(net::buffer(scratch), kNoThrow);
        if (rec) co_return;
      }
    }
  }

  // Set at construction.
  const std::string source_text_;

  // Used on the connection's strand only.
  Stream stream_;
  beast::flat_buffer buffer_;
  bool verified_ = false;
};

// ---- Listening ----------------------------------------------------------------------

base::Status Server::Impl::Start() {
  std::lock_guard starting(start_mu_);
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return base::Fail("the server was started before");
    started_ = true;
  }
  if (options_.bind_policy == BindPolicy::kRetryInBackground) {
    net::co_spawn(listen_strand_, Listen(shared_from_this()), [](std::exception_ptr) {});
    return base::Ok();
  }
  const std::string& address = options_.address;
  auto where = base::ParseHostPort(address);
  if (!where) return base::Fail(fmt::format("listen tcp {}", where.error().message()));
  bool is_name = false;
  std::vector<tcp::endpoint> endpoints = Literal(*where, is_name);
  if (is_name) {
    beast::error_code ec;
    tcp::resolver resolver(context_);
    const auto results =
        resolver.resolve(where->host, std::to_string(where->port), tcp::resolver::passive, ec);
    if (ec) {
      return base::Fail(
          fmt::format("listen tcp {}: lookup {}: {}", address, where->host, ec.message()));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  base::Result<tcp::acceptor> opened = Open(endpoints);
  if (!opened) return base::Fail(opened.error());
  beast::error_code ec;
  port_.store(opened->local_endpoint(ec).port());
  acceptor_.emplace(std::move(*opened));
  net::co_spawn(
      listen_strand_,
      [self = shared_from_this()]() -> net::awaitable<void> {
        std::string failure = co_await self->Accept();
        (void)failure;
      },
      [](std::exception_ptr) {});
  return base::Ok();
}

net::awaitable<void> Server::Impl::Listen(std::shared_ptr<Impl> self) {
  for (;;) {
    if (self->Closed()) co_return;
    std::string failure = co_await self->BindAndAccept();
    self->port_.store(0);
    if (self->Closed()) co_return;
    if (failure != self->last_error_) {
      self->ListenError(failure);
      self->last_error_ = failure;
    }
    self->retry_timer_.expires_after(self->options_.bind_retry);
    co_await self->retry_timer_.async_wait(kNoThrow);
  }
}

net::awaitable<std::string> Server::Impl::BindAndAccept() {
  const std::string& address = options_.address;
  const base::Result<base::HostPort> where = base::ParseHostPort(address);
  if (!where) co_return fmt::format("listen tcp {}", where.error().message());
  bool is_name = false;
  std::vector<tcp::endpoint> endpoints = Literal(*where, is_name);
  if (is_name) {
    tcp::resolver resolver(listen_strand_);
    const std::string port = std::to_string(where->port);
    auto [rec, results] =
        co_await resolver.async_resolve(where->host, port, tcp::resolver::passive, kNoThrow);
    if (rec)
      co_return fmt::format("listen tcp {}: lookup {}: {}", address, where->host, rec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (Closed()) co_return std::string("closed");
  base::Result<tcp::acceptor> opened = Open(endpoints);
  if (!opened) co_return opened.error().message();
  acceptor_.emplace(std::move(*opened));
  beast::error_code ec;
  port_.store(acceptor_->local_endpoint(ec).port());
  // Closed while binding: the close ran before the acceptor existed.
  if (Closed()) {
    acceptor_.reset();
    port_.store(0);
    co_return std::string("closed");
  }
  std::string failure = co_await Accept();
  co_return failure;
}

net::awaitable<std::string> Server::Impl::Accept() {
  for (;;) {
    auto strand = net::make_strand(context_);
    auto [ec, socket] = co_await acceptor_->async_accept(strand, kNoThrow);
    if (ec) {
      if (Closed() || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
        acceptor_.reset();
        co_return std::string("closed");
      }
      if (Transient(ec)) {
        // Try again a little later rather than spin.
        net::steady_timer pause(listen_strand_);
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      std::string failure = fmt::format("accept tcp {}: {}", options_.address, ec.message());
      acceptor_.reset();
      co_return failure;
    }
    // A working listener: a later failure is news again.
    last_error_.clear();
    beast::error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    if (pec) continue;  // gone already; the socket closes with it
    const base::IpAddress source = ToIpAddress(peer.address());
    std::string source_text = base::IpAddressText(source);
    if (!Allowed(source)) {
      // Counted before the socket closes, so that whoever sees it closed
      // finds it counted.
      Refused(Refusal::kSourceNotAllowed, source_text);
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (!Admit(source)) {
      beast::error_code ignored;
      socket.close(ignored);
      Refused(Refusal::kConnectionLimit, source_text);
      continue;
    }
    Adopt(tcp::socket(std::move(socket)), source, std::move(source_text));
  }
}

bool Server::Impl::Allowed(const base::IpAddress& source) const {
  if (options_.allow_from.empty()) return true;
  for (const base::IpPrefix& prefix : options_.allow_from) {
    if (prefix.Contains(source)) return true;
  }
  return false;
}

bool Server::Impl::Admit(const base::IpAddress& source) {
  const base::IpAddress key = SourceKey(source);
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (connections_.size() >= options_.max_connections) return false;
  std::size_t& from_source = per_source_[key];
  if (from_source >= options_.max_connections_per_source) {
    if (from_source == 0) per_source_.erase(key);
    return false;
  }
  ++from_source;
  return true;
}

void Server::Impl::Adopt(tcp::socket socket, const base::IpAddress& source,
                         std::string source_text) {
  std::shared_ptr<Connection> connection;
  std::function<void()> run;
  if (options_.tls) {
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    auto c = std::make_shared<Serving<Tls>>(shared_from_this(), source, std::move(source_text),
                                            std::move(socket),
                                            const_cast<ssl::context&>(options_.tls->context));
    run = [c] { net::co_spawn(c->executor(), Serving<Tls>::Run(c), [](std::exception_ptr) {}); };
    connection = std::move(c);
  } else {
    auto c = std::make_shared<Serving<beast::tcp_stream>>(
        shared_from_this(), source, std::move(source_text), std::move(socket));
    run = [c] {
      net::co_spawn(c->executor(), Serving<beast::tcp_stream>::Run(c), [](std::exception_ptr) {});
    };
    connection = std::move(c);
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // Counted by Admit; the socket closes with the connection.
      auto it = per_source_.find(SourceKey(source));
      if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
      return;
    }
    connections_.insert_or_assign(connection.get(), connection);
  }
  run();
}

void Server::Impl::Forget(Connection* c) {
  std::lock_guard lock(mu_);
  if (connections_.erase(c) == 0) return;  // forgotten by Close already
  auto it = per_source_.find(SourceKey(c->source()));
  if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

void Server::Impl::Close() {
  std::future<void> released;
  {
    std::lock_guard starting(start_mu_);
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& [raw, weak] : connections_) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
      connections_.clear();
      per_source_.clear();
    }
    port_.store(0);
    // The listener closes on its strand (Start cannot meet it half made:
    // start_mu_).
    auto done = std::make_shared<std::promise<void>>();
    released = done->get_future();
    net::post(listen_strand_, [self = shared_from_this(), done] {
      if (self->acceptor_) {
        beast::error_code ignored;
        self->acceptor_->close(ignored);
      }
      self->retry_timer_.cancel();
      done->set_value();
    });
    for (auto& c : open) {
      net::post(c->executor(), [c] { c->Shut(); });
    }
  }
  // Waiting for the listener here releases the port before Close returns.
  // On one of the executor's own threads (a handler closing its server) it
  // is only posted: waiting there could wait for the very thread that
  // waits.
  if (!executor_.RunsInThisThread()) released.wait();
  // A handler or event call in progress on another thread ends before
  // Close returns; later ones see the server closed.
  std::lock_guard calls(calls_mu_);
}

// ---- Server ---------------------------------------------------------------------------

Server::Server(Options options, Handler handler, Events events, base::Executor& executor)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler), std::move(events),
                                   executor)) {}

Server::~Server() { Close(); }

base::Status Server::Start() { return impl_->Start(); }

void Server::Close() { impl_->Close(); }

std::uint16_t Server::Port() const { return impl_->Port(); }

std::size_t Server::OpenConnections() const { return impl_->OpenConnections(); }

}  // namespace httpserver
