// The observability endpoint on Boost.Beast. The listening socket is bound
// synchronously by Start, so that a bad address is the caller's error at
// once; accepting and serving run as coroutines on the executor.
//
// (Kept free of `co_return co_await` and of temporaries in awaited calls:
// g++ 12 mishandles both.)
#include "metrics/endpoint.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "metrics/exposition.h"

namespace metrics {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
// Scrapers send a handful of short headers and no body.
constexpr std::uint32_t kMaxHeader = 8 * 1024;
constexpr std::uint64_t kMaxBody = 8 * 1024;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

using Request = http::request<http::string_body>;
using Reply = http::response<http::string_body>;

Reply MakeReply(http::status status, const Request& request, std::string_view content_type,
                std::string body) {
  Reply reply{status, request.version()};
  reply.set(http::field::content_type, content_type);
  reply.set(http::field::cache_control, "no-store");
  reply.body() = std::move(body);
  reply.keep_alive(request.keep_alive());
  reply.prepare_payload();
  // A reply to HEAD announces its length but carries no body.
  if (request.method() == http::verb::head) reply.body().clear();
  return reply;
}

// "host:port", "[v6]:port" or ":port".
base::Result<std::pair<std::string, std::uint16_t>> SplitAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Fail("too many colons in address");
  }
  unsigned number = 0;
  const char* first = port.data();
  const char* last = first + port.size();
  const auto [end, ec] = std::from_chars(first, last, number);
  if (port.empty() || ec != std::errc() || end != last || number > 65535) {
    return base::Fail("invalid port");
  }
  return std::make_pair(std::move(host), static_cast<std::uint16_t>(number));
}

}  // namespace

class Endpoint::Server : public std::enable_shared_from_this<Endpoint::Server> {
 public:
  Server(std::shared_ptr<Registry> registry, Options options, base::Executor& executor)
      : registry_(std::move(registry)),
        options_(options),
        context_(executor.Context()),
        listen_strand_(net::make_strand(context_)),
        acceptor_(listen_strand_) {}

  base::Status Start(const std::string& address) {
    std::lock_guard starting(start_mu_);
    {
      std::lock_guard lock(mu_);
      if (started_ || closed_) return base::Fail("the endpoint was started before");
      started_ = true;
    }
    auto fail = [&](const std::string& why) {
      return base::Fail(fmt::format("listen tcp {}: {}", address, why));
    };
    auto where = SplitAddress(address);
    if (!where) return fail(where.error().message());
    const auto& [host, port] = *where;
    std::vector<tcp::endpoint> endpoints;
    beast::error_code ec;
    if (host.empty()) {
      endpoints.emplace_back(tcp::v6(), port);
      endpoints.emplace_back(tcp::v4(), port);
    } else if (const auto literal = net::ip::make_address(host, ec); !ec) {
      endpoints.emplace_back(literal, port);
    } else {
      tcp::resolver resolver(context_);
      const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
      if (ec) return fail(fmt::format("lookup {}: {}", host, ec.message()));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
      if (endpoints.empty()) return fail(fmt::format("lookup {}: no such host", host));
    }
    // The first endpoint whose kind of address the host has; a bind fault
    // is final.
    std::string failure;
    for (const tcp::endpoint& endpoint : endpoints) {
      tcp::acceptor acceptor(listen_strand_);
      acceptor.open(endpoint.protocol(), ec);
      if (ec) {
        failure = fmt::format("socket: {}", ec.message());
        continue;
      }
      acceptor.set_option(net::socket_base::reuse_address(true), ec);
      if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        acceptor.set_option(net::ip::v6_only(false), ec);
      }
      acceptor.bind(endpoint, ec);
      if (ec) return fail(fmt::format("bind: {}", ec.message()));
      acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (ec) return fail(fmt::format("listen: {}", ec.message()));
      port_.store(acceptor.local_endpoint(ec).port());
      acceptor_ = std::move(acceptor);
      net::co_spawn(listen_strand_, Accept(shared_from_this()), [](std::exception_ptr) {});
      return base::Ok();
    }
    return fail(failure);
  }

  void Close() {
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
    }
    port_.store(0);
    net::post(listen_strand_, [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
    for (auto& c : open) ShutConnection(c);
  }

  std::uint16_t Port() const { return port_.load(); }

 private:
  class Connection;

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void Forget(Connection* c) {
    std::lock_guard lock(mu_);
    connections_.erase(c);
  }

  static net::awaitable<void> Accept(std::shared_ptr<Server> self);
  static void ShutConnection(const std::shared_ptr<Connection>& c);

  // The reply to one request.
  Reply Answer(const Request& request) const {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
      return MakeReply(http::status::not_found, request, kPlainText, "404 page not found\n");
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      Reply reply =
          MakeReply(http::status::method_not_allowed, request, kPlainText, "method not allowed\n");
      reply.set(http::field::allow, "GET, HEAD");
      return reply;
    }
    if (path == "/healthz") {
      const auto since = registry_->SinceBeat();
      if (since <= options_.alive_limit) {
        return MakeReply(http::status::ok, request, kPlainText, "ok\n");
      }
      return MakeReply(
          http::status::service_unavailable, request, kPlainText,
          fmt::format("no loop has shown it is alive for {} s\n",
                      std::chrono::duration_cast<std::chrono::seconds>(since).count()));
    }
    if (path == "/readyz") {
      Registry::Readiness readiness = registry_->Ready();
      return MakeReply(readiness.ready ? http::status::ok : http::status::service_unavailable,
                       request, kPlainText, std::move(readiness.text));
    }
    return MakeReply(http::status::ok, request, kExpositionContentType, registry_->Exposition());
  }

  // Set at construction.
  const std::shared_ptr<Registry> registry_;
  const Options options_;
  net::io_context& context_;
  const net::strand<net::io_context::executor_type> listen_strand_;

  // Held by Start and Close, so that a Close never meets a half-made
  // listener.
  std::mutex start_mu_;
  tcp::acceptor acceptor_;  // bound by Start, then used on listen_strand_ only
  std::atomic<std::uint16_t> port_{0};

  mutable std::mutex mu_;  // guards the fields below
  bool started_ = false;
  bool closed_ = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
};

// One accepted connection: requests one after the other (keep-alive), each
// to be sent within request_limit.
class Endpoint::Server::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  net::any_io_executor executor() { return stream_.get_executor(); }

  // On the connection's strand.
  void Shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  static net::awaitable<void> Run(std::shared_ptr<Connection> self) {
    struct ForgetAtEnd {
      Connection* c;
      ~ForgetAtEnd() { c->server_->Forget(c); }
    } forget{self.get()};
    co_await self->Serve();
    self->Shut();
  }

 private:
  net::awaitable<void> Serve() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeader);
      parser.body_limit(kMaxBody);
      stream_.expires_after(server_->options_.request_limit);
      auto [rec, rn] = co_await http::async_read(stream_, buffer_, parser, kNoThrow);
      if (rec) co_return;  // closed, timed out or malformed: nothing to answer
      stream_.expires_never();
      const Request request = parser.release();
      Reply reply = server_->Answer(request);
      if (server_->Closed()) co_return;
      stream_.expires_after(server_->options_.request_limit);
      auto [wec, wn] = co_await http::async_write(stream_, reply, kNoThrow);
      if (wec || !reply.keep_alive()) co_return;
    }
  }

  // Set at construction.
  const std::shared_ptr<Server> server_;

  // Used on the connection's strand only.
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

void Endpoint::Server::ShutConnection(const std::shared_ptr<Connection>& c) {
  net::post(c->executor(), [c] { c->Shut(); });
}

net::awaitable<void> Endpoint::Server::Accept(std::shared_ptr<Server> self) {
  for (;;) {
    auto strand = net::make_strand(self->context_);
    auto [ec, socket] = co_await self->acceptor_.async_accept(strand, kNoThrow);
    if (ec) {
      if (self->Closed()) co_return;
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
      // A connection that went before it was taken, or no descriptor left:
      // try again a little later rather than spin.
      net::steady_timer pause(self->listen_strand_);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    auto connection = std::make_shared<Connection>(self, tcp::socket(std::move(socket)));
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      self->connections_.insert_or_assign(connection.get(), connection);
    }
    net::co_spawn(connection->executor(), Connection::Run(connection), [](std::exception_ptr) {});
  }
}

Endpoint::Endpoint(std::shared_ptr<Registry> registry, Options options, base::Executor& executor)
    : server_(std::make_shared<Server>(std::move(registry), options, executor)) {}

Endpoint::~Endpoint() { Close(); }

base::Status Endpoint::Start(const std::string& address) { return server_->Start(address); }

void Endpoint::Close() { server_->Close(); }

std::uint16_t Endpoint::Port() const { return server_->Port(); }

}  // namespace metrics
