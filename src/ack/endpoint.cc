// The acknowledge endpoint: who may acknowledge, the reading of a request,
// the OnGuard call and the judging of its answer, on the program's HTTP
// server.
#include "ack/endpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/rate_limit.h"
#include "base/text.h"
#include "oaapi/api.h"

namespace ack {

namespace {

constexpr std::string_view kRoute = "/acknowledge";
// Headers above this size get 431; the Zenthra side sends a few short ones.
constexpr std::uint32_t kMaxHeader = 16 * 1024;
constexpr std::string_view kNotFoundText = "404 page not found\n";
// Refusals of one reason make at most one log line in this time.
constexpr auto kRefusalLogPeriod = std::chrono::seconds(1);

// The endpoint whose acknowledgement call this thread runs now, if any.
thread_local const void* running_call_of = nullptr;

// A hook call in progress on this thread, and whether the hook asked the
// endpoint to close; marks of calls within calls stack up.
struct HookCall {
  const void* core;
  bool close_asked;
  HookCall* outer;
};
thread_local HookCall* hook_call_here = nullptr;

// The hook call of `core` in progress on this thread, if any.
HookCall* HookCallOf(const void* core) {
  for (HookCall* call = hook_call_here; call != nullptr; call = call->outer) {
    if (call->core == core) return call;
  }
  return nullptr;
}

// ---- Judging OnGuard's answer -------------------------------------------------

enum class Verdict { kSuccess, kNoData, kUnreadable };

// The answer must be an object whose "out_parameter_value_map" holds the
// integer "SimultaneousAckStatus"; anything else in it is ignored.
Verdict JudgeAnswer(const std::string& answer) {
  // The JSON reader would stop at a NUL byte and judge only the part before
  // it; no well-formed answer holds one.
  if (answer.find('\0') != std::string::npos) return Verdict::kUnreadable;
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

httpserver::Response Status(int status) {
  httpserver::Response response;
  response.status = status;
  return response;
}

httpserver::Response NotFound() {
  httpserver::Response response;
  response.status = 404;
  response.content_type = "text/plain; charset=utf-8";
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.body = std::string(kNotFoundText);
  return response;
}

// ---- Who may acknowledge ------------------------------------------------------

// "Bearer <token>": the scheme in any letter case, one or more spaces, then
// the token exactly; compared in constant time.
bool CarriesToken(const std::optional<std::string_view>& authorization, const std::string& token) {
  if (!authorization) return false;
  constexpr std::string_view kScheme = "bearer ";
  std::string_view value = *authorization;
  if (value.size() < kScheme.size() || !base::EqualsNoCase(value.substr(0, 7), kScheme)) {
    return false;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return base::ConstantTimeEquals(value, token);
}

// The reason a refusal gives in its log line.
std::string_view RefusalText(metrics::AckOutcome outcome) {
  switch (outcome) {
    case metrics::AckOutcome::kForbiddenSource: return "source not in AckAllowFrom";
    case metrics::AckOutcome::kBrowserOrigin: return "request from a browser (Origin header)";
    case metrics::AckOutcome::kUnauthorized: return "no or a wrong bearer token";
    case metrics::AckOutcome::kConnectionLimit: return "too many connections";
    case metrics::AckOutcome::kTlsHandshake: return "TLS handshake failed";
    default: return "refused";
  }
}

// A file of the TLS settings that cannot be opened, with the system's
// reason (the TLS library's own messages name no file).
base::Status Readable(std::string_view what, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
  ::close(fd);
  return base::Ok();
}

}  // namespace

// ---- Core ---------------------------------------------------------------------

class AcknowledgeEndpoint::Core {
 public:
  Core(std::shared_ptr<base::Logger> logger, Hooks hooks, Access access,
       std::chrono::milliseconds close_wait)
      : logger_(std::move(logger)),
        hooks_(std::move(hooks)),
        access_(std::move(access)),
        close_wait_(close_wait),
        refusals_(kRefusalLogPeriod) {}

  const Access& access() const { return access_; }
  const std::shared_ptr<base::Logger>& logger() const { return logger_; }

  // The server to close when a call fails; false when closed already.
  bool SetServer(const std::shared_ptr<httpserver::Server>& server) EXCLUDES(hooks_mu_) {
    base::MutexLock hooks(&hooks_mu_);
    if (closed_) return false;
    server_ = server;
    return true;
  }

  void Close() EXCLUDES(hooks_mu_) {
    // From within a hook, whose caller holds hooks_mu_: the caller closes
    // once the hook has returned (CallHook). Like every Close from within
    // the endpoint's own calls, it does not wait.
    if (HookCall* call = HookCallOf(this)) {
      call->close_asked = true;
      return;
    }
    std::shared_ptr<httpserver::Server> server;
    {
      base::MutexLock hooks(&hooks_mu_);
      closed_ = true;
      server = server_.lock();
    }
    if (server) server->Close();
    WaitForCalls();
  }

  // On a connection's strand: every check that needs no OnGuard, then the
  // call as blocking work. (The allow list was applied at accept: the
  // server closed a stranger's connection before reading anything of it.)
  httpserver::Answer Handle(const std::shared_ptr<Core>& self, const httpserver::Request& request) {
    if (request.Header("Origin")) {
      return Refuse(metrics::AckOutcome::kBrowserOrigin, request.peer_text, 403);
    }
    if (!access_.token.empty() && !CarriesToken(request.Header("Authorization"), access_.token)) {
      httpserver::Answer answer =
          Refuse(metrics::AckOutcome::kUnauthorized, request.peer_text, 401);
      answer.now->headers.emplace_back("WWW-Authenticate", "Bearer");
      return answer;
    }
    if (request.path != kRoute) return httpserver::Answer::Now(NotFound());
    oaapi::AcknowledgeEvent event;
    if (!ReadAcknowledgeBody(request.body, event)) {
      logger_->Info(
          "Acknowledged of event is FAILED, serial_number: {}, problem with "
          "parsing input message\n",
          event.SerialNumber);
      Count(metrics::AckOutcome::kBadRequest);
      return httpserver::Answer::Now(Status(400));
    }
    return httpserver::Answer::Later([self, event] { return self->Acknowledge(event); });
  }

  // A connection closed before its request was read.
  void Refused(httpserver::Refusal why, const std::string& peer) {
    metrics::AckOutcome outcome = metrics::AckOutcome::kTlsHandshake;
    switch (why) {
      case httpserver::Refusal::kSourceNotAllowed:
        outcome = metrics::AckOutcome::kForbiddenSource;
        break;
      case httpserver::Refusal::kConnectionLimit:
        outcome = metrics::AckOutcome::kConnectionLimit;
        break;
      case httpserver::Refusal::kTlsHandshake: break;
    }
    Count(outcome);
    LogRefusal(outcome, peer);
  }

  // After the server has closed: waits, at most close_wait_, until the
  // calls in flight have ended. A Close from within one of them (a hook's)
  // does not wait: that call cannot end while its own thread waits, and
  // waiting for the others there could have two of them wait for each
  // other; the owner's Close waits for them all.
  void WaitForCalls() EXCLUDES(flight_mu_) {
    if (running_call_of == this) return;
    const auto end = std::chrono::steady_clock::now() + close_wait_;
    base::MutexLock lock(&flight_mu_);
    while (in_flight_ > 0) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      flight_cv_.WaitFor(&flight_mu_, left);
    }
  }

 private:
  // A refused request ends its connection: a client refused once gets no
  // second try on it, and holds no slot of the connection limits.
  httpserver::Answer Refuse(metrics::AckOutcome outcome, const std::string& peer, int status) {
    Count(outcome);
    LogRefusal(outcome, peer);
    httpserver::Response response = Status(status);
    response.close = true;
    return httpserver::Answer::Now(std::move(response));
  }

  // One call in flight, from its start to its end, and this thread marked
  // as running a call of `core`.
  class InFlight {
   public:
    explicit InFlight(Core* core) : core_(core), outer_(running_call_of) {
      running_call_of = core;
      base::MutexLock lock(&core_->flight_mu_);
      ++core_->in_flight_;
    }
    ~InFlight() {
      running_call_of = outer_;
      base::MutexLock lock(&core_->flight_mu_);
      if (--core_->in_flight_ == 0) core_->flight_cv_.SignalAll();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    Core* const core_;
    const void* const outer_;  // the mark of an enclosing call (none)
  };

  void LogRefusal(metrics::AckOutcome outcome, const std::string& peer) {
    const std::string label(metrics::AckOutcomeLabel(outcome));
    const std::optional<std::uint64_t> held = refusals_.Allow(label);
    if (!held) return;
    logger_->Info("Acknowledge endpoint refused {} ({}): {}{}", peer, label, RefusalText(outcome),
                  *held ? fmt::format(" ({} more since the last line)", *held) : "");
  }

  void Count(metrics::AckOutcome outcome) const {
    if (hooks_.metrics) hooks_.metrics->Acknowledged(outcome);
  }

  bool Closed() EXCLUDES(hooks_mu_) {
    base::MutexLock hooks(&hooks_mu_);
    return closed_;
  }

  // Calls a hook, with hooks_mu_ held. A Close the hook asked for is made
  // as soon as the hook has returned (or thrown), still under the lock.
  template <typename Call>
  void CallHook(const Call& call) REQUIRES(hooks_mu_) {
    HookCall mark{this, false, hook_call_here};
    hook_call_here = &mark;
    try {
      call();
    } catch (...) {
      hook_call_here = mark.outer;
      if (mark.close_asked) CloseServer();
      throw;
    }
    hook_call_here = mark.outer;
    if (mark.close_asked) CloseServer();
  }

  // Marks the endpoint closed and closes its server.
  void CloseServer() REQUIRES(hooks_mu_) {
    closed_ = true;
    if (auto server = server_.lock()) server->Close();
  }

  // The daemon's current client, or null (closed, or the daemon dropped it).
  std::shared_ptr<oaapi::OAApi> CurrentApi() EXCLUDES(hooks_mu_) {
    base::MutexLock hooks(&hooks_mu_);
    if (closed_ || !hooks_.api) return nullptr;
    std::shared_ptr<oaapi::OAApi> api;
    CallHook([&] { api = hooks_.api(); });
    return api;
  }

  // On the blocking pool: the OnGuard call and the judging of its answer.
  // None when the endpoint closed meanwhile.
  std::optional<httpserver::Response> Acknowledge(const oaapi::AcknowledgeEvent& event) {
    // Counted before the closed check below, so that a Close either waits
    // for this call or is seen by it; declared before `api`, so that the
    // client is let go of before the call counts as ended.
    const InFlight in_flight(this);
    std::shared_ptr<oaapi::OAApi> api = CurrentApi();
    if (Closed()) return std::nullopt;
    // The daemon is between connections: nothing can reach OnGuard.
    if (!api) return Status(503);
    base::Result<std::string> answer = [&]() -> base::Result<std::string> {
      try {
        return api->GenerateAcknowledge(event);
      } catch (const std::exception& e) {
        return base::Fail(e.what());
      }
    }();
    api.reset();
    if (!answer) {
      if (answer.error().Is(base::ErrorKind::kRefused)) {
        // OnGuard answered, and said no (an alarm it does not know): the
        // connection to it is sound.
        LogCallFailed(event.SerialNumber);
        Count(metrics::AckOutcome::kRefusedByOnGuard);
        return Status(404);
      }
      AckFailed(answer.error(), event.SerialNumber);
      return std::nullopt;
    }
    switch (JudgeAnswer(*answer)) {
      case Verdict::kUnreadable:
        logger_->Info(
            "Acknowledged of event is FAILED, serial_number: {}, problem with "
            "parsing answer: '{}'\n",
            event.SerialNumber, *answer);
        Count(metrics::AckOutcome::kUnreadableAnswer);
        return Status(400);
      case Verdict::kNoData:
        logger_->Info(
            "Acknowledged of event is FAILED, serial_number: {}, no correct "
            "data for request\n",
            event.SerialNumber);
        Count(metrics::AckOutcome::kNoData);
        return Status(400);
      case Verdict::kSuccess: break;
    }
    logger_->Info("Acknowledged of event is SUCCESS, serial_number: {}\n", event.SerialNumber);
    Count(metrics::AckOutcome::kSuccess);
    return Status(200);
  }

  void LogCallFailed(std::int64_t serial_number) {
    logger_->Info(
        "Acknowledged of event is FAILED, serial_number: {}, problem with "
        "generate acknowledge\n",
        serial_number);
  }

  // A failed acknowledgement call: the server closes at once, this
  // request's connection included, and the daemon hears of it once.
  void AckFailed(const base::Error& error, std::int64_t serial_number) EXCLUDES(hooks_mu_) {
    Count(metrics::AckOutcome::kCallFailed);
    base::MutexLock hooks(&hooks_mu_);
    const bool first = !closed_;
    CloseServer();
    LogCallFailed(serial_number);
    if (first && hooks_.on_ack_failure) CallHook([&] { hooks_.on_ack_failure(error); });
  }

  // Set at construction.
  const std::shared_ptr<base::Logger> logger_;
  const Hooks hooks_;
  const Access access_;
  const std::chrono::milliseconds close_wait_;
  base::PerKeyLimiter refusals_;  // thread-safe

  base::Mutex flight_mu_;                     // guards in_flight_
  int in_flight_ GUARDED_BY(flight_mu_) = 0;  // acknowledgement calls running now
  base::CondVar flight_cv_;                   // in_flight_ fell to 0

  // Held through every hook call and by Close, so that no hook runs once
  // Close has returned. A hook's own Close does not take it (CallHook).
  base::Mutex hooks_mu_;
  bool closed_ GUARDED_BY(hooks_mu_) = false;
  std::weak_ptr<httpserver::Server> server_ GUARDED_BY(hooks_mu_);
};

// ---- AcknowledgeEndpoint ------------------------------------------------------

AcknowledgeEndpoint::AcknowledgeEndpoint(std::string address, std::shared_ptr<base::Logger> logger,
                                         const Timings& timings, Hooks hooks, Access access,
                                         base::Executor& executor)
    : address_(std::move(address)),
      timings_(timings),
      core_(std::make_shared<Core>(std::move(logger), std::move(hooks), std::move(access),
                                   timings.close_wait)),
      executor_(executor) {}

AcknowledgeEndpoint::~AcknowledgeEndpoint() { Close(); }

void AcknowledgeEndpoint::Start() {
  base::MutexLock lock(&mu_);
  if (started_) return;
  started_ = true;
  const Access& access = core_->access();
  httpserver::Options options;
  options.address = address_;
  options.bind_policy = httpserver::BindPolicy::kRetryInBackground;
  options.bind_retry = timings_.bind_retry;
  options.request_limit = timings_.request_limit;
  options.first_byte_limit = timings_.first_byte_limit;
  options.max_header = kMaxHeader;
  options.max_body = kMaxBody;
  // Acknowledgement calls (each up to the REST time limit) never take the
  // threads that directory mode's teardowns and restarts need.
  options.blocking = &base::Executor::Acknowledge();
  // Strangers are closed at accept: they never count against the limits
  // below, nor reach the TLS handshake.
  options.allow_from = access.allow_from;
  options.max_connections = access.max_connections;
  options.max_connections_per_source = access.max_connections_per_source;
  if (!access.tls.cert_file.empty()) {
    // Read afresh at every start, so a renewed certificate needs no restart.
    base::Result<std::shared_ptr<const httpserver::TlsContext>> tls =
        [&]() -> base::Result<std::shared_ptr<const httpserver::TlsContext>> {
      if (auto st = Readable("TLS certificate", access.tls.cert_file); !st)
        return base::Fail(st.error());
      if (auto st = Readable("TLS key", access.tls.key_file); !st) return base::Fail(st.error());
      if (!access.tls.client_ca_file.empty()) {
        if (auto st = Readable("TLS client CA", access.tls.client_ca_file); !st) {
          return base::Fail(st.error());
        }
      }
      return httpserver::LoadTls(access.tls);
    }();
    if (!tls) {
      core_->logger()->Error("HTTP server ListenAndServeTLS: {}", tls.error().message());
      return;
    }
    options.tls = std::move(*tls);
  }
  httpserver::Events events;
  const std::shared_ptr<Core> core = core_;
  events.on_listen_error = [core](const std::string& failure) {
    core->logger()->Error("HTTP server ListenAndServe: {}", failure);
  };
  events.on_refused = [core](httpserver::Refusal why, const std::string& peer) {
    core->Refused(why, peer);
  };
  httpserver::Handler handler = [core](const httpserver::Request& request) {
    return core->Handle(core, request);
  };
  auto server = std::make_shared<httpserver::Server>(std::move(options), std::move(handler),
                                                     std::move(events), executor_);
  if (!core_->SetServer(server)) return;  // closed meanwhile
  server_ = server;
  (void)server->Start();  // the retry policy reports its failures itself
}

void AcknowledgeEndpoint::Close() { core_->Close(); }

std::uint16_t AcknowledgeEndpoint::Port() const {
  base::MutexLock lock(&mu_);
  return server_ ? server_->Port() : 0;
}

std::size_t AcknowledgeEndpoint::OpenConnections() const {
  base::MutexLock lock(&mu_);
  return server_ ? server_->OpenConnections() : 0;
}

}  // namespace ack
