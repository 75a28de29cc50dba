// The gRPC client behind EtcdClient, in the etcd library
// (onguard-bridge-etcd.so) with the gRPC and protobuf libraries and the
// generated etcd schema.
#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "etcd_rpc.grpc.pb.h"

// Abseil (under gRPC) defines some of the annotation names of
// base/thread_annotations.h for its old users; this file means ours.
#undef ACQUIRED_AFTER
#undef ACQUIRED_BEFORE
#undef GUARDED_BY
#undef NO_THREAD_SAFETY_ANALYSIS
#undef PT_GUARDED_BY

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cluster/etcd_library.h"
#include "cluster/etcd_status.h"

namespace cluster {
namespace {

namespace pb = etcdserverpb;
using Clock = std::chrono::steady_clock;
using Code = EtcdCallStatus::Code;
using std::chrono::milliseconds;

// etcd's own error descriptions (rpctypes in etcd's source) for the cases
// the client must tell apart; etcd's own client compares them the same way.
constexpr const char* kNoLeader = "etcdserver: no leader";
constexpr const char* kAuthOldRevision = "etcdserver: revision of auth store is old";

// The pauses between two rounds over every endpoint: short, so that a
// call finds a new etcd leader soon after it is elected.
constexpr milliseconds kFirstPause{25};
constexpr milliseconds kLongestPause{400};
// How long a write waits for news of a connected channel before it is sent.
constexpr milliseconds kRefresh{1};
// How long a watch's wait for a connection lasts at most before it looks
// whether the watch has been cancelled.
constexpr milliseconds kStopSlice{50};

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

std::string StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "unknown";
}

// gRPC's deadlines are times of the system clock.
std::chrono::system_clock::time_point ToSystem(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

std::string Quoted(const std::string& key) { return "\"" + key + "\""; }

static_assert(kGrpcUnknown == grpc::StatusCode::UNKNOWN);
static_assert(kGrpcDeadlineExceeded == grpc::StatusCode::DEADLINE_EXCEEDED);
static_assert(kGrpcUnavailable == grpc::StatusCode::UNAVAILABLE);

// The member could not be reached, or did not answer in time (however the
// attempt's deadline came back: etcd_status.h).
bool IsUnavailable(const grpc::Status& s) {
  return AttemptUnavailable(static_cast<int>(s.error_code()), s.error_message());
}

// The member refused the call before doing anything with it: another
// member may take it, even a write.
bool RefusedUndone(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAVAILABLE && s.error_message() == kNoLeader;
}

// etcd no longer accepts the token the call carried: authenticate again.
bool TokenRejected(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
         (s.error_code() == grpc::StatusCode::INVALID_ARGUMENT &&
          s.error_message() == kAuthOldRevision);
}

Code CodeOf(const grpc::Status& s) {
  if (IsUnavailable(s)) return Code::kUnavailable;
  switch (s.error_code()) {
    case grpc::StatusCode::OK: return Code::kOk;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED: return Code::kUnavailable;
    case grpc::StatusCode::NOT_FOUND: return Code::kNotFound;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return Code::kRefused;
    default: return Code::kOther;
  }
}

EtcdCallStatus Failure(Code code, const std::string& what, const std::string& detail) {
  return EtcdCallStatus{code, "etcd: " + what + ": " + detail};
}

std::string StatusText(const std::string& endpoint, const grpc::Status& s) {
  return endpoint + ": " + CodeName(s.error_code()) + ": " + s.error_message();
}

// The end of the range of every key that starts with `prefix` (etcd's
// range_end): the prefix with its last byte below 0xff raised by one; "\0"
// (every key) when there is none.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    const auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

KeyValue FromPb(const mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

RangeResult FromPb(const pb::RangeResponse& r) {
  RangeResult out;
  out.revision = r.header().revision();
  out.kvs.reserve(static_cast<std::size_t>(r.kvs_size()));
  for (const auto& kv : r.kvs()) out.kvs.push_back(FromPb(kv));
  return out;
}

// The first key of a range: etcd takes no empty key, and reads "\0" to
// "\0" as every key.
std::string RangeKey(const std::string& key, bool prefix) {
  return prefix && key.empty() ? std::string(1, '\0') : key;
}

void ToPb(const std::string& key, bool prefix, pb::RangeRequest* r) {
  r->set_key(RangeKey(key, prefix));
  if (prefix) r->set_range_end(PrefixEnd(key));
}

void ToPb(const Compare& c, pb::Compare* out) {
  out->set_key(c.key);
  switch (c.result) {
    case Compare::Result::kEqual: out->set_result(pb::Compare::EQUAL); break;
    case Compare::Result::kGreater: out->set_result(pb::Compare::GREATER); break;
    case Compare::Result::kLess: out->set_result(pb::Compare::LESS); break;
    case Compare::Result::kNotEqual: out->set_result(pb::Compare::NOT_EQUAL); break;
  }
  switch (c.target) {
    case Compare::Target::kVersion:
      out->set_target(pb::Compare::VERSION);
      out->set_version(c.number);
      break;
    case Compare::Target::kCreate:
      out->set_target(pb::Compare::CREATE);
      out->set_create_revision(c.number);
      break;
    case Compare::Target::kMod:
      out->set_target(pb::Compare::MOD);
      out->set_mod_revision(c.number);
      break;
    case Compare::Target::kValue:
      out->set_target(pb::Compare::VALUE);
      out->set_value(c.value);
      break;
    case Compare::Target::kLease:
      out->set_target(pb::Compare::LEASE);
      out->set_lease(c.number);
      break;
  }
}

void ToPb(const Op& op, pb::RequestOp* out) {
  switch (op.kind) {
    case Op::Kind::kPut: {
      pb::PutRequest* put = out->mutable_request_put();
      put->set_key(op.key);
      put->set_value(op.value);
      put->set_lease(op.lease);
      break;
    }
    case Op::Kind::kDelete: {
      pb::DeleteRangeRequest* del = out->mutable_request_delete_range();
      del->set_key(RangeKey(op.key, op.prefix));
      if (op.prefix) del->set_range_end(PrefixEnd(op.key));
      break;
    }
    case Op::Kind::kGet: ToPb(op.key, op.prefix, out->mutable_request_range()); break;
  }
}

bool Writes(const std::vector<Op>& ops) {
  return std::any_of(ops.begin(), ops.end(),
                     [](const Op& op) { return op.kind != Op::Kind::kGet; });
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

// One member's address and the channel to it.
struct Endpoint {
  std::string name;  // as configured
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Auth::Stub> auth;
};

// How a call may be repeated at another endpoint once it has been sent.
enum class Repeat {
  kAlways,      // reads, puts, deletes, leases: done twice, the same as once
  kWhenUndone,  // transactions that write: only when the member refused it untouched
};

// What waiting for an endpoint's connection came to.
enum class Link { kReady, kFailed, kNotYet };

// What the calls and the watches share: the options, the endpoints, the
// token. Held by the connection and by every watch, so that a watch may
// outlive its client.
class Core {
 public:
  Core(const EtcdOptions& options, std::vector<Endpoint> endpoints)
      : options_(options), endpoints_(std::move(endpoints)) {}

  const EtcdOptions& options() const { return options_; }
  std::size_t size() const { return endpoints_.size(); }
  Endpoint& endpoint(std::size_t i) { return endpoints_[i % endpoints_.size()]; }
  std::size_t preferred() const { return preferred_.load(); }
  void Prefer(std::size_t i) { preferred_.store(i % endpoints_.size()); }
  bool with_auth() const { return !options_.user.empty(); }

  // Waits until the endpoint's channel is connected, has failed to connect,
  // or `until` has passed; asks `stop` every few milliseconds.
  Link WaitReady(Endpoint& e, Clock::time_point until, const std::stop_token& stop = {}) {
    grpc_connectivity_state state = e.channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        return Link::kFailed;
      }
      const auto now = Clock::now();
      if (now >= until || stop.stop_requested()) return Link::kNotYet;
      const auto slice = stop.stop_possible() ? std::min(until, now + kStopSlice) : until;
      e.channel->WaitForStateChange(state, ToSystem(slice));
      state = e.channel->GetState(true);
    }
    return Link::kReady;
  }

  // Lets gRPC look at a connected channel's socket before a write is sent
  // on it: a member that died since the last call has closed the
  // connection, but with nothing waiting in gRPC the channel still reads
  // as connected, and a write sent there would have an unknown outcome.
  static void Refresh(Endpoint& e) {
    if (e.channel->GetState(false) != GRPC_CHANNEL_READY) return;
    e.channel->WaitForStateChange(GRPC_CHANNEL_READY, ToSystem(Clock::now() + kRefresh));
  }

  // Waits until `until`, or until the endpoint's channel changes state,
  // or `stop` is requested. A thread that waits on a channel lends gRPC its
  // time to connect (with the synchronous API, gRPC makes progress on
  // connections only while some thread waits in it): a plain sleep here
  // would hold a reconnection up for seconds.
  void Pause(Endpoint& e, Clock::time_point until, const std::stop_token& stop = {}) {
    const grpc_connectivity_state state = e.channel->GetState(true);
    for (;;) {
      const auto now = Clock::now();
      if (now >= until || stop.stop_requested()) return;
      const auto slice = stop.stop_possible() ? std::min(until, now + kStopSlice) : until;
      if (e.channel->WaitForStateChange(state, ToSystem(slice))) return;
    }
  }

  // The token to send, authenticating first when there is none; empty
  // without a user.
  EtcdCallStatus Token(Clock::time_point deadline, std::string* token) {
    token->clear();
    if (!with_auth()) return {};
    {
      base::MutexLock lock(&mu_);
      *token = token_;
    }
    if (!token->empty()) return {};
    pb::AuthenticateRequest request;
    request.set_name(options_.user);
    request.set_password(options_.password);
    pb::AuthenticateResponse response;
    EtcdCallStatus status = Attempts("authenticate as " + Quoted(options_.user), Repeat::kAlways,
                                     deadline, [&](Endpoint& e, grpc::ClientContext& ctx) {
                                       return e.auth->Authenticate(&ctx, request, &response);
                                     });
    if (!status.ok()) return status;
    *token = response.token();
    base::MutexLock lock(&mu_);
    token_ = *token;
    return {};
  }

  // Forgets `token` (etcd refused it), unless another call has replaced it.
  void DropToken(const std::string& token) {
    base::MutexLock lock(&mu_);
    if (token_ == token) token_.clear();
  }

  // One call: `call(endpoint, context)` at one endpoint after another (see
  // etcd_client.h), with the token; authenticates again once when etcd
  // refuses the token.
  template <typename Call>
  EtcdCallStatus Run(const std::string& what, Repeat repeat, Call call) {
    const auto deadline = Clock::now() + options_.request_limit;
    for (int attempt = 0;; ++attempt) {
      std::string token;
      EtcdCallStatus status = Token(deadline, &token);
      if (!status.ok()) return status;
      bool token_rejected = false;
      status = Attempts(what, repeat, deadline, [&](Endpoint& e, grpc::ClientContext& ctx) {
        if (!token.empty()) ctx.AddMetadata("token", token);
        grpc::Status s = call(e, ctx);
        token_rejected = !token.empty() && TokenRejected(s);
        return s;
      });
      if (!token_rejected || attempt > 0) return status;
      DropToken(token);
    }
  }

 private:
  // The endpoints, in turn from the preferred one, until one answers or
  // `deadline` passes.
  template <typename Call>
  EtcdCallStatus Attempts(const std::string& what, Repeat repeat, Clock::time_point deadline,
                          Call call) {
    std::string last = "no endpoint tried";
    milliseconds pause = kFirstPause;
    for (;;) {
      const std::size_t first = preferred();
      for (std::size_t n = 0; n < size(); ++n) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        Endpoint& e = endpoint(first + n);
        const auto connect_until = std::min(deadline, now + options_.connect_limit);
        if (repeat == Repeat::kWhenUndone) Refresh(e);
        const Link link = WaitReady(e, connect_until);
        if (link == Link::kNotYet || (link == Link::kFailed && repeat == Repeat::kWhenUndone)) {
          // Never sent: the next endpoint may take it.
          last = e.name + ": not connected (" + StateName(e.channel->GetState(false)) + ")";
          Prefer(first + n + 1);
          continue;
        }
        // A call that may be repeated is sent on a failed channel too: it
        // fails at once, with the reason the connection failed.
        grpc::ClientContext ctx;
        ctx.set_deadline(ToSystem(repeat == Repeat::kAlways ? connect_until : deadline));
        // A member that has lost its leader refuses at once (instead of
        // waiting for an election), so the call can go to another member.
        ctx.AddMetadata("hasleader", "true");
        const grpc::Status s = call(e, ctx);
        if (s.ok()) {
          Prefer(first + n);
          return {};
        }
        if (!IsUnavailable(s)) return Failure(CodeOf(s), what, StatusText(e.name, s));
        Prefer(first + n + 1);
        if (repeat == Repeat::kWhenUndone && !RefusedUndone(s)) {
          return Failure(Code::kUnavailable, what,
                         StatusText(e.name, s) + " (whether it was done is unknown)");
        }
        last = StatusText(e.name, s);
      }
      const auto now = Clock::now();
      if (now >= deadline) break;
      Pause(endpoint(preferred()), std::min<Clock::time_point>(now + pause, deadline));
      pause = std::min(pause * 2, kLongestPause);
    }
    return Failure(Code::kUnavailable, what,
                   "no endpoint answered within " + std::to_string(options_.request_limit.count()) +
                       " ms (last: " + last + ")");
  }

  // Set at construction.
  const EtcdOptions options_;
  std::vector<Endpoint> endpoints_;

  std::atomic<std::size_t> preferred_{0};  // where the next call starts
  base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);  // empty: authenticate first
};

// One watch: a thread that holds a Watch stream open at one endpoint after
// another and hands the events to the caller.
class WatchTask final : public EtcdWatch {
 public:
  WatchTask(std::shared_ptr<Core> core, const std::string& key, bool prefix,
            std::int64_t start_revision, EtcdConnection::EventsFn on_events,
            EtcdConnection::ErrorFn on_error)
      : core_(std::move(core)),
        key_(RangeKey(key, prefix)),
        range_end_(prefix ? PrefixEnd(key) : std::string()),
        what_("watch " + Quoted(key)),
        on_events_(std::move(on_events)),
        on_error_(std::move(on_error)),
        next_revision_(start_revision) {}

  ~WatchTask() override {
    thread_.request_stop();
    {
      base::MutexLock lock(&mu_);
      if (context_ != nullptr) context_->TryCancel();
    }
    cv_.SignalAll();
    if (thread_.joinable()) thread_.join();
  }

  // Starts the thread and waits until etcd has taken the watch.
  EtcdCallStatus Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    // The thread gives up by itself after the request limit; a member that
    // takes the stream and never answers is cut short here.
    const auto until = Clock::now() + core_->options().request_limit + milliseconds(200);
    base::MutexLock lock(&mu_);
    while (phase_ == Phase::kStarting && Clock::now() < until) {
      cv_.WaitFor(&mu_, until - Clock::now());
    }
    if (phase_ == Phase::kStarting) {
      return Failure(Code::kUnavailable, what_,
                     "etcd did not take the watch within " +
                         std::to_string(core_->options().request_limit.count()) + " ms");
    }
    return start_status_;
  }

 private:
  enum class Phase { kStarting, kRunning, kEnded };
  // How one stream ended.
  enum class End { kLost, kStop, kRetryNow, kFailed };

  void Run(const std::stop_token& stop) {
    try {
      Loop(stop);
    } catch (const std::exception& e) {  // no exception leaves the library
      Fail(Failure(Code::kOther, what_, e.what()));
    }
  }

  void Loop(const std::stop_token& stop) {
    const EtcdOptions& options = core_->options();
    auto give_up = Clock::now() + options.request_limit;
    milliseconds pause = kFirstPause;
    std::string last = "no endpoint tried";
    while (!stop.stop_requested()) {
      bool retry_now = false;
      const std::size_t first = core_->preferred();
      for (std::size_t n = 0; n < core_->size() && !stop.stop_requested(); ++n) {
        const auto now = Clock::now();
        if (now >= give_up) break;
        Endpoint& e = core_->endpoint(first + n);
        if (core_->WaitReady(e, std::min(give_up, now + options.connect_limit), stop) !=
            Link::kReady) {
          last = e.name + ": not connected (" + StateName(e.channel->GetState(false)) + ")";
          core_->Prefer(first + n + 1);
          continue;
        }
        bool created = false;
        const End end = Stream(e, give_up, stop, &created, &last);
        if (created) {  // the watch stood: a new limit for the next endpoints
          give_up = Clock::now() + options.request_limit;
          pause = kFirstPause;
          token_retried_ = false;
        }
        if (end == End::kStop || end == End::kFailed) return;
        if (end == End::kRetryNow) {
          token_retried_ = true;
          retry_now = true;
          break;
        }
        core_->Prefer(first + n + 1);
      }
      if (stop.stop_requested()) return;
      if (retry_now) continue;
      if (Clock::now() >= give_up) {
        Fail(Failure(Code::kUnavailable, what_,
                     "no endpoint took the watch within " +
                         std::to_string(options.request_limit.count()) + " ms (last: " + last +
                         ")"));
        return;
      }
      core_->Pause(core_->endpoint(core_->preferred()),
                   std::min<Clock::time_point>(Clock::now() + pause, give_up), stop);
      pause = std::min(pause * 2, kLongestPause);
    }
  }

  // One stream at `e` from next_revision_, read until it ends.
  End Stream(Endpoint& e, Clock::time_point give_up, const std::stop_token& stop, bool* created,
             std::string* last) {
    std::string token;
    EtcdCallStatus auth = core_->Token(give_up, &token);
    if (!auth.ok()) {
      if (auth.code == Code::kUnavailable) {
        *last = auth.message;
        return End::kLost;
      }
      Fail(auth);
      return End::kFailed;
    }
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("hasleader", "true");
    if (!token.empty()) ctx->AddMetadata("token", token);
    {
      base::MutexLock lock(&mu_);
      if (stop.stop_requested()) return End::kStop;
      context_ = ctx.get();
    }
    // The context is let go before it is destroyed, however the stream ends.
    struct Release {
      WatchTask* task;
      ~Release() {
        base::MutexLock lock(&task->mu_);
        task->context_ = nullptr;
      }
    } release{this};
    return ReadStream(e, *ctx, token, stop, created, last);
  }

  End ReadStream(Endpoint& e, grpc::ClientContext& ctx, const std::string& token,
                 const std::stop_token& stop, bool* created, std::string* last) {
    auto stream = e.watch->Watch(&ctx);
    pb::WatchRequest request;
    pb::WatchCreateRequest* create = request.mutable_create_request();
    create->set_key(key_);
    create->set_range_end(range_end_);
    create->set_start_revision(next_revision_);
    End end = End::kLost;
    if (stream->Write(request)) end = Read(*stream, token, created);
    if (end != End::kLost) ctx.TryCancel();
    pb::WatchResponse rest;
    while (stream->Read(&rest)) {
    }
    const grpc::Status s = stream->Finish();
    if (stop.stop_requested()) return End::kStop;
    if (end != End::kLost) return end;
    if (!token.empty() && TokenRejected(s) && !token_retried_) {
      core_->DropToken(token);
      return End::kRetryNow;
    }
    if (!s.ok() && !IsUnavailable(s)) {
      Fail(Failure(CodeOf(s), what_, StatusText(e.name, s)));
      return End::kFailed;
    }
    *last = s.ok() ? e.name + ": the stream ended" : StatusText(e.name, s);
    return End::kLost;
  }

  // Reads the responses of one stream; kLost when the stream ended.
  End Read(grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>& stream,
           const std::string& token, bool* created) {
    pb::WatchResponse response;
    std::vector<WatchEvent> events;
    while (stream.Read(&response)) {
      if (response.created()) {
        if (response.canceled()) return Refused(response, token);
        *created = true;
        // From now: the revisions after the one etcd was at.
        if (next_revision_ == 0) next_revision_ = response.header().revision() + 1;
        MarkRunning();
        continue;
      }
      if (response.canceled()) {
        if (response.compact_revision() > 0) return Compacted(response);
        return End::kLost;  // cancelled by the member (e.g. it lost its leader): elsewhere
      }
      if (response.events_size() == 0) continue;
      events.clear();
      events.reserve(static_cast<std::size_t>(response.events_size()));
      for (const auto& ev : response.events()) {
        WatchEvent out;
        out.type =
            ev.type() == mvccpb::Event::DELETE ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut;
        out.kv = FromPb(ev.kv());
        events.push_back(std::move(out));
      }
      next_revision_ = events.back().kv.mod_revision + 1;
      if (!on_events_) continue;
      try {
        on_events_(events, response.header().revision());
      } catch (const std::exception& e) {
        Fail(Failure(Code::kOther, what_, std::string("the events' handler failed: ") + e.what()));
        return End::kFailed;
      }
    }
    return End::kLost;
  }

  // etcd refused to create the watch.
  End Refused(const pb::WatchResponse& response, const std::string& token) {
    if (response.compact_revision() > 0) return Compacted(response);
    if (!token.empty() && !token_retried_) {
      // An expired or stale token is one reason (etcd says so in words
      // only): once more with a new one. A refusal that stands ends the
      // watch the second time.
      core_->DropToken(token);
      return End::kRetryNow;
    }
    Fail(Failure(Code::kRefused, what_, "refused: " + response.cancel_reason()));
    return End::kFailed;
  }

  End Compacted(const pb::WatchResponse& response) {
    Fail(Failure(Code::kOther, what_,
                 "revision " + std::to_string(next_revision_) + " is compacted (the oldest kept: " +
                     std::to_string(response.compact_revision()) + ")"));
    return End::kFailed;
  }

  void MarkRunning() {
    base::MutexLock lock(&mu_);
    if (phase_ == Phase::kStarting) phase_ = Phase::kRunning;
    cv_.SignalAll();
  }

  // Ends the watch: Start returns `status` when the watch never stood;
  // otherwise on_error gets it.
  void Fail(const EtcdCallStatus& status) {
    bool started = false;
    {
      base::MutexLock lock(&mu_);
      started = phase_ != Phase::kStarting;
      if (!started) start_status_ = status;
      phase_ = Phase::kEnded;
      cv_.SignalAll();
    }
    if (!started || !on_error_) return;
    try {
      on_error_(status);
    } catch (const std::exception&) {  // the caller's handler: nothing left to tell
    }
  }

  // Set at construction.
  const std::shared_ptr<Core> core_;
  const std::string key_, range_end_, what_;
  const EtcdConnection::EventsFn on_events_;
  const EtcdConnection::ErrorFn on_error_;

  // The watch thread's alone.
  std::int64_t next_revision_;  // where a new stream starts
  bool token_retried_ = false;  // a new token was fetched since the watch last stood

  base::Mutex mu_;
  base::CondVar cv_;
  Phase phase_ GUARDED_BY(mu_) = Phase::kStarting;
  EtcdCallStatus start_status_ GUARDED_BY(mu_);
  grpc::ClientContext* context_ GUARDED_BY(mu_) = nullptr;  // the open stream's
  std::jthread thread_;                                     // last: stopped and joined first
};

class Connection final : public EtcdConnection {
 public:
  explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  EtcdCallStatus Range(const std::string& key, bool prefix, RangeResult* out) override {
    return Guard("get " + Quoted(key), [&](const std::string& what) {
      pb::RangeRequest request;
      ToPb(key, prefix, &request);
      pb::RangeResponse response;
      EtcdCallStatus status =
          core_->Run(what, Repeat::kAlways, [&](Endpoint& e, grpc::ClientContext& ctx) {
            return e.kv->Range(&ctx, request, &response);
          });
      if (status.ok()) *out = FromPb(response);
      return status;
    });
  }

  EtcdCallStatus Put(const std::string& key, const std::string& value, std::int64_t lease,
                     std::int64_t* revision) override {
    return Guard("put " + Quoted(key), [&](const std::string& what) {
      pb::PutRequest request;
      request.set_key(key);
      request.set_value(value);
      request.set_lease(lease);
      pb::PutResponse response;
      // Repeated freely: a put done twice leaves the same key and value.
      EtcdCallStatus status =
          core_->Run(what, Repeat::kAlways, [&](Endpoint& e, grpc::ClientContext& ctx) {
            return e.kv->Put(&ctx, request, &response);
          });
      if (status.ok()) *revision = response.header().revision();
      return status;
    });
  }

  EtcdCallStatus DeleteRange(const std::string& key, bool prefix, std::int64_t* deleted) override {
    return Guard("delete " + Quoted(key), [&](const std::string& what) {
      pb::DeleteRangeRequest request;
      request.set_key(RangeKey(key, prefix));
      if (prefix) request.set_range_end(PrefixEnd(key));
      pb::DeleteRangeResponse response;
      // Repeated freely: a delete done twice leaves the same keys (and
      // counts what the last one found).
      EtcdCallStatus status =
          core_->Run(what, Repeat::kAlways, [&](Endpoint& e, grpc::ClientContext& ctx) {
            return e.kv->DeleteRange(&ctx, request, &response);
          });
      if (status.ok()) *deleted = response.deleted();
      return status;
    });
  }

  EtcdCallStatus Txn(const std::vector<Compare>& compares, const std::vector<Op>& success,
                     const std::vector<Op>& failure, TxnResult* out) override {
    return Guard("txn", [&](const std::string& what) {
      pb::TxnRequest request;
      for (const Compare& c : compares) ToPb(c, request.add_compare());
      for (const Op& op : success) ToPb(op, request.add_success());
      for (const Op& op : failure) ToPb(op, request.add_failure());
      const Repeat repeat =
          Writes(success) || Writes(failure) ? Repeat::kWhenUndone : Repeat::kAlways;
      pb::TxnResponse response;
      EtcdCallStatus status = core_->Run(what, repeat, [&](Endpoint& e, grpc::ClientContext& ctx) {
        return e.kv->Txn(&ctx, request, &response);
      });
      if (!status.ok()) return status;
      out->succeeded = response.succeeded();
      out->revision = response.header().revision();
      out->gets.clear();
      for (const auto& r : response.responses()) {
        if (r.has_response_range()) out->gets.push_back(FromPb(r.response_range()));
      }
      return status;
    });
  }

  EtcdCallStatus LeaseGrant(std::int64_t ttl_s, std::int64_t* id) override {
    return Guard("grant a lease", [&](const std::string& what) {
      pb::LeaseGrantRequest request;
      request.set_ttl(ttl_s);
      pb::LeaseGrantResponse response;
      // Repeated freely: a lease granted twice leaves one to expire unused.
      EtcdCallStatus status =
          core_->Run(what, Repeat::kAlways, [&](Endpoint& e, grpc::ClientContext& ctx) {
            return e.lease->LeaseGrant(&ctx, request, &response);
          });
      if (!status.ok()) return status;
      if (!response.error().empty()) return Failure(Code::kRefused, what, response.error());
      *id = response.id();
      return status;
    });
  }

  EtcdCallStatus LeaseKeepAlive(std::int64_t id, std::int64_t* ttl_s) override {
    return Guard("keep lease " + std::to_string(id) + " alive", [&](const std::string& what) {
      pb::LeaseKeepAliveRequest request;
      request.set_id(id);
      pb::LeaseKeepAliveResponse response;
      EtcdCallStatus status =
          core_->Run(what, Repeat::kAlways, [&](Endpoint& e, grpc::ClientContext& ctx) {
            auto stream = e.lease->LeaseKeepAlive(&ctx);
            bool answered =
                stream->Write(request) && stream->WritesDone() && stream->Read(&response);
            pb::LeaseKeepAliveResponse rest;
            while (stream->Read(&rest)) {
            }
            grpc::Status s = stream->Finish();
            if (s.ok() && !answered) {
              return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the stream ended unanswered");
            }
            return s;
          });
      if (status.ok()) *ttl_s = response.ttl();
      return status;
    });
  }

  EtcdCallStatus LeaseRevoke(std::int64_t id) override {
    return Guard("revoke lease " + std::to_string(id), [&](const std::string& what) {
      pb::LeaseRevokeRequest request;
      request.set_id(id);
      pb::LeaseRevokeResponse response;
      return core_->Run(what, Repeat::kAlways, [&](Endpoint& e, grpc::ClientContext& ctx) {
        return e.lease->LeaseRevoke(&ctx, request, &response);
      });
    });
  }

  EtcdCallStatus Watch(const std::string& key, bool prefix, std::int64_t start_revision,
                       EventsFn on_events, ErrorFn on_error,
                       std::unique_ptr<EtcdWatch>* out) override {
    return Guard("watch " + Quoted(key), [&](const std::string&) {
      auto task = std::make_unique<WatchTask>(core_, key, prefix, start_revision,
                                              std::move(on_events), std::move(on_error));
      EtcdCallStatus status = task->Start();
      if (status.ok()) *out = std::move(task);
      return status;
    });
  }

 private:
  // Runs `body`; an exception (memory, protobuf) becomes an error.
  template <typename Body>
  EtcdCallStatus Guard(const std::string& what, Body body) {
    try {
      return body(what);
    } catch (const std::exception& e) {
      return Failure(Code::kOther, what, e.what());
    }
  }

  const std::shared_ptr<Core> core_;
};

EtcdConnection* Open(const EtcdOptions& options, std::string* error) {
  if (options.endpoints.empty()) {
    *error = "etcd: no endpoint given";
    return nullptr;
  }
  const bool tls_files =
      !options.ca_file.empty() || !options.cert_file.empty() || !options.key_file.empty();
  grpc::SslCredentialsOptions ssl;
  if (!options.ca_file.empty() && !ReadFile(options.ca_file, &ssl.pem_root_certs)) {
    *error = "etcd: cannot read the CA file " + options.ca_file;
    return nullptr;
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    *error = "etcd: a client certificate needs both its certificate and its key file";
    return nullptr;
  }
  if (!options.cert_file.empty() && !ReadFile(options.cert_file, &ssl.pem_cert_chain)) {
    *error = "etcd: cannot read the certificate file " + options.cert_file;
    return nullptr;
  }
  if (!options.key_file.empty() && !ReadFile(options.key_file, &ssl.pem_private_key)) {
    *error = "etcd: cannot read the key file " + options.key_file;
    return nullptr;
  }

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive_time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepalive_timeout.count()));
  // Pings while a watch waits with no data: without these, gRPC stops
  // after two pings, or waits minutes between them.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS,
              static_cast<int>(options.keepalive_time.count()));
  // A member that comes back is found within a second, not after gRPC's
  // backoff of up to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(options.connect_limit.count()));
  // etcd answers a range with every key asked for: more than gRPC's 4 MiB.
  args.SetMaxReceiveMessageSize(64 << 20);

  std::vector<Endpoint> endpoints;
  for (const std::string& name : options.endpoints) {
    std::string target = name;
    bool tls = tls_files;
    if (target.starts_with("https://")) {
      tls = true;
      target.erase(0, 8);
    } else if (target.starts_with("http://")) {
      tls = false;
      target.erase(0, 7);
    }
    while (target.ends_with("/")) target.pop_back();
    if (target.empty()) {
      *error = "etcd: endpoint \"" + name + "\" names no host";
      return nullptr;
    }
    Endpoint e;
    e.name = name;
    e.channel = grpc::CreateCustomChannel(
        target, tls ? grpc::SslCredentials(ssl) : grpc::InsecureChannelCredentials(), args);
    e.kv = pb::KV::NewStub(e.channel);
    e.lease = pb::Lease::NewStub(e.channel);
    e.watch = pb::Watch::NewStub(e.channel);
    e.auth = pb::Auth::NewStub(e.channel);
    endpoints.push_back(std::move(e));
  }
  return new Connection(std::make_shared<Core>(options, std::move(endpoints)));
}

}  // namespace
}  // namespace cluster

extern "C" cluster::EtcdConnection* OnguardBridgeOpenEtcd(const cluster::EtcdOptions* options,
                                                          std::string* error) {
  try {
    return cluster::Open(*options, error);
  } catch (const std::exception& e) {  // no exception leaves the library
    *error = std::string("etcd: ") + e.what();
    return nullptr;
  }
}
