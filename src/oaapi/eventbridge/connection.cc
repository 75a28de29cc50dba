// The event bridge connection on Boost.Beast. Everything that touches the
// network runs as coroutines on the connection's strand of the executor;
// other threads only post to it (Run, SendAsync, Stop). The coroutines hold
// the Impl by shared_ptr, so it lives until the last of them has ended.

#include "oaapi/eventbridge/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"

namespace oaapi::eventbridge {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Settings Settings::ForHost(std::string host, bool insecure, const Timings& timings,
                           std::chrono::milliseconds step_timeout) {
  Settings s;
  s.host = std::move(host);
  s.insecure = insecure;
  s.timings = timings;
  s.step_timeout = step_timeout;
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
      std::string_view val = aeq == std::string_view::npos ? "" : Trim(attr.substr(aeq + 1));
      if (base::EqualsNoCase(key, "path") && !val.empty() && val.front() == '/') {
        c.path = std::string(val);
      } else if (base::EqualsNoCase(key, "max-age")) {
        long long age = 0;
        if (std::from_chars(val.data(), val.data() + val.size(), age).ec == std::errc() &&
            age <= 0) {
          expired = true;
        }
      }
    }
    std::erase_if(cookies_,
                  [&](const Cookie& old) { return old.name == c.name && old.path == c.path; });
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

// One TLS context per verification mode for the whole process, made on first
// use and never destroyed (connections may still be unwinding at exit). The
// certificate store is loaded once, not once per connection; the host name
// check is set per stream.
ssl::context& SharedTls(bool insecure) {
  const auto make = [](bool verify) {
    auto* tls = new ssl::context(ssl::context::tls_client);
    if (verify) {
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
    } else {
      tls->set_verify_mode(ssl::verify_none);
    }
    return tls;
  };
  if (insecure) {
    static ssl::context* unverified = make(false);
    return *unverified;
  }
  static ssl::context* verified = make(true);
  return *verified;
}

// TCP keep-alive on a connected socket: the kernel probes a silent peer
// after 30 s and gives up after three unanswered probes 10 s apart.
void KeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 30, interval = 10, count = 3;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::atomic<std::size_t> g_alive{0};

}  // namespace

class Connection::Impl : public std::enable_shared_from_this<Connection::Impl> {
 public:
  using Done = std::function<void(base::Status)>;

  Impl(Settings settings, base::Executor& executor)
      : settings_(std::move(settings)),
        executor_(executor),
        strand_(net::make_strand(executor.Context())),
        handler_strand_(net::make_strand(executor.Context())),
        tls_(SharedTls(settings_.insecure)),
        random_(std::random_device{}()) {
    SplitHost();
    idle_timeout_ = settings_.timings.bridge_idle_timeout;
    g_alive.fetch_add(1);
  }

  ~Impl() { g_alive.fetch_sub(1); }

  base::Status Run(MessageHandler on_message, ErrorHandler on_error) EXCLUDES(mu_) {
    auto promise = std::make_shared<std::promise<base::Status>>();
    std::future<base::Status> done = promise->get_future();
    {
      base::MutexLock lock(&mu_);
      if (stopping_) return base::Fail("event bridge connection is stopped");
      if (run_called_) return base::Fail("event bridge connection already runs");
      run_called_ = true;
      handlers_ = std::make_shared<Handlers>(Handlers{std::move(on_message), std::move(on_error)});
    }
    try {
      net::co_spawn(strand_, RunSteps(shared_from_this(), promise), net::detached);
      return done.get();
    } catch (const std::exception& e) {  // no memory, or a promise never kept
      return base::Fail(fmt::format("event bridge: {}", e.what()));
    }
  }

  void SendAsync(std::string text, Done done) EXCLUDES(mu_) {
    bool refused = false;
    {
      base::MutexLock lock(&mu_);
      ++owed_;
      refused = stopping_ || !run_called_;
    }
    PendingWrite write{std::move(text), std::move(done)};
    if (refused) {
      Deliver(std::move(write), base::Fail("event bridge is not connected"));
      return;
    }
    auto shared = std::make_shared<PendingWrite>(std::move(write));
    try {
      // From an executor thread (a tick) the strand takes the write at once
      // when it is idle: no other thread is woken for it. Nothing of the
      // caller's runs inside: results are deferred.
      net::dispatch(strand_,
                    [self = shared_from_this(), shared] { self->Enqueue(std::move(*shared)); });
    } catch (const std::exception& e) {
      Deliver(std::move(*shared), base::Fail(fmt::format("event bridge write: {}", e.what())));
    }
  }

  // Delivers an error for an invocation that could not even be formed.
  void Refuse(Done done, std::string text) EXCLUDES(mu_) {
    {
      base::MutexLock lock(&mu_);
      ++owed_;
    }
    Deliver(PendingWrite{std::string(), std::move(done)}, base::Fail(std::move(text)));
  }

  void Stop() EXCLUDES(mu_) {
    {
      base::MutexLock lock(&mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    try {
      net::post(strand_, [self = shared_from_this()] { self->CloseAll(); });
    } catch (const std::exception&) {
      // No memory to post: the coroutines still see stopping_ after their
      // next step, and the step limits bound the wait for it.
    }
  }

  // The owner is done with the connection: stop, wait for handlers and
  // results still owed, and let go of the handlers.
  void Release() EXCLUDES(mu_) {
    Stop();
    base::MutexLock lock(&mu_);
    if (!executor_.RunsInThisThread()) {
      while (running_handlers_ != 0 || owed_ != 0) idle_.Wait(&mu_);
    }
    handlers_.reset();
  }

 private:
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  using Ws = websocket::stream<Tls>;
  using Strand = net::strand<net::io_context::executor_type>;
  enum class Step { kNegotiate, kConnect, kStart, kReconnect };

  struct Handlers {
    MessageHandler on_message;
    ErrorHandler on_error;
  };

  struct PendingWrite {
    std::string text;
    Done done;
  };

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

  bool Stopping() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return stopping_;
  }

  // ---- Handing on ----------------------------------------------------------

  // Hands one handler call to the handler strand: calls run one at a time,
  // in the order handed, which is the order read, so the events of one
  // connection reach their owner in the order the hub sent them. The
  // handler strand is not the socket's: a slow handler holds up the calls
  // behind it, never reading. Nothing runs once the connection is stopped
  // or released. Deferred rather than posted: it runs after the socket
  // strand's work on this thread, and wakes another thread only when more
  // work waits, which keeps an idle process idle.
  void Hand(std::function<void(Handlers&)> call) {
    try {
      net::defer(handler_strand_,
                 [self = shared_from_this(), call = std::move(call)] { self->CallHandler(call); });
    } catch (const std::exception&) {
      // No memory to post: the message is lost, as with a full queue.
    }
  }

  void CallHandler(const std::function<void(Handlers&)>& call) EXCLUDES(mu_) {
    std::shared_ptr<Handlers> handlers;
    {
      base::MutexLock lock(&mu_);
      if (stopping_ || !handlers_) return;
      handlers = handlers_;
      ++running_handlers_;
    }
    try {
      call(*handlers);
    } catch (...) {
      // A handler that throws is a bug of its owner; reading goes on.
    }
    base::MutexLock lock(&mu_);
    if (--running_handlers_ == 0) idle_.SignalAll();
  }

  void HandMessage(Message message) {
    auto shared = std::make_shared<Message>(std::move(message));
    Hand([shared](Handlers& h) { h.on_message(std::move(*shared)); });
  }

  void HandError(base::Error error) {
    Hand([error = std::move(error)](Handlers& h) { h.on_error(error); });
  }

  // Calls `write.done` with `result` on an executor thread, exactly once,
  // never inside the caller's SendAsync nor on the strand (deferred, as
  // handlers are).
  void Deliver(PendingWrite write, base::Status result) {
    auto finish = [self = shared_from_this()](Done& done, base::Status& r) {
      try {
        if (done) done(std::move(r));
      } catch (...) {
        // A result handler that throws is a bug of its owner.
      }
      base::MutexLock lock(&self->mu_);
      if (--self->owed_ == 0) self->idle_.SignalAll();
    };
    auto shared =
        std::make_shared<std::pair<Done, base::Status>>(std::move(write.done), std::move(result));
    try {
      net::defer(executor_.Context(), [finish, shared] { finish(shared->first, shared->second); });
    } catch (const std::exception&) {
      finish(shared->first, shared->second);  // no memory to post: here rather than never
    }
  }

  // ---- On the strand -------------------------------------------------------

  // Ends whatever is in progress and fails the queued writes.
  void CloseAll() {
    beast::error_code ignored;
    wait_timer_.cancel();
    resolver_.cancel();
    if (http_) beast::get_lowest_layer(*http_).socket().close(ignored);
    if (opening_) beast::get_lowest_layer(*opening_).socket().close(ignored);
    if (ws_) beast::get_lowest_layer(*ws_).socket().close(ignored);
    ws_open_ = false;
    std::deque<PendingWrite> writes;
    writes.swap(writes_);
    for (PendingWrite& w : writes) Deliver(std::move(w), base::Fail("event bridge is stopped"));
  }

  void Enqueue(PendingWrite write) {
    if (Stopping() || !ws_open_ || !ws_) {
      Deliver(std::move(write), base::Fail("event bridge is not connected"));
      return;
    }
    writes_.push_back(std::move(write));
    if (writing_) return;
    writing_ = true;
    try {
      net::co_spawn(strand_, WriteLoop(shared_from_this()), net::detached);
    } catch (const std::exception& e) {
      writing_ = false;
      FailWrites(fmt::format("event bridge write: {}", e.what()));
    }
  }

  void FailWrites(const std::string& text) {
    std::deque<PendingWrite> writes;
    writes.swap(writes_);
    for (PendingWrite& w : writes) Deliver(std::move(w), base::Fail(text));
  }

  // Writes the queued invocations one after the other: one write on the
  // wire at a time, whole.
  static net::awaitable<void> WriteLoop(std::shared_ptr<Impl> self) {
    try {
      while (!self->writes_.empty()) {
        PendingWrite write = std::move(self->writes_.front());
        self->writes_.pop_front();
        base::Status result = co_await self->Write(write.text);
        self->Deliver(std::move(write), std::move(result));
      }
    } catch (const std::exception& e) {
      self->FailWrites(fmt::format("event bridge write: {}", e.what()));
    }
    self->writing_ = false;
  }

  net::awaitable<base::Status> Write(const std::string& text) {
    if (Stopping() || !ws_open_ || !ws_) co_return base::Fail("event bridge is not connected");
    std::shared_ptr<Ws> ws = ws_;
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(net::buffer(text), kNoThrow);
    (void)n;
    if (ec) co_return base::Fail(fmt::format("event bridge write failed: {}", ec.message()));
    co_return base::Ok();
  }

  std::string Query(Step step) {
    std::vector<std::pair<std::string, std::string>> params;
    const std::string& protocol = step == Step::kNegotiate || protocol_version_.empty()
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
      params.emplace_back("tid",
                          std::to_string(std::uniform_int_distribution<int>(0, 10)(random_)));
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
  // Every failure here is one without any response. After each wait the
  // step looks at stopping_: a Stop that came while nothing was open to
  // close is seen here.
  net::awaitable<StepResult<void>> OpenTls(Tls& stream, Clock::time_point deadline,
                                           const char* step) {
    const auto stopped = [step] {
      return StepFail(fmt::format("{} failed: stopped", step), false);
    };
    if (Stopping()) co_return stopped();
    auto [rec, endpoints] = co_await resolver_.async_resolve(host_name_, port_, kNoThrow);
    if (Stopping()) co_return stopped();
    if (rec) co_return StepFail(fmt::format("{} failed: {}", step, rec.message()), true);
    auto& tcp_stream = beast::get_lowest_layer(stream);
    tcp_stream.expires_at(deadline);
    auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kNoThrow);
    (void)ep;
    if (Stopping()) co_return stopped();
    if (cec) co_return StepFail(fmt::format("{} failed: {}", step, cec.message()), true);
    KeepAlive(tcp_stream.socket());
    boost::system::error_code addr_ec;
    net::ip::make_address(host_name_, addr_ec);
    if (addr_ec) {  // a name, not an address literal: send it for SNI
      SSL_set_tlsext_host_name(stream.native_handle(), host_name_.c_str());
    }
    if (!settings_.insecure) {
      stream.set_verify_callback(ssl::host_name_verification(host_name_));
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
    if (Stopping()) co_return stopped();
    if (hec) co_return StepFail(fmt::format("{} failed: {}", step, hec.message()), true);
    co_return StepResult<void>{};
  }

  // One GET over a connection of its own. The failure carries wait=true (an
  // exchange that failed); the caller judges the status.
  net::awaitable<StepResult<HttpReply>> Get(std::string target, const char* step) {
    const auto deadline = Clock::now() + settings_.step_timeout;
    auto stream = std::make_shared<Tls>(strand_, tls_);
    http_ = stream;
    StepResult<void> opened = co_await OpenTls(*stream, deadline, step);
    if (!opened) {
      http_.reset();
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
    if (wec) {
      http_.reset();
      co_return StepFail(fmt::format("{} failed: {}", step, wec.message()), true);
    }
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
    auto ws = std::make_shared<Ws>(strand_, tls_);
    opening_ = ws;
    StepResult<void> opened = co_await OpenTls(ws->next_layer(), deadline, step);
    if (!opened) {
      opening_.reset();
      StepFailure failure = opened.error();
      co_return tl::unexpected(failure);
    }
    beast::get_lowest_layer(*ws).expires_never();  // the WebSocket times itself
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout =
        std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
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
    if (Stopping()) co_return StepFail(fmt::format("{} failed: stopped", step), false);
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
    if (failure.wait) co_await Wait(settings_.timings.bridge_fail_wait);
    base::Error error = failure.error;
    co_return error;
  }

  // Run's coroutine: the steps, then the result to the waiting caller.
  static net::awaitable<void> RunSteps(std::shared_ptr<Impl> self,
                                       std::shared_ptr<std::promise<base::Status>> promise) {
    base::Status status = co_await self->Steps();
    promise->set_value(std::move(status));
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
      // The hub's own bound on silence, in seconds, when shorter than ours.
      const Value* keep_alive = Find(*o, "KeepAliveTimeout");
      const double* seconds = keep_alive ? keep_alive->AsNumber() : nullptr;
      if (seconds && std::isfinite(*seconds) && *seconds > 0 &&
          *seconds * 1000 < static_cast<double>(settings_.timings.bridge_idle_timeout.count())) {
        idle_timeout_ = std::chrono::milliseconds(
            std::max<std::int64_t>(1, static_cast<std::int64_t>(*seconds * 1000)));
      }
    }
    // A reply without "Url" keeps the endpoint for the later steps.
    if (url_path_.empty()) url_path_ = settings_.endpoint;

    // 2. Connect.
    const std::string connect_target = url_path_ + "/connect?" + Query(Step::kConnect);
    const Clock::time_point connect_deadline = Clock::now() + settings_.step_timeout;
    StepResult<std::shared_ptr<Ws>> ws =
        co_await OpenWs(connect_target, connect_deadline, "connect");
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
      co_return base::Fail(
          fmt::format("connect failed: first message: {}", first.error().message()));
    }
    if (!first->S || *first->S != 1) {
      co_return base::Fail("connect failed: first message without \"S\" 1");
    }
    if (first->C) message_id_ = *first->C;
    if (first->G) groups_token_ = *first->G;

    // 5. The read loop.
    SetReadingLimits(*ws_);
    ws_open_ = true;
    net::co_spawn(strand_, ReadLoop(shared_from_this()), net::detached);
    co_return base::Ok();
  }

  // While reading, a silent hub is pinged after half the idle time; a hub
  // that stays silent for the whole idle time (no frame, no pong) is gone.
  void SetReadingLimits(Ws& ws) const {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(30);
    limits.idle_timeout = idle_timeout_;
    limits.keep_alive_pings = true;
    ws.set_option(limits);
  }

  // The close code a failed read stands for: the server's close code, 1005
  // for a close frame without one, 1006 for a connection that ended without
  // a close frame, 0 for any other failure. A hub silent past the idle time
  // counts as 1006 too: the stream's idle timer ends the read with a
  // time-out, or cancels it when it fires while a ping is being written (no
  // Stop was asked for, as the caller checked).
  static int CloseCode(const beast::error_code& ec, const Ws& ws) {
    if (ec == websocket::error::closed) {
      const int code = ws.reason().code;
      return code == 0 ? 1005 : code;
    }
    if (ec == net::error::eof || ec == ssl::error::stream_truncated ||
        ec == beast::error::timeout || ec == net::error::operation_aborted) {
      return 1006;
    }
    return 0;
  }

  static net::awaitable<void> ReadLoop(std::shared_ptr<Impl> self) {
    try {
      co_await self->ReadLoopUnguarded();
    } catch (const std::exception& e) {
      self->ws_open_ = false;
      self->HandError(base::Error(fmt::format("event bridge read failed: {}", e.what())));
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
        FailWrites("event bridge is not connected");
        const int code = CloseCode(ec, *ws);
        if (code == 1000 || code == 1001 || code == 1006) {
          if (co_await Reconnect()) continue;
          co_return;  // a failed reconnect ends the loop without a report
        }
        if (code != 0) {
          HandError(base::Error(fmt::format("event bridge closed: code {} {}", code,
                                            std::string(ws->reason().reason.c_str()))));
        } else {
          HandError(base::Error(fmt::format("event bridge read failed: {}", ec.message())));
        }
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      if (text == "{}") continue;  // keep-alive
      auto message = reader_.Read(text);
      if (!message) {
        HandError(message.error());
        continue;
      }
      if (message->C) message_id_ = *message->C;
      if (message->G) groups_token_ = *message->G;
      HandMessage(std::move(*message));
    }
  }

  net::awaitable<bool> Reconnect() {
    const auto deadline = Clock::now() + settings_.timings.reconnect_limit;
    const std::string target = url_path_ + "/reconnect?" + Query(Step::kReconnect);
    StepResult<std::shared_ptr<Ws>> ws = co_await OpenWs(target, deadline, "reconnect");
    if (Stopping()) co_return false;
    if (!ws) {
      if (ws.error().wait) {
        const Clock::duration wait = std::clamp<Clock::duration>(
            deadline - Clock::now(), Clock::duration::zero(), settings_.timings.bridge_fail_wait);
        co_await Wait(wait);
      }
      co_return false;
    }
    SetReadingLimits(**ws);
    ws_ = *ws;
    ws_open_ = true;
    co_return true;
  }

  // Set at construction.
  const Settings settings_;
  base::Executor& executor_;
  Strand strand_;          // the socket work
  Strand handler_strand_;  // the handler calls, in the order read
  ssl::context& tls_;      // shared by every connection of its verification mode
  std::string host_name_, port_;

  // Used on the strand only.
  net::steady_timer wait_timer_{strand_};
  tcp::resolver resolver_{strand_};
  std::shared_ptr<Tls> http_;    // the HTTP exchange in progress
  std::shared_ptr<Ws> opening_;  // the WebSocket being opened
  std::shared_ptr<Ws> ws_;       // the current WebSocket
  bool ws_open_ = false;
  std::chrono::milliseconds idle_timeout_;
  std::string url_path_, connection_token_, connection_id_, protocol_version_;
  std::string message_id_, groups_token_;
  CookieJar cookies_;
  MessageReader reader_;
  std::mt19937 random_;
  std::deque<PendingWrite> writes_;  // queued invocations, oldest first
  bool writing_ = false;             // a WriteLoop runs

  base::Mutex mu_;
  base::CondVar idle_;  // running_handlers_ or owed_ fell to 0
  bool stopping_ GUARDED_BY(mu_) = false;
  bool run_called_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Handlers> handlers_ GUARDED_BY(mu_);  // dropped by Release
  int running_handlers_ GUARDED_BY(mu_) = 0;            // handler calls in progress
  int owed_ GUARDED_BY(mu_) = 0;                        // SendAsync results not yet delivered
};

Connection::Connection(Settings settings, base::Executor& executor)
    : impl_(std::make_shared<Impl>(std::move(settings), executor)) {}

Connection::~Connection() { impl_->Release(); }

base::Status Connection::Run(MessageHandler on_message, ErrorHandler on_error) {
  return impl_->Run(std::move(on_message), std::move(on_error));
}

base::Status Connection::Send(std::int64_t id, const std::string& hub, const std::string& method,
                              const std::vector<std::string>& args) {
  // Shared, so that a result never delivered (an executor that ends first)
  // breaks the promise instead of leaving the caller waiting.
  auto promise = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = promise->get_future();
  impl_->SendAsync(FormatInvocation(id, hub, method, args),
                   [promise](base::Status st) { promise->set_value(std::move(st)); });
  try {
    return result.get();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("event bridge write: {}", e.what()));
  }
}

void Connection::SendAsync(std::int64_t id, std::string hub, std::string method,
                           std::vector<std::string> args, std::function<void(base::Status)> done) {
  std::string text;
  try {
    text = FormatInvocation(id, hub, method, args);
  } catch (const std::exception& e) {
    impl_->Refuse(std::move(done), fmt::format("event bridge write: {}", e.what()));
    return;
  }
  impl_->SendAsync(std::move(text), std::move(done));
}

void Connection::Stop() { impl_->Stop(); }

std::size_t Connection::Alive() { return g_alive.load(); }

}  // namespace oaapi::eventbridge
