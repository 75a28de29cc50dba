// The event bridge connection on Boost.Beast. Everything that touches the
// network runs as coroutines on one I/O thread owned by the connection;
// other threads only post to it (Run, Send, Stop) and wait for futures.

#include "oaapi/eventbridge/connection.h"

#include <algorithm>
#include <charconv>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "oaapi/eventbridge/task_group.h"

namespace oaapi::eventbridge {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Settings Settings::ForHost(std::string host, bool insecure,
                           const base::Timings& timings) {
  Settings s;
  s.host = std::move(host);
  s.insecure = insecure;
  s.fail_wait = timings.bridge_fail_wait;
  s.reconnect_limit = timings.reconnect_limit;
  s.step_timeout = timings.http_timeout;
  return s;
}

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr const char* kUserAgent = "onguard-bridge";

// The connection's own cookie store: name=value pairs with their path, from
// the Set-Cookie headers of its HTTP replies. Domains are not checked: every
// request of one connection goes to the same host.
class CookieJar {
 public:
  void Store(std::string_view request_path, std::string_view header) {
    std::string_view rest = header;
    std::string_view pair = NextPart(rest);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    Cookie c;
    c.name = std::string(Trim(pair.substr(0, eq)));
    c.value = std::string(Trim(pair.substr(eq + 1)));
    if (c.name.empty()) return;
    c.path = DefaultPath(request_path);
    bool expired = false;
    while (!rest.empty()) {
      std::string_view attr = NextPart(rest);
      const auto aeq = attr.find('=');
      const std::string_view key = Trim(attr.substr(0, aeq));
      std::string_view val =
          aeq == std::string_view::npos ? "" : Trim(attr.substr(aeq + 1));
      if (base::EqualsNoCase(key, "path") && !val.empty() && val.front() == '/') {
        c.path = std::string(val);
      } else if (base::EqualsNoCase(key, "max-age")) {
        long long age = 0;
        if (std::from_chars(val.data(), val.data() + val.size(), age).ec ==
                std::errc() &&
            age <= 0) {
          expired = true;
        }
      }
    }
    std::erase_if(cookies_, [&](const Cookie& old) {
      return old.name == c.name && old.path == c.path;
    });
    if (!expired) cookies_.push_back(std::move(c));
  }

  // The Cookie header for a request to `path`; empty when none applies.
  std::string HeaderFor(std::string_view path) const {
    std::string out;
    for (const Cookie& c : cookies_) {
      if (!PathMatches(path, c.path)) continue;
      if (!out.empty()) out += "; ";
      out += c.name + "=" + c.value;
    }
    return out;
  }

 private:
  struct Cookie {
    std::string name, value, path;
  };

  static std::string_view Trim(std::string_view s) { return base::Trim(s, " \t"); }
  static std::string_view NextPart(std::string_view& rest) {
    const auto semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    return part;
  }
  // The directory of the request path, as cookies without a Path get.
  static std::string DefaultPath(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
  }
  static bool PathMatches(std::string_view request, std::string_view cookie) {
    if (request == cookie) return true;
    if (request.substr(0, cookie.size()) != cookie) return false;
    return cookie.back() == '/' || request[cookie.size()] == '/';
  }

  std::vector<Cookie> cookies_;
};

std::string PathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// What a failed step tells Run: the error, and whether the 10-s wait rule
// applies before giving up.
struct StepFailure {
  base::Error error;
  bool wait = false;
};
template <typename T>
using StepResult = tl::expected<T, StepFailure>;

tl::unexpected<StepFailure> StepFail(std::string text, bool wait) {
  return tl::unexpected<StepFailure>(StepFailure{base::Error(std::move(text)), wait});
}

}  // namespace

class Connection::Impl {
 public:
  explicit Impl(Settings settings)
      : settings_(std::move(settings)), random_(std::random_device{}()) {
    SplitHost();
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(settings_.insecure ? ssl::verify_none : ssl::verify_peer);
  }

  ~Impl() {
    Stop();
    if (io_thread_.joinable()) io_thread_.join();
    tasks_.JoinAll();
  }

  base::Status Run(MessageHandler on_message, ErrorHandler on_error) {
    std::future<base::Status> done;
    {
      std::lock_guard lock(state_mutex_);
      if (stopping_) return base::Fail("event bridge connection is stopped");
      if (run_called_) return base::Fail("event bridge connection already runs");
      run_called_ = true;
      on_message_ = std::move(on_message);
      on_error_ = std::move(on_error);
      // Queue the steps before the I/O thread starts, so that a Stop posted
      // later always finds them (and they find it).
      done = net::co_spawn(ioc_, Steps(), net::use_future);
      io_thread_ = std::jthread([this] { ioc_.run(); });
    }
    try {
      return done.get();
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("event bridge: {}", e.what()));
    }
  }

  base::Status Send(std::int64_t id, const std::string& hub,
                    const std::string& method,
                    const std::vector<std::string>& args) {
    auto text = std::make_shared<std::string>(FormatInvocation(id, hub, method, args));
    std::lock_guard write_lock(write_mutex_);
    std::future<base::Status> done;
    {
      std::lock_guard lock(state_mutex_);
      if (stopping_ || !run_called_) return base::Fail("event bridge is not connected");
      done = net::co_spawn(ioc_, Write(text), net::use_future);
    }
    try {
      return done.get();
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("event bridge write: {}", e.what()));
    }
  }

  void Stop() {
    {
      std::lock_guard lock(state_mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    net::post(ioc_, [this] {
      CloseAll();
      work_.reset();
    });
    tasks_.RequestStop();
  }

 private:
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  using Ws = websocket::stream<Tls>;
  enum class Step { kNegotiate, kConnect, kStart, kReconnect };

  struct HttpReply {
    unsigned status = 0;
    std::string body;
  };

  void SplitHost() {
    const std::string& h = settings_.host;
    if (!h.empty() && h.front() == '[') {  // [v6]:port
      const auto close = h.find(']');
      host_name_ = h.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < h.size() && h[close + 1] == ':') {
        port_ = h.substr(close + 2);
      }
    } else {
      const auto colon = h.rfind(':');
      host_name_ = h.substr(0, colon);
      if (colon != std::string::npos) port_ = h.substr(colon + 1);
    }
    if (port_.empty()) port_ = "443";
  }

  bool Stopping() {
    std::lock_guard lock(state_mutex_);
    return stopping_;
  }

  // On the I/O thread: ends whatever is in progress.
  void CloseAll() {
    beast::error_code ignored;
    wait_timer_.cancel();
    resolver_.cancel();
    if (http_) beast::get_lowest_layer(*http_).socket().close(ignored);
    if (opening_) beast::get_lowest_layer(*opening_).socket().close(ignored);
    if (ws_) beast::get_lowest_layer(*ws_).socket().close(ignored);
    ws_open_ = false;
  }

  std::string Query(Step step) {
    std::vector<std::pair<std::string, std::string>> params;
    const std::string& protocol =
        step == Step::kNegotiate || protocol_version_.empty()
            ? settings_.client_protocol
            : protocol_version_;
    params.emplace_back("clientProtocol", protocol);
    params.emplace_back("connectionData", settings_.connection_data);
    if (step != Step::kNegotiate) params.emplace_back("connectionToken", connection_token_);
    if (step == Step::kReconnect) {
      if (!groups_token_.empty()) params.emplace_back("groupsToken", groups_token_);
      if (!message_id_.empty()) params.emplace_back("messageId", message_id_);
    }
    if (step == Step::kConnect || step == Step::kReconnect) {
      params.emplace_back("tid", std::to_string(std::uniform_int_distribution<int>(0, 10)(random_)));
    }
    if (step != Step::kNegotiate) params.emplace_back("transport", "webSockets");
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [name, value] : params) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(name) + "=" + QueryEscape(value);
    }
    return out;
  }

  std::string NegotiatePath() const { return settings_.endpoint + "/negotiate"; }

  // TCP connection and TLS handshake on `stream`, finished by `deadline`.
  // Every failure here is one without any response.
  net::awaitable<StepResult<void>> OpenTls(Tls& stream, Clock::time_point deadline,
                                           const char* step) {
    auto [rec, endpoints] = co_await resolver_.async_resolve(host_name_, port_, kNoThrow);
    if (rec) co_return StepFail(fmt::format("{} failed: {}", step, rec.message()), true);
    auto& tcp_stream = beast::get_lowest_layer(stream);
    tcp_stream.expires_at(deadline);
    auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kNoThrow);
    (void)ep;
    if (cec) co_return StepFail(fmt::format("{} failed: {}", step, cec.message()), true);
    boost::system::error_code addr_ec;
    net::ip::make_address(host_name_, addr_ec);
    if (addr_ec) {  // a name, not an address literal: send it for SNI
      SSL_set_tlsext_host_name(stream.native_handle(), host_name_.c_str());
    }
    if (!settings_.insecure) {
      stream.set_verify_callback(ssl::host_name_verification(host_name_));
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
    if (hec) co_return StepFail(fmt::format("{} failed: {}", step, hec.message()), true);
    co_return StepResult<void>{};
  }

  // One GET over a connection of its own. The failure carries wait=true (an
  // exchange that failed); the caller judges the status.
  net::awaitable<StepResult<HttpReply>> Get(std::string target, const char* step) {
    const auto deadline = Clock::now() + settings_.step_timeout;
    auto stream = std::make_shared<Tls>(ioc_, tls_);
    http_ = stream;
    StepResult<void> opened = co_await OpenTls(*stream, deadline, step);
    if (!opened) {
      StepFailure failure = opened.error();
      co_return tl::unexpected(failure);
    }
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, settings_.host);
    req.set(http::field::user_agent, kUserAgent);
    const std::string path = PathOf(target);
    if (auto cookie = cookies_.HeaderFor(path); !cookie.empty()) {
      req.set(http::field::cookie, cookie);
    }
    auto [wec, wn] = co_await http::async_write(*stream, req, kNoThrow);
    (void)wn;
    if (wec) co_return StepFail(fmt::format("{} failed: {}", step, wec.message()), true);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(*stream, buffer, res, kNoThrow);
    (void)rn;
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).socket().close(ignored);
    http_.reset();
    if (rec) co_return StepFail(fmt::format("{} failed: {}", step, rec.message()), true);
    for (const auto& field : res.base()) {
      if (field.name() == http::field::set_cookie) cookies_.Store(path, field.value());
    }
    co_return HttpReply{res.result_int(), std::move(res.body())};
  }

  // Opens a WebSocket at `target`. wait=true for a 503 or no response.
  net::awaitable<StepResult<std::shared_ptr<Ws>>> OpenWs(std::string target,
                                                         Clock::time_point deadline,
                                                         const char* step) {
    auto ws = std::make_shared<Ws>(ioc_, tls_);
    opening_ = ws;
    StepResult<void> opened = co_await OpenTls(ws->next_layer(), deadline, step);
    if (!opened) {
      StepFailure failure = opened.error();
      co_return tl::unexpected(failure);
    }
    beast::get_lowest_layer(*ws).expires_never();  // the WebSocket times itself
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    limits.idle_timeout = settings_.step_timeout;  // until the first message
    limits.keep_alive_pings = false;
    ws->set_option(limits);
    const std::string cookie = cookies_.HeaderFor(NegotiatePath());
    ws->set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
      req.set(http::field::user_agent, kUserAgent);
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws->async_handshake(res, settings_.host, target, kNoThrow);
    opening_.reset();
    if (ec == websocket::error::upgrade_declined) {
      co_return StepFail(fmt::format("{} failed: [Code {}] {}", step, res.result_int(), res.body()),
                         res.result_int() == 503);
    }
    if (ec) co_return StepFail(fmt::format("{} failed: {}", step, ec.message()), true);
    co_return ws;
  }

  net::awaitable<void> Wait(Clock::duration d) {
    if (Stopping()) co_return;
    wait_timer_.expires_after(d);
    co_await wait_timer_.async_wait(kNoThrow);
  }

  // The error of a failed step, after the wait where the rule asks for it.
  // (Kept free of `co_return co_await` and temporaries in awaited calls,
  // which g++ 12 mishandles in coroutines.)
  net::awaitable<base::Error> GiveUp(StepFailure failure) {
    if (failure.wait) co_await Wait(settings_.fail_wait);
    base::Error error = failure.error;
    co_return error;
  }

  net::awaitable<base::Status> Steps() {
    try {
      base::Status status = co_await StepsUnguarded();
      if (!status && ws_) {  // a failed run leaves no socket open
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        ws_.reset();
      }
      co_return status;
    } catch (const std::exception& e) {
      co_return base::Fail(fmt::format("event bridge: {}", e.what()));
    }
  }

  net::awaitable<base::Status> StepsUnguarded() {
    const auto stopped = [] { return base::Fail("event bridge connection is stopped"); };
    if (Stopping()) co_return stopped();
    // 1. Negotiate.
    const std::string negotiate_target = NegotiatePath() + "?" + Query(Step::kNegotiate);
    StepResult<HttpReply> negotiated = co_await Get(negotiate_target, "negotiate");
    if (Stopping()) co_return stopped();
    if (!negotiated) {
      base::Error error = co_await GiveUp(negotiated.error());
      co_return base::Fail(error);
    }
    if (negotiated->status != 200) {
      StepFailure failure{base::Error(fmt::format("negotiate failed: [Code {}] {}",
                                                  negotiated->status, negotiated->body)),
                          true};
      base::Error error = co_await GiveUp(failure);
      co_return base::Fail(error);
    }
    auto reply = reader_.ReadValue(negotiated->body);
    if (!reply) co_return base::Fail(fmt::format("negotiate failed: {}", reply.error().message()));
    if (const Object* o = reply->AsObject()) {
      auto text = [o](const char* name) {
        const Value* v = Find(*o, name);
        const std::string* s = v ? v->AsString() : nullptr;
        return s ? *s : std::string();
      };
      url_path_ = text("Url");
      connection_token_ = text("ConnectionToken");
      connection_id_ = text("ConnectionId");
      protocol_version_ = text("ProtocolVersion");
    }
    // A reply without "Url" keeps the endpoint for the later steps.
    if (url_path_.empty()) url_path_ = settings_.endpoint;

    // 2. Connect.
    const std::string connect_target = url_path_ + "/connect?" + Query(Step::kConnect);
    const Clock::time_point connect_deadline = Clock::now() + settings_.step_timeout;
    StepResult<std::shared_ptr<Ws>> ws = co_await OpenWs(connect_target, connect_deadline, "connect");
    if (Stopping()) co_return stopped();
    if (!ws) {
      base::Error error = co_await GiveUp(ws.error());
      co_return base::Fail(error);
    }
    ws_ = *ws;

    // 3. Start: judged by the body alone.
    const std::string start_target = url_path_ + "/start?" + Query(Step::kStart);
    StepResult<HttpReply> started = co_await Get(start_target, "start");
    if (Stopping()) co_return stopped();
    if (!started) {
      base::Error error = co_await GiveUp(started.error());
      co_return base::Fail(error);
    }
    auto start_reply = reader_.ReadValue(started->body);
    const Object* so = start_reply ? start_reply->AsObject() : nullptr;
    const Value* response = so ? Find(*so, "Response") : nullptr;
    if (response == nullptr || response->AsString() == nullptr ||
        *response->AsString() != "started") {
      co_return base::Fail(fmt::format("start failed: unexpected reply {}", started->body));
    }

    // 4. The first message: a text message with "S" 1.
    beast::flat_buffer buffer;
    auto [rec, rn] = co_await ws_->async_read(buffer, kNoThrow);
    (void)rn;
    if (Stopping()) co_return stopped();
    if (rec) co_return base::Fail(fmt::format("connect failed: first message: {}", rec.message()));
    if (!ws_->got_text()) co_return base::Fail("connect failed: first message is not text");
    auto first = reader_.Read(beast::buffers_to_string(buffer.data()));
    if (!first) {
      co_return base::Fail(fmt::format("connect failed: first message: {}", first.error().message()));
    }
    if (!first->S || *first->S != 1) {
      co_return base::Fail("connect failed: first message without \"S\" 1");
    }
    if (first->C) message_id_ = *first->C;
    if (first->G) groups_token_ = *first->G;

    // 5. The read loop.
    SetReadingLimits(*ws_);
    ws_open_ = true;
    net::co_spawn(ioc_, ReadLoop(), net::detached);
    co_return base::Ok();
  }

  // While reading, the connection waits for the server as long as it takes;
  // the subscription's refresh writes notice a connection that is gone.
  static void SetReadingLimits(Ws& ws) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(30);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
  }

  // The close code a failed read stands for: the server's close code, 1005
  // for a close frame without one, 1006 for a connection that ended without
  // a close frame, 0 for any other failure.
  static int CloseCode(const beast::error_code& ec, const Ws& ws) {
    if (ec == websocket::error::closed) {
      const int code = ws.reason().code;
      return code == 0 ? 1005 : code;
    }
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) return 1006;
    return 0;
  }

  net::awaitable<void> ReadLoop() {
    try {
      co_await ReadLoopUnguarded();
    } catch (const std::exception& e) {
      ws_open_ = false;
      SpawnError(base::Error(fmt::format("event bridge read failed: {}", e.what())));
    }
  }

  net::awaitable<void> ReadLoopUnguarded() {
    for (;;) {
      std::shared_ptr<Ws> ws = ws_;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, kNoThrow);
      (void)n;
      if (Stopping()) co_return;
      if (ec) {
        ws_open_ = false;
        const int code = CloseCode(ec, *ws);
        if (code == 1000 || code == 1001 || code == 1006) {
          if (co_await Reconnect()) continue;
          co_return;  // a failed reconnect ends the loop without a report
        }
        if (code != 0) {
          SpawnError(base::Error(fmt::format("event bridge closed: code {} {}", code,
                                             std::string(ws->reason().reason.c_str()))));
        } else {
          SpawnError(base::Error(fmt::format("event bridge read failed: {}", ec.message())));
        }
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      if (text == "{}") continue;  // keep-alive
      auto message = reader_.Read(text);
      if (!message) {
        SpawnError(message.error());
        continue;
      }
      if (message->C) message_id_ = *message->C;
      if (message->G) groups_token_ = *message->G;
      SpawnMessage(std::move(*message));
    }
  }

  net::awaitable<bool> Reconnect() {
    const auto deadline = Clock::now() + settings_.reconnect_limit;
    const std::string target = url_path_ + "/reconnect?" + Query(Step::kReconnect);
    StepResult<std::shared_ptr<Ws>> ws = co_await OpenWs(target, deadline, "reconnect");
    if (Stopping()) co_return false;
    if (!ws) {
      if (ws.error().wait) {
        const Clock::duration wait = std::clamp<Clock::duration>(
            deadline - Clock::now(), Clock::duration::zero(), settings_.fail_wait);
        co_await Wait(wait);
      }
      co_return false;
    }
    SetReadingLimits(**ws);
    ws_ = *ws;
    ws_open_ = true;
    co_return true;
  }

  net::awaitable<base::Status> Write(std::shared_ptr<std::string> text) {
    if (!ws_open_ || !ws_) co_return base::Fail("event bridge is not connected");
    std::shared_ptr<Ws> ws = ws_;
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(net::buffer(*text), kNoThrow);
    (void)n;
    if (ec) co_return base::Fail(fmt::format("event bridge write failed: {}", ec.message()));
    co_return base::Ok();
  }

  void SpawnMessage(Message message) {
    tasks_.Spawn([this, m = std::move(message)](std::stop_token st) mutable {
      if (!st.stop_requested()) on_message_(std::move(m));
    });
  }

  void SpawnError(base::Error error) {
    tasks_.Spawn([this, e = std::move(error)](std::stop_token st) {
      if (!st.stop_requested()) on_error_(e);
    });
  }

  const Settings settings_;
  std::string host_name_, port_;
  net::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{
      ioc_.get_executor()};

  // Used on the I/O thread only.
  net::steady_timer wait_timer_{ioc_};
  tcp::resolver resolver_{ioc_};
  std::shared_ptr<Tls> http_;     // the HTTP exchange in progress
  std::shared_ptr<Ws> opening_;   // the WebSocket being opened
  std::shared_ptr<Ws> ws_;        // the current WebSocket
  bool ws_open_ = false;
  std::string url_path_, connection_token_, connection_id_, protocol_version_;
  std::string message_id_, groups_token_;
  CookieJar cookies_;
  MessageReader reader_;
  std::mt19937 random_;
  MessageHandler on_message_;
  ErrorHandler on_error_;

  std::mutex write_mutex_;  // serialises Send: one invocation on the wire at a time
  std::mutex state_mutex_;  // guards stopping_, run_called_
  bool stopping_ = false;
  bool run_called_ = false;

  TaskGroup tasks_;        // one task per received message or error
  std::jthread io_thread_;
};

Connection::Connection(Settings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
Connection::~Connection() = default;

base::Status Connection::Run(MessageHandler on_message, ErrorHandler on_error) {
  return impl_->Run(std::move(on_message), std::move(on_error));
}

base::Status Connection::Send(std::int64_t id, const std::string& hub,
                              const std::string& method,
                              const std::vector<std::string>& args) {
  return impl_->Send(id, hub, method, args);
}

void Connection::Stop() { impl_->Stop(); }

}  // namespace oaapi::eventbridge
