#include "onguard/https_server.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <deque>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/text.h"

namespace sim {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// A fresh EC key and a self-signed certificate for 127.0.0.1 and localhost,
// valid for a day, loaded straight into the TLS context.
base::Status MakeCertificate(ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return base::Fail("cannot make a key");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so a client whose clock runs a little behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes it self-signed: a client has to trust this very certificate or
  // skip the check.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients match the host they dialled against these names, and an address only matches an IP
  // entry, so both forms are listed.
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  const bool signed_ok = X509_sign(cert, key, EVP_sha256()) > 0;
  const bool used = signed_ok && SSL_CTX_use_certificate(ctx.native_handle(), cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx.native_handle(), key) == 1;
  // The TLS context took its own references to both, so these are released whether or not it
  // worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!used) return base::Fail("cannot make a certificate");
  return base::Ok();
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

HttpResponse NotFound() {
  HttpResponse r;
  r.status = 404;
  r.body = "no such endpoint";
  return r;
}

}  // namespace

// The first header of that name wins. A missing one gives the same empty text as an empty one;
// HasHeader tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualsNoCase(k, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::EqualsNoCase(h.first, name); });
}

// Decodes a query component: "a%2Bb+c" becomes "a+b c". A "%" without two hex digits after it is
// kept as it is, so malformed input never fails.
std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays inside its value.
// "a=1&&b" gives a with "1" and b with an empty value; the empty part between the ampersands is
// dropped.
std::vector<std::pair<std::string, std::string>> HttpRequest::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (!part.empty()) {
      out.emplace_back(UrlDecode(part.substr(0, eq)),
                       eq == std::string_view::npos ? "" : UrlDecode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The first parameter of that name wins; nullopt means it is absent, an empty text that it has no
// value.
std::optional<std::string> HttpRequest::Query(std::string_view name) const {
  for (auto& [k, v] : QueryParams()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

class HttpsServer::Impl {
 public:
  struct HttpRoute {
    std::string method, prefix;
    HttpHandler handler;
  };
  struct WsRoute {
    std::string prefix;
    WebSocketHandler handler;
  };

  class WsSession;
  class HttpSession;

  // Run by io_thread alone, so handlers never overlap and the sessions need no locks among
  // themselves.
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::vector<HttpRoute> http_routes;
  std::vector<WsRoute> ws_routes;
  std::uint16_t port = 0;
  std::jthread io_thread;

  mutable std::mutex requests_mutex;  // guards requests
  std::vector<HttpRequest> requests;

  // The server's clock (this host's, moved by the offset) and whether its
  // answers tell it in a Date header.
  std::atomic<std::int64_t> clock_offset_s{0};
  std::atomic<bool> send_date{true};

  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + std::chrono::seconds(clock_offset_s.load());
  }
  // The Date header's value: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string DateText() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(Now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[40];
    const std::size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(out, n);
  }
  template <typename Message>
  void StampDate(Message& message, const HttpResponse& response) const {
    if (!send_date.load()) return;
    for (const auto& [k, v] : response.headers) {
      if (strcasecmp(k.c_str(), "Date") == 0) return;  // the handler's own
    }
    message.set(http::field::date, DateText());
  }

  // Live connections, so Stop can close them; touched on the I/O thread only.
  struct Connection {
    virtual ~Connection() = default;
    virtual void Kill() = 0;
  };
  // Holds a reference to each session until its Done or Gone takes it out.
  std::set<std::shared_ptr<Connection>> live;

  void Record(const HttpRequest& r) {
    std::lock_guard lock(requests_mutex);
    requests.push_back(r);
  }

  // The longest matching prefix wins whatever the order of registration: "/api/access/x" goes to
  // "/api/access" rather than "/api". Of two equal prefixes the one registered first stays, since
  // only a longer one replaces it. The comparison is by characters, not path segments, so "/api"
  // also matches "/apix". Null if nothing matches.
  const HttpRoute* FindHttp(const HttpRequest& r) const {
    const HttpRoute* best = nullptr;
    for (const auto& route : http_routes) {
      if ((route.method == "*" || route.method == r.method) &&
          r.path.compare(0, route.prefix.size(), route.prefix) == 0 &&
          (best == nullptr || route.prefix.size() > best->prefix.size())) {
        best = &route;
      }
    }
    return best;
  }

  // Same rule as FindHttp, over the separate table that only upgrade requests consult; the method
  // plays no part.
  const WsRoute* FindWs(const HttpRequest& r) const {
    const WsRoute* best = nullptr;
    for (const auto& route : ws_routes) {
      if (r.path.compare(0, route.prefix.size(), route.prefix) == 0 &&
          (best == nullptr || route.prefix.size() > best->prefix.size())) {
        best = &route;
      }
    }
    return best;
  }

  void Accept();
};

// One WebSocket connection. SendText, Close and Drop may be called from any thread because they
// only post work; everything that touches the stream or the outbox then runs on the I/O thread.
// Each pending operation holds a shared pointer to the session, so it outlives its removal from
// `live`.
class HttpsServer::Impl::WsSession
    : public ServerWebSocket,
      public Connection,
      public std::enable_shared_from_this<HttpsServer::Impl::WsSession> {
 public:
  WsSession(Impl& server, TlsStream&& stream) : server_(server), ws_(std::move(stream)) {}

  void Begin(http::request<http::string_body> upgrade, WebSocketCallbacks callbacks) {
    // Set before the handshake, so on_close also reports a handshake that fails, though the socket
    // was never open.
    callbacks_ = std::move(callbacks);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Gone();
      self->open_ = true;
      self->Read();
      // Texts sent since the route's handler received the socket have waited in the outbox, as
      // Flush does nothing until open_ is set.
      self->Flush();
    });
  }

  // Answers the upgrade request with an ordinary response, then closes.
  void Refuse(HttpResponse response, unsigned version) {
    // Begin has not run on this path, so callbacks_ is empty and the Kill that ends a refusal
    // calls no on_close.
    if (response.drop) return Kill();
    // Shared with the write's handler, because the message must stay alive until the asynchronous
    // write has finished.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(response.status));
    res->set(http::field::content_type, response.content_type);
    for (const auto& [k, v] : response.headers) res->insert(k, v);
    server_.StampDate(*res, response);
    res->body() = std::move(response.body);
    res->keep_alive(false);
    res->prepare_payload();
    auto write = [self = shared_from_this(), res] {
      // Written to the TLS layer below the WebSocket stream: without an accepted handshake the
      // client still expects plain HTTP.
      http::async_write(self->ws_.next_layer(), *res,
                        [self, res](beast::error_code, std::size_t) { self->Kill(); });
    };
    if (response.delay.count() > 0) {
      auto timer = std::make_shared<net::steady_timer>(server_.ioc, response.delay);
      // The handler holds the timer itself; otherwise it would be destroyed on return and the wait
      // cancelled at once.
      timer->async_wait([timer, write](beast::error_code) { write(); });
    } else {
      write();
    }
  }

  void SendText(std::string text) override {
    net::post(server_.ioc, [self = shared_from_this(), t = std::move(text)]() mutable {
      self->outbox_.push_back(std::move(t));
      self->Flush();
    });
  }

  void Close(std::uint16_t code, std::string reason) override {
    net::post(server_.ioc, [self = shared_from_this(), code, r = std::move(reason)] {
      // Only a request to close: Flush sends the close frame once the outbox is empty, so texts
      // queued earlier still go out first. Drop does not wait for them.
      self->close_code_ = code;
      self->close_reason_ = r;
      self->close_pending_ = true;
      self->Flush();
    });
  }

  void Drop() override {
    net::post(server_.ioc, [self = shared_from_this()] { self->Kill(); });
  }

  bool IsOpen() const override { return open_ && !gone_; }

  // Closes the TCP socket with neither a close frame nor a TLS goodbye. Pending operations then
  // end with an error and call Gone again, which does nothing the second time.
  void Kill() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    Gone();
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Gone();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // The stream appends to the buffer, so without this the next message would arrive glued to
      // this one.
      self->buffer_.consume(self->buffer_.size());
      // Runs on the I/O thread, so a callback that blocks holds up every other connection too.
      if (self->callbacks_.on_message) self->callbacks_.on_message(text);
      self->Read();
    });
  }

  // Starts at most one write, since the stream allows no second one while one is pending. With "a"
  // and "b" queued, "a" goes out, the call for "b" returns at writing_, and the completion of "a"
  // pops it and calls Flush again for "b".
  void Flush() {
    if (!open_ || gone_ || writing_) return;
    if (!outbox_.empty()) {
      writing_ = true;
      ws_.text(true);
      // The buffer only points at the front text, so it is popped after the write completes;
      // adding to the back of a deque leaves it in place.
      ws_.async_write(net::buffer(outbox_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->Gone();
                        self->outbox_.pop_front();
                        self->Flush();
                      });
      return;
    }
    if (close_pending_ && !closing_) {
      closing_ = true;
      websocket::close_reason cr(close_code_);
      cr.reason = close_reason_;
      ws_.async_close(cr, [self = shared_from_this()](beast::error_code) {
        // The read loop ends with the peer's close answer, or the timeout.
      });
    }
  }

  void Gone() {
    // A failed read, a failed write and Kill can all end up here; the exchange lets the first
    // through, so on_close runs once.
    if (gone_.exchange(true)) return;
    server_.live.erase(shared_from_this());
    if (callbacks_.on_close) callbacks_.on_close();
  }

  Impl& server_;
  websocket::stream<TlsStream> ws_;
  beast::flat_buffer buffer_;
  WebSocketCallbacks callbacks_;
  std::deque<std::string> outbox_;
  // Read by IsOpen from any thread; written on the server's thread.
  std::atomic<bool> open_{false}, gone_{false};
  // The rest is used on the server's thread only.
  bool writing_ = false;
  bool close_pending_ = false, closing_ = false;
  std::uint16_t close_code_ = 1000;
  std::string close_reason_;
};

// One TLS connection and its requests, strictly one after another: Read, Handle, Answer, and Read
// again if the connection is kept. request_ and response_ are members because the asynchronous
// calls use them after the starting method has returned.
class HttpsServer::Impl::HttpSession
    : public Connection,
      public std::enable_shared_from_this<HttpsServer::Impl::HttpSession> {
 public:
  HttpSession(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket), server.tls), timer_(server.ioc) {}

  void Begin() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (ec) return self->Done();
                              self->Read();
                            });
  }

  void Kill() override {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
    // Ends a delayed answer early: its wait completes with an error and goes to Done.
    timer_.cancel();
  }

 private:
  void Read() {
    // buffer_ is left alone, as it may already hold the start of the client's next request.
    request_ = {};
    // Lifts the 30 seconds given to the handshake, so an idle kept connection, a delayed answer or
    // a later WebSocket is not cut off by it.
    beast::get_lowest_layer(stream_).expires_never();
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Done();
                       self->Handle();
                     });
  }

  void Handle() {
    HttpRequest r;
    r.method = std::string(request_.method_string());
    r.target = std::string(request_.target());
    const auto q = r.target.find('?');
    // Without a "?" q is npos and the whole target is the path. The query stays encoded here
    // because QueryParams must split it before decoding.
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : request_) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = request_.body();
    // Recorded before routing, so requests that end in 404 or a refused upgrade show up in
    // Requests as well.
    server_.Record(r);

    if (websocket::is_upgrade(request_)) {
      const WsRoute* route = server_.FindWs(r);
      if (route == nullptr) return Answer(NotFound());
      // Takes the stream away from this session, which must not read or write after this line.
      auto ws = std::make_shared<WsSession>(server_, std::move(stream_));
      WebSocketDecision decision = route->handler(r, ws);
      server_.live.insert(ws);
      // The read handler that called this still holds the session, so request_ remains valid
      // below.
      server_.live.erase(shared_from_this());
      if (decision.refuse) return ws->Refuse(std::move(*decision.refuse), request_.version());
      ws->Begin(std::move(request_), std::move(decision.callbacks));
      return;
    }

    const HttpRoute* route = server_.FindHttp(r);
    Answer(route ? route->handler(r) : NotFound());
  }

  void Answer(HttpResponse response) {
    if (response.drop) {
      Kill();
      return Done();
    }
    if (response.delay.count() > 0) {
      timer_.expires_after(response.delay);
      // Cleared before the lambda copies the response; otherwise the second call of Answer would
      // start the wait again, without end.
      response.delay = {};
      timer_.async_wait([self = shared_from_this(), response](beast::error_code ec) {
        if (ec) return self->Done();
        self->Answer(response);
      });
      return;
    }
    response_ = {};
    response_.version(request_.version());
    response_.result(static_cast<unsigned>(response.status));
    response_.set(http::field::content_type, response.content_type);
    // insert adds where set would replace, so a handler can send the same header several times,
    // such as two cookies.
    for (const auto& [k, v] : response.headers) response_.insert(k, v);
    server_.StampDate(response_, response);
    response_.body() = std::move(response.body);
    response_.keep_alive(request_.keep_alive());
    // Derives Content-Length from the body, so it has to follow the line that sets it.
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->response_.keep_alive()) {
                          self->Kill();
                          return self->Done();
                        }
                        // The next request is read only after this answer is written, which keeps
                        // the answers in the order of the requests.
                        self->Read();
                      });
  }

  void Done() { server_.live.erase(shared_from_this()); }

  Impl& server_;
  TlsStream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void HttpsServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by Stop
    // An answer goes out as its head and then its body: with Nagle's rule
    // the body waited for the client's delayed acknowledgement of the head
    // (40 ms an answer, which made a long event log read slowly).
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(*this, std::move(socket));
    live.insert(session);
    session->Begin();
    // Each accept serves one connection and arms the next; an error ends the chain.
    Accept();
  });
}

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Route(std::string method, std::string path_prefix, HttpHandler handler) {
  impl_->http_routes.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
}

void HttpsServer::RouteWebSocket(std::string path_prefix, WebSocketHandler handler) {
  impl_->ws_routes.push_back({std::move(path_prefix), std::move(handler)});
}

base::Status HttpsServer::Start(std::uint16_t port) {
  if (auto made = MakeCertificate(impl_->tls); !made) return made;
  try {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Port 0 lets the system choose a free port, so the real number is read back from the socket.
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  // Must come before the thread starts: run returns as soon as there is no work, and the pending
  // accept is that work.
  impl_->Accept();
  impl_->io_thread = std::jthread([impl = impl_.get()] { impl->ioc.run(); });
  return base::Ok();
}

void HttpsServer::Stop() {
  // Nothing to do if Start never succeeded or Stop has already run, which lets the destructor call
  // it regardless.
  if (!impl_->io_thread.joinable()) return;
  // Posted because `live` and the sockets belong to the I/O thread. The join below waits for that
  // thread, so Stop must not be called from a handler or callback, nor while holding a lock that
  // an on_close callback needs.
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    // Copy: killing a session removes it from `live`.
    auto live = impl->live;
    for (const auto& connection : live) connection->Kill();
    impl->live.clear();
    impl->ioc.stop();
  });
  impl_->io_thread.join();
}

void HttpsServer::SetClockOffset(std::chrono::seconds offset) {
  // Moves Now and the Date header only; the certificate's validity follows the host's clock.
  impl_->clock_offset_s.store(offset.count());
}

void HttpsServer::SetSendDate(bool on) { impl_->send_date.store(on); }

std::chrono::system_clock::time_point HttpsServer::Now() const { return impl_->Now(); }

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string HttpsServer::BaseUrl() const { return "https://" + HostPort(); }

std::vector<HttpRequest> HttpsServer::Requests() const {
  // Returns a copy, since the I/O thread may add to the list as soon as the lock is released.
  std::lock_guard lock(impl_->requests_mutex);
  return impl_->requests;
}

void HttpsServer::ClearRequests() {
  std::lock_guard lock(impl_->requests_mutex);
  impl_->requests.clear();
}

}  // namespace sim
