// The acknowledge endpoint on Boost.Beast: a listener coroutine on one strand
// that binds (and binds again after a failure), and one coroutine per
// connection on a strand of its own. Every coroutine keeps the Server alive
// while it runs, so the endpoint object may go away at any moment.
//
// (Kept free of `co_return co_await` and of temporaries in awaited calls:
// g++ 12 mishandles both.)

#include "daemon/acknowledge_endpoint.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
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
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "oaapi/api.h"

namespace bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr std::string_view kRoute = "/acknowledge";
// Headers above this size get 431; the Zenthra side sends a few short ones.
constexpr std::uint32_t kMaxHeader = 16 * 1024;
constexpr std::string_view kNotFoundText = "404 page not found\n";

// ---- Judging OnGuard's answer -------------------------------------------------

enum class Verdict { kSuccess, kNoData, kUnreadable };

// The answer must be an object whose "out_parameter_value_map" holds the
// integer "SimultaneousAckStatus"; anything else in it is ignored.
Verdict JudgeAnswer(const std::string& answer) {
  const nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Verdict::kUnreadable;
  const auto map = doc.find("out_parameter_value_map");
  if (map == doc.end()) return Verdict::kNoData;
  if (!map->is_object()) return Verdict::kUnreadable;
  const auto status = map->find("SimultaneousAckStatus");
  if (status == map->end()) return Verdict::kNoData;
  if (status->is_number_unsigned()) {
    if (status->get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Verdict::kUnreadable;
    }
  } else if (!status->is_number_integer()) {
    return Verdict::kUnreadable;
  }
  return status->get<std::int64_t>() == 0 ? Verdict::kNoData : Verdict::kSuccess;
}

// ---- Replies ------------------------------------------------------------------

using Request = http::request<http::string_body>;
using Reply = http::response<http::string_body>;

Reply MakeReply(http::status status, unsigned version, bool keep_alive, bool head,
                std::string_view text = {}) {
  Reply reply{status, version};
  if (!text.empty()) {
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.set("X-Content-Type-Options", "nosniff");
    reply.body() = std::string(text);
  }
  reply.keep_alive(keep_alive);
  reply.prepare_payload();
  // A reply to HEAD announces its length but carries no body.
  if (head) reply.body().clear();
  return reply;
}

// ---- The address to listen on -------------------------------------------------

struct ListenAddress {
  std::string host;  // without brackets; empty: every interface
  std::string port;
  std::uint16_t port_number = 0;
};

base::Result<ListenAddress> SplitAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("address {}: missing port in address", address));
  }
  ListenAddress out;
  out.host = address.substr(0, colon);
  out.port = address.substr(colon + 1);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  } else if (out.host.find(':') != std::string::npos) {
    return base::Fail(fmt::format("address {}: too many colons in address", address));
  }
  unsigned port = 0;
  const char* first = out.port.data();
  const char* last = first + out.port.size();
  const auto [end, ec] = std::from_chars(first, last, port);
  if (out.port.empty() || ec != std::errc() || end != last || port > 65535) {
    return base::Fail(fmt::format("address {}: invalid port", address));
  }
  out.port_number = static_cast<std::uint16_t>(port);
  return out;
}

}  // namespace

// ---- The server ---------------------------------------------------------------

class AcknowledgeEndpoint::Server
    : public std::enable_shared_from_this<AcknowledgeEndpoint::Server> {
 public:
  Server(std::string address, std::shared_ptr<base::Logger> logger, const base::Timings& timings,
         Hooks hooks, base::Executor& executor)
      : address_(std::move(address)),
        logger_(std::move(logger)),
        timings_(timings),
        hooks_(std::move(hooks)),
        context_(executor.Context()),
        listen_strand_(net::make_strand(context_)),
        retry_timer_(listen_strand_) {}

  void Start() {
    {
      std::lock_guard lock(mu_);
      if (started_ || closed_) return;
      started_ = true;
    }
    net::co_spawn(listen_strand_, Listen(shared_from_this()), [](std::exception_ptr) {});
  }

  void Close() {
    std::lock_guard hooks(hooks_mu_);
    Shut();
  }

  std::uint16_t Port() const { return port_.load(); }

 private:
  class Connection;

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Closes the listener and every connection without waiting for them;
  // false when the server was closed already. Called with hooks_mu_ held.
  bool Shut() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      for (auto& [raw, weak] : connections_) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
      connections_.clear();
    }
    port_.store(0);
    net::post(listen_strand_, [self = shared_from_this()] {
      if (self->acceptor_) {
        beast::error_code ignored;
        self->acceptor_->close(ignored);
      }
      self->retry_timer_.cancel();
    });
    for (auto& c : open) ShutConnection(c);
    return true;
  }

  static void ShutConnection(const std::shared_ptr<Connection>& c);

  // A connection that ended on its own.
  void Forget(Connection* c) {
    std::lock_guard lock(mu_);
    connections_.erase(c);
  }

  // ---- Hooks ----

  // The daemon's current client, or null (closed, or the daemon dropped it).
  std::shared_ptr<oaapi::OAApi> CurrentApi() {
    std::lock_guard hooks(hooks_mu_);
    if (Closed() || !hooks_.api) return nullptr;
    return hooks_.api();
  }

  // A failed acknowledgement call: the server closes at once, this request's
  // connection included, and the daemon hears of it once.
  void AckFailed(const base::Error& error, std::int64_t serial_number) {
    Count(metrics::AckOutcome::kCallFailed);
    std::lock_guard hooks(hooks_mu_);
    const bool first = Shut();
    logger_->Info(
        "Acknowledged of event is FAILED, serial_number: {}, problem with "
        "generate acknowledge\n",
        serial_number);
    if (first && hooks_.on_ack_failure) hooks_.on_ack_failure(error);
  }

  void Count(metrics::AckOutcome outcome) const {
    if (hooks_.metrics) hooks_.metrics->Acknowledged(outcome);
  }

  // ---- Listening ----

  // Binds and serves; after a failure waits and binds again, until closed.
  static net::awaitable<void> Listen(std::shared_ptr<Server> self) {
    for (;;) {
      if (self->Closed()) co_return;
      std::string failure = co_await self->Serve();
      self->port_.store(0);
      if (self->Closed()) co_return;
      if (failure != self->last_error_) {
        self->logger_->Error("HTTP server ListenAndServe: {}", failure);
        self->last_error_ = failure;
      }
      self->retry_timer_.expires_after(self->timings_.ack_bind_retry);
      co_await self->retry_timer_.async_wait(kNoThrow);
    }
  }

  // The endpoints to try in order: a literal address, the resolved name, or
  // for an empty host every interface (IPv6 taking IPv4 too, else IPv4).
  net::awaitable<base::Result<std::vector<tcp::endpoint>>> Endpoints(const ListenAddress& where) {
    std::vector<tcp::endpoint> out;
    if (where.host.empty()) {
      out.emplace_back(tcp::v6(), where.port_number);
      out.emplace_back(tcp::v4(), where.port_number);
      co_return out;
    }
    beast::error_code ec;
    const net::ip::address literal = net::ip::make_address(where.host, ec);
    if (!ec) {
      out.emplace_back(literal, where.port_number);
      co_return out;
    }
    tcp::resolver resolver(listen_strand_);
    auto [rec, results] =
        co_await resolver.async_resolve(where.host, where.port, tcp::resolver::passive, kNoThrow);
    if (rec) {
      co_return base::Fail(fmt::format("lookup {}: {}", where.host, rec.message()));
    }
    for (const auto& entry : results) out.push_back(entry.endpoint());
    if (out.empty()) {
      co_return base::Fail(fmt::format("lookup {}: no such host", where.host));
    }
    co_return out;
  }

  // Opens a listening socket on the first endpoint whose kind of address the
  // host has; a bind fault is final.
  base::Result<tcp::acceptor> Open(const std::vector<tcp::endpoint>& endpoints) {
    std::string failure;
    for (const tcp::endpoint& endpoint : endpoints) {
      tcp::acceptor acceptor(listen_strand_);
      beast::error_code ec;
      acceptor.open(endpoint.protocol(), ec);
      if (ec) {
        failure = fmt::format("listen tcp {}: socket: {}", address_, ec.message());
        continue;
      }
      acceptor.set_option(net::socket_base::reuse_address(true), ec);
      if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        acceptor.set_option(net::ip::v6_only(false), ec);
      }
      acceptor.bind(endpoint, ec);
      if (ec) {
        return base::Fail(fmt::format("listen tcp {}: bind: {}", address_, ec.message()));
      }
      acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (ec) {
        return base::Fail(fmt::format("listen tcp {}: listen: {}", address_, ec.message()));
      }
      return acceptor;
    }
    return base::Fail(failure);
  }

  // Binds and accepts until the listener fails or is closed; gives the
  // failure's text.
  net::awaitable<std::string> Serve() {
    const base::Result<ListenAddress> where = SplitAddress(address_);
    if (!where) co_return fmt::format("listen tcp {}", where.error().message());
    base::Result<std::vector<tcp::endpoint>> endpoints = co_await Endpoints(*where);
    if (!endpoints)
      co_return fmt::format("listen tcp {}: {}", address_, endpoints.error().message());
    if (Closed()) co_return std::string("closed");
    base::Result<tcp::acceptor> opened = Open(*endpoints);
    if (!opened) co_return opened.error().message();
    acceptor_.emplace(std::move(*opened));
    beast::error_code ec;
    const tcp::endpoint local = acceptor_->local_endpoint(ec);
    port_.store(local.port());
    // Closed while binding: the close posted before the acceptor existed.
    if (Closed()) {
      acceptor_.reset();
      port_.store(0);
      co_return std::string("closed");
    }
    for (;;) {
      auto strand = net::make_strand(context_);
      auto [aec, socket] = co_await acceptor_->async_accept(strand, kNoThrow);
      if (aec) {
        std::string failure = fmt::format("accept tcp {}: {}", address_, aec.message());
        acceptor_.reset();
        co_return failure;
      }
      // A working listener: a later failure is news again.
      last_error_.clear();
      Adopt(tcp::socket(std::move(socket)));
    }
  }

  void Adopt(tcp::socket socket);

  // Set at construction.
  const std::string address_;
  const std::shared_ptr<base::Logger> logger_;
  const base::Timings timings_;
  const Hooks hooks_;
  net::io_context& context_;
  const net::strand<net::io_context::executor_type> listen_strand_;

  // Used on listen_strand_ only.
  std::optional<tcp::acceptor> acceptor_;
  net::steady_timer retry_timer_;
  std::string last_error_;  // the failure logged last

  std::atomic<std::uint16_t> port_{0};

  // Held through every hook call and by Close, so that no hook runs once
  // Close has returned; recursive so that a hook may close the endpoint.
  std::recursive_mutex hooks_mu_;

  mutable std::mutex mu_;  // guards the fields below
  bool started_ = false;
  bool closed_ = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
};

// One accepted connection: reads requests one after the other (keep-alive),
// each within timings.ack_request_limit, and answers each.
class AcknowledgeEndpoint::Server::Connection : public std::enable_shared_from_this<Connection> {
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
    // Forgotten however the coroutine ends, an exception included.
    struct ForgetAtEnd {
      Connection* c;
      ~ForgetAtEnd() { c->server_->Forget(c); }
    } forget{self.get()};
    co_await self->Serve();
    self->Shut();
  }

 private:
  friend class Server;

  net::awaitable<void> Serve() {
    const auto limit = server_->timings_.ack_request_limit;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      parser.header_limit(kMaxHeader);
      stream_.expires_after(limit);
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
      stream_.expires_never();
      Request request = parser.release();
      std::optional<Reply> reply = co_await Answer(request);
      // Closed meanwhile (a failed call, the daemon): nothing is written.
      if (!reply || server_->Closed()) co_return;
      stream_.expires_after(limit);
      auto [wec, wn] = co_await http::async_write(stream_, *reply, kNoThrow);
      if (wec || !reply->keep_alive()) co_return;
    }
  }

  // The reply to one whole request; none when the server closed meanwhile.
  net::awaitable<std::optional<Reply>> Answer(const Request& request) {
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != kRoute) {
      co_return MakeReply(http::status::not_found, version, keep_alive, head, kNotFoundText);
    }
    const std::shared_ptr<base::Logger>& log = server_->logger_;
    types::AcknowledgeEvent event;
    if (!ReadAcknowledgeBody(request.body(), event)) {
      log->Info(
          "Acknowledged of event is FAILED, serial_number: {}, problem with "
          "parsing input message\n",
          event.SerialNumber);
      server_->Count(metrics::AckOutcome::kBadRequest);
      co_return MakeReply(http::status::bad_request, version, keep_alive, head);
    }
    std::shared_ptr<oaapi::OAApi> api = server_->CurrentApi();
    if (server_->Closed()) co_return std::nullopt;
    if (!api) {
      // The daemon is between connections: nothing can reach OnGuard.
      co_return MakeReply(http::status::service_unavailable, version, keep_alive, head);
    }
    base::Result<std::string> answer = co_await CallOnGuard(std::move(api), event);
    if (!answer) {
      server_->AckFailed(answer.error(), event.SerialNumber);
      co_return std::nullopt;
    }
    switch (JudgeAnswer(*answer)) {
      case Verdict::kUnreadable:
        log->Info(
            "Acknowledged of event is FAILED, serial_number: {}, problem with "
            "parsing answer: '{}'\n",
            event.SerialNumber, *answer);
        server_->Count(metrics::AckOutcome::kUnreadableAnswer);
        co_return MakeReply(http::status::bad_request, version, keep_alive, head);
      case Verdict::kNoData:
        log->Info(
            "Acknowledged of event is FAILED, serial_number: {}, no correct "
            "data for request\n",
            event.SerialNumber);
        server_->Count(metrics::AckOutcome::kNoData);
        co_return MakeReply(http::status::bad_request, version, keep_alive, head);
      case Verdict::kSuccess: break;
    }
    log->Info("Acknowledged of event is SUCCESS, serial_number: {}\n", event.SerialNumber);
    server_->Count(metrics::AckOutcome::kSuccess);
    co_return MakeReply(http::status::ok, version, keep_alive, head);
  }

  // The blocking REST call runs on the blocking pool; the coroutine resumes
  // on this connection's strand once it returns.
  static net::awaitable<base::Result<std::string>> CallOnGuard(std::shared_ptr<oaapi::OAApi> api,
                                                               types::AcknowledgeEvent event) {
    auto call = [api = std::move(api),
                 event = std::move(event)]() -> net::awaitable<base::Result<std::string>> {
      try {
        co_return api->GenerateAcknowledge(event);
      } catch (const std::exception& e) {
        co_return base::Fail(e.what());
      }
    };
    base::Result<std::string> result = co_await net::co_spawn(
        base::Executor::Acknowledge().Context(), std::move(call), net::use_awaitable);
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
    if (server_->Closed()) co_return;
    Reply reply = MakeReply(status, 11, false, false);
    stream_.expires_after(server_->timings_.ack_request_limit);
    auto [wec, wn] = co_await http::async_write(stream_, reply, kNoThrow);
    if (wec) co_return;
    // The peer may still be sending the rest of its request: let it finish
    // (within the same limit) so that closing does not reset the
    // connection before it has read the reply.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    char scratch[4096];
    for (;;) {
      auto [rec, rn] = co_await stream_.async_read_some(net::buffer(scratch), kNoThrow);
      if (rec) co_return;
    }
  }

  // Set at construction.
  const std::shared_ptr<Server> server_;

  // Used on the connection's strand only.
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

void AcknowledgeEndpoint::Server::ShutConnection(const std::shared_ptr<Connection>& c) {
  net::post(c->executor(), [c] { c->Shut(); });
}

void AcknowledgeEndpoint::Server::Adopt(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket));
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      connections_.insert_or_assign(connection.get(), connection);
    } else {
      connection.reset();
    }
  }
  if (!connection) return;  // the socket closes with it
  net::co_spawn(connection->executor(), Connection::Run(connection), [](std::exception_ptr) {});
}

// ---- AcknowledgeEndpoint ------------------------------------------------------

AcknowledgeEndpoint::AcknowledgeEndpoint(std::string address, std::shared_ptr<base::Logger> logger,
                                         const base::Timings& timings, Hooks hooks,
                                         base::Executor& executor)
    : server_(std::make_shared<Server>(std::move(address), std::move(logger), timings,
                                       std::move(hooks), executor)) {}

AcknowledgeEndpoint::~AcknowledgeEndpoint() { Close(); }

void AcknowledgeEndpoint::Start() { server_->Start(); }

void AcknowledgeEndpoint::Close() { server_->Close(); }

std::uint16_t AcknowledgeEndpoint::Port() const { return server_->Port(); }

}  // namespace bridge
