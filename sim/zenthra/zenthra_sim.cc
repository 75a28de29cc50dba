/*
 * Runs three in-process servers, two over Thrift and one over gRPC, that a client can be driven
 * against through normal and failing calls. For an incoming call a handler takes its number, picks
 * a scripted fault and notes the request under its mutex, and only then waits out the delay and
 * answers. The public classes are thin: their setters and getters lock that same mutex and touch
 * the handler's fields directly. The helper's default answers come from the external ids stored on
 * the ELog side, which ties those two together. ZenthraSim owns all three, starts them in order
 * and undoes a partial start.
 */
#include "zenthra/zenthra_sim.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <thrift/TApplicationException.h>

#include "ELog.h"
#include "QORVLenelHelper.h"
#include "lenel-gateway.grpc.pb.h"
#include "zenthra/thrift_service.h"

namespace sim {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TMessageType;

namespace {

// The predicate runs with the mutex held, so it may read guarded fields directly. If it already
// holds there is no wait, and on time-out its last value is returned, so a condition met at the
// last moment still counts.
template <typename Pred>
bool WaitUntil(std::mutex& mutex, std::condition_variable& cv, std::chrono::milliseconds timeout,
               Pred pred) {
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, timeout, pred);
}

// Echoes the caller's name and seqid, which a Thrift client uses to match an answer to its call.
// The message type is T_EXCEPTION, unlike a declared exception, which travels inside a normal
// T_REPLY result.
void WriteApplicationException(SimProtocol& out, FdTransport& transport, const std::string& name,
                               int32_t seqid, int32_t type, const std::string& message) {
  TApplicationException ex(static_cast<TApplicationException::TApplicationExceptionType>(type),
                           message);
  out.writeMessageBegin(name, T_EXCEPTION, seqid);
  ex.write(&out);
  out.writeMessageEnd();
  transport.flush();
}

// Reads and drops the arguments of a method we do not serve, and says so.
bool AnswerUnknownMethod(SimProtocol& in, SimProtocol& out, FdTransport& transport,
                         const std::string& name, int32_t seqid) {
  // The unread arguments must be consumed, or the next read on this connection would start in the
  // middle of this message. The connection then stays usable, hence the true result.
  in.skip(T_STRUCT);
  in.readMessageEnd();
  WriteApplicationException(out, transport, name, seqid, TApplicationException::UNKNOWN_METHOD,
                            "Invalid method name: '" + name + "'");
  return true;
}

}  // namespace

// ---------------------------------------------------------------- ELog

class ElogSim::Handler final : public MessageHandler {
 public:
  // Returns false to have the connection closed and true to go on with the next message. The
  // arguments are read in full before any fault is considered, so a failing call is still counted
  // and its action is known.
  bool OnMessage(std::stop_token stop, int connection, SimProtocol& in, SimProtocol& out,
                 FdTransport& transport, const std::string& name, TMessageType /*type*/,
                 int32_t seqid) override {
    const bool oneway = name == "submitActionA";
    if (name != "submitAction" && !oneway) {
      return AnswerUnknownMethod(in, out, transport, name, seqid);
    }
    ElogCall call;
    call.method = name;
    call.seqid = seqid;
    call.connection = connection;
    if (oneway) {
      // The two methods have separate generated argument types, though both carry an action, so
      // each needs its own read.
      elog::ELog_submitActionA_args args;
      args.read(&in);
      call.action = std::move(args.action);
    } else {
      elog::ELog_submitAction_args args;
      args.read(&in);
      call.action = std::move(args.action);
    }
    in.readMessageEnd();

    std::optional<ThriftFault> fault;
    // These are copies taken under the lock, so that the delay can run without holding it and a
    // setter called meanwhile does not alter a call already in progress.
    std::chrono::milliseconds delay;
    bool reply_to_oneway;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Incrementing first makes the numbers start at 1, as FailCall expects: the first call after
      // construction or Clear looks up faults_[1].
      const int number = static_cast<int>(++count_);
      if (auto it = faults_.find(number); it != faults_.end()) {
        fault = it->second;
      }
      // A refused action is not stored: its external id is not kept.
      const bool refused = !fault && refuse_all_.has_value();
      // A fault named by FailCall wins over RefuseAll. With RefuseAll on and FailCall(3, ...) set,
      // calls 1 and 2 are refused and call 3 gets its own fault. The default ThriftFault kind is
      // already the platform exception.
      if (refused) {
        fault = ThriftFault{};
        fault->message = *refuse_all_;
      }
      delay = delay_;
      reply_to_oneway = reply_to_oneway_;
      // Must come before the storing below: a lost call has used up its number but leaves neither
      // an external id nor a recorded action.
      if (fault && fault->kind == ThriftFault::Kind::kLose) return false;
      // Ids are kept for the other scripted faults too. After kCloseConnection, for instance, the
      // client sees a failure while the helper reports the id as present.
      auto ext = call.action.parameters.find("externalid");
      if (ext != call.action.parameters.end() && !refused) {
        // The vector keeps arrival order and duplicates, while the set makes HasExternalId a quick
        // lookup. Both must be changed together.
        external_ids_.push_back(ext->second);
        external_id_set_.insert(ext->second);
      }
      // Moving the call has to be the last use of it, since ext points into its parameters. A
      // refused call is recorded here as well; only its external id is withheld.
      if (record_actions_) calls_.push_back(std::move(call));
    }
    cv_.notify_all();

    // Sleeping outside the lock keeps the setters, getters and WaitForCalls responsive during a
    // long delay. The call is already visible to them at this point.
    SleepFor(stop, delay);
    if (fault && fault->kind == ThriftFault::Kind::kCloseConnection) {
      return false;
    }
    // One-way callers expect no answer, so the remaining fault kinds have no visible effect on
    // them unless replying was switched on.
    if (oneway && !reply_to_oneway) return true;
    // A reply carries the name of the call it answers, so an answer to a
    // one-way call confuses the client's next call.
    const std::string& reply_name = name;
    if (fault && fault->kind == ThriftFault::Kind::kApplicationException) {
      WriteApplicationException(out, transport, reply_name, seqid, fault->app_type, fault->message);
      return true;
    }
    // For kNoResult neither branch below sets a flag, so the reply goes out as a valid but empty
    // result struct.
    elog::ELog_submitAction_result result;
    if (fault && fault->kind == ThriftFault::Kind::kPlatformException) {
      result.ex.what_ = fault->message;
      result.ex.errorId = fault->error_id;
      result.__isset.ex = true;
    } else if (!fault) {
      result.__isset.success = true;
    }
    out.writeMessageBegin(reply_name, T_REPLY, seqid);
    result.write(&out);
    out.writeMessageEnd();
    transport.flush();
    return true;
  }

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable cv_;
  std::size_t count_ = 0;
  // Keyed by call number and not erased on use. An entry fires once because count_ passes each
  // number once, until Clear restarts the count and empties the map.
  std::map<int, ThriftFault> faults_;
  std::optional<std::string> refuse_all_;
  std::chrono::milliseconds delay_{0};
  bool reply_to_oneway_ = false;
  bool record_actions_ = true;
  std::vector<ElogCall> calls_;
  std::vector<std::string> external_ids_;
  std::unordered_set<std::string> external_id_set_;
};

// The service gets a raw pointer to the handler, so the handler must be built first and outlive
// it. The declaration order of the two members in the header provides for that.
ElogSim::ElogSim()
    : handler_(std::make_unique<Handler>()),
      service_(std::make_unique<ThriftService>(handler_.get())) {}

// Stopping first ends the serving while the handler still exists.
ElogSim::~ElogSim() { service_->Stop(); }

// A second fault for the same n replaces the first. A number that has already passed has no
// effect, so set faults before the call arrives.
void ElogSim::FailCall(int n, ThriftFault fault) {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->faults_[n] = std::move(fault);
}

void ElogSim::RefuseAll(std::optional<std::string> message) {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->refuse_all_ = std::move(message);
}

void ElogSim::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->delay_ = delay;
}

void ElogSim::SetReplyToOneway(bool on) {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->reply_to_oneway_ = on;
}

void ElogSim::SetRecordActions(bool on) {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->record_actions_ = on;
}

std::vector<ElogCall> ElogSim::Calls() const {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  return handler_->calls_;
}

// The swap happens under one lock, so a call arriving at the same time lands either in this batch
// or in the next, not in both or neither.
std::vector<ElogCall> ElogSim::TakeCalls() {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  return std::exchange(handler_->calls_, {});
}

std::size_t ElogSim::CallCount() const {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  return handler_->count_;
}

bool ElogSim::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(handler_->mutex_, handler_->cv_, timeout, [&] { return handler_->count_ >= n; });
}

std::vector<std::string> ElogSim::ExternalIds() const {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  return handler_->external_ids_;
}

bool ElogSim::HasExternalId(const std::string& id) const {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  return handler_->external_id_set_.count(id) > 0;
}

int ElogSim::ConnectionCount() const { return service_->ConnectionCount(); }

bool ElogSim::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  return service_->WaitForConnections(n, timeout);
}

// Numbering starts again at 1 and pending faults are dropped, so script new faults after this
// call, not before. The SetRecordActions choice and the connection count are left as they were.
void ElogSim::Clear() {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->count_ = 0;
  handler_->faults_.clear();
  handler_->refuse_all_.reset();
  handler_->delay_ = std::chrono::milliseconds(0);
  handler_->reply_to_oneway_ = false;
  handler_->calls_.clear();
  handler_->external_ids_.clear();
  handler_->external_id_set_.clear();
}

// -------------------------------------------------------------- helper

class HelperSim::Handler final : public MessageHandler {
 public:
  explicit Handler(const ElogSim* elog) : elog_(elog) {}

  bool OnMessage(std::stop_token stop, int connection, SimProtocol& in, SimProtocol& out,
                 FdTransport& transport, const std::string& name, TMessageType /*type*/,
                 int32_t seqid) override {
    if (name != "getPresentExternalIDs") {
      return AnswerUnknownMethod(in, out, transport, name, seqid);
    }
    qorv_lenel_helper::QORVLenelHelper_getPresentExternalIDs_args args;
    args.read(&in);
    in.readMessageEnd();

    std::optional<ThriftFault> fault;
    std::chrono::milliseconds delay;
    std::optional<std::vector<std::string>> fixed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The number is derived from the record itself, so each served call must be pushed to calls_
      // below. Skipping one would shift the numbers that FailCall refers to.
      const int number = static_cast<int>(calls_.size()) + 1;
      if (auto it = faults_.find(number); it != faults_.end()) {
        fault = it->second;
      }
      delay = delay_;
      fixed = fixed_;
      calls_.push_back(HelperCall{seqid, args.fromMS, args.idsList.ids, connection});
    }
    cv_.notify_all();

    SleepFor(stop, delay);
    if (fault && fault->kind == ThriftFault::Kind::kCloseConnection) {
      return false;
    }
    if (fault && fault->kind == ThriftFault::Kind::kApplicationException) {
      WriteApplicationException(out, transport, name, seqid, fault->app_type, fault->message);
      return true;
    }
    qorv_lenel_helper::QORVLenelHelper_getPresentExternalIDs_result result;
    if (fault && fault->kind == ThriftFault::Kind::kPlatformException) {
      result.e.message = fault->message;
      result.__isset.e = true;
    } else if (!fault) {
      if (fixed) {
        result.success.ids = *fixed;
      } else {
        // The lookup comes after the delay, so ids that ELog receives during it are included. The
        // helper's own mutex is not held here, so it is never nested with the ELog one taken by
        // HasExternalId. Order and duplicates of the question are kept; without an ELog the answer
        // is an empty list.
        for (const auto& id : args.idsList.ids) {
          if (elog_ != nullptr && elog_->HasExternalId(id)) {
            result.success.ids.push_back(id);
          }
        }
      }
      result.__isset.success = true;
    }
    out.writeMessageBegin(name, T_REPLY, seqid);
    result.write(&out);
    out.writeMessageEnd();
    transport.flush();
    return true;
  }

  // Not owned and possibly null; when set, it must outlive this handler. It sits outside the mutex
  // because it is not changed after construction.
  const ElogSim* elog_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable cv_;
  std::map<int, ThriftFault> faults_;
  std::chrono::milliseconds delay_{0};
  std::optional<std::vector<std::string>> fixed_;
  std::vector<HelperCall> calls_;
};

HelperSim::HelperSim(const ElogSim* elog)
    : handler_(std::make_unique<Handler>(elog)),
      service_(std::make_unique<ThriftService>(handler_.get())) {}

HelperSim::~HelperSim() { service_->Stop(); }

void HelperSim::FailCall(int n, ThriftFault fault) {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->faults_[n] = std::move(fault);
}

void HelperSim::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->delay_ = delay;
}

void HelperSim::SetFixedAnswer(std::optional<std::vector<std::string>> ids) {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->fixed_ = std::move(ids);
}

std::vector<HelperCall> HelperSim::Calls() const {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  return handler_->calls_;
}

bool HelperSim::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(handler_->mutex_, handler_->cv_, timeout,
                   [&] { return handler_->calls_.size() >= n; });
}

int HelperSim::ConnectionCount() const { return service_->ConnectionCount(); }

bool HelperSim::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  return service_->WaitForConnections(n, timeout);
}

void HelperSim::Clear() {
  std::lock_guard<std::mutex> lock(handler_->mutex_);
  handler_->faults_.clear();
  handler_->delay_ = std::chrono::milliseconds(0);
  handler_->fixed_.reset();
  handler_->calls_.clear();
}

// ------------------------------------------------------------- gateway

class GatewaySim::Service final : public lenelGateway::LenelGateway::Service {
 public:
  // The outcome is fixed on arrival, whereas never_answer_ is read live, so switching that off
  // releases a held call with the status chosen for it earlier.
  grpc::Status SendEvents(grpc::ServerContext* context, const lenelGateway::EventBlock* request,
                          google::protobuf::Empty* /*reply*/) override {
    std::optional<std::pair<int, std::string>> failure;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int number = static_cast<int>(++calls_);
      events_ += static_cast<std::size_t>(request->events_size());
      // A numbered fault takes precedence over fail_all_. As code 0 is OK in gRPC, FailCall(2, 0,
      // "") lets call 2 succeed while FailAll is in force.
      if (auto it = faults_.find(number); it != faults_.end()) {
        failure = it->second;
      } else if (fail_all_.first != 0) {
        failure = fail_all_;
      }
      delay = delay_;
      if (record_) {
        blocks_.push_back(*request);
        raw_.push_back(request->SerializeAsString());
      }
    }
    cv_.notify_all();
    if (delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait releases the mutex, so other calls proceed meanwhile. Stop sets stopping_ and
      // notifies, which cuts the delay short.
      cv_.wait_for(lock, delay, [&] { return stopping_ || context->IsCancelled(); });
    }
    {
      // A cancel wakes nobody here, so look at it every few milliseconds.
      std::unique_lock<std::mutex> lock(mutex_);
      while (never_answer_ && !stopping_ && !context->IsCancelled()) {
        cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    if (failure) {
      return grpc::Status(static_cast<grpc::StatusCode>(failure->first), failure->second);
    }
    return grpc::Status::OK;
  }

  // With listens false no server is created: a given port is returned as it is, and port 0 is
  // replaced by one from UnusedPort.
  base::Result<uint16_t> Start(const std::string& host, uint16_t port, bool listens) {
    if (!listens) {
      return port != 0 ? base::Result<uint16_t>(port) : UnusedPort(host);
    }
    // gRPC writes the bound port here during BuildAndStart, which is how port 0 becomes a real
    // number. It stays 0 when binding fails, so it is tested along with the server pointer.
    int selected = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(fmt::format("{}:{}", host, port), grpc::InsecureServerCredentials(),
                             &selected);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || selected == 0) {
      server_.reset();
      return base::Fail(fmt::format("sim: gateway cannot listen on {}:{}", host, port));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    return static_cast<uint16_t>(selected);
  }

  // Handlers held in a delay or in never_answer_ must see stopping_ before the shutdown, so that
  // they can return by themselves. Calls still open after the 200 ms deadline are cancelled, and
  // Wait returns once the server is down. The null check makes repeated stops harmless.
  void Stop() {
    if (server_ == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
  }

  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::size_t calls_ = 0;
  std::size_t events_ = 0;
  std::map<int, std::pair<int, std::string>> faults_;
  std::pair<int, std::string> fail_all_{0, ""};
  std::chrono::milliseconds delay_{0};
  bool never_answer_ = false;
  bool record_ = true;
  std::vector<lenelGateway::EventBlock> blocks_;
  std::vector<std::string> raw_;
};

GatewaySim::GatewaySim() : service_(std::make_unique<Service>()) {}

GatewaySim::~GatewaySim() { service_->Stop(); }

void GatewaySim::FailCall(int n, int grpc_code, std::string message) {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  service_->faults_[n] = {grpc_code, std::move(message)};
}

void GatewaySim::FailAll(int grpc_code, std::string message) {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  service_->fail_all_ = {grpc_code, std::move(message)};
}

void GatewaySim::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  service_->delay_ = delay;
}

void GatewaySim::SetNeverAnswer(bool on) {
  {
    std::lock_guard<std::mutex> lock(service_->mutex_);
    service_->never_answer_ = on;
  }
  // Wakes held calls so that they look at the flag again at once instead of at their next 5 ms
  // poll.
  service_->cv_.notify_all();
}

void GatewaySim::SetRecordBlocks(bool on) {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  service_->record_ = on;
}

std::vector<lenelGateway::EventBlock> GatewaySim::Blocks() const {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  return service_->blocks_;
}

std::vector<std::string> GatewaySim::RawBlocks() const {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  return service_->raw_;
}

std::size_t GatewaySim::CallCount() const {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  return service_->calls_;
}

std::size_t GatewaySim::EventCount() const {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  return service_->events_;
}

bool GatewaySim::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(service_->mutex_, service_->cv_, timeout, [&] { return service_->calls_ >= n; });
}

// Call numbers restart at 1. The recording switch stays as set, and a call held by never_answer_
// is let go at its next poll.
void GatewaySim::Clear() {
  std::lock_guard<std::mutex> lock(service_->mutex_);
  service_->calls_ = 0;
  service_->events_ = 0;
  service_->faults_.clear();
  service_->fail_all_ = {0, ""};
  service_->delay_ = std::chrono::milliseconds(0);
  service_->never_answer_ = false;
  service_->blocks_.clear();
  service_->raw_.clear();
}

// ----------------------------------------------------------- together

ZenthraSim::ZenthraSim() : ZenthraSim(Options{}) {}

// Passing the address of elog_ relies on it being declared before helper_: it is constructed first
// and destroyed last.
ZenthraSim::ZenthraSim(Options options) : options_(std::move(options)), helper_(&elog_) {}

ZenthraSim::~ZenthraSim() { Stop(); }

// A failure stops whatever was started before it, so the caller gets all three services or an
// error. ports_ is written only at the end, and the URL methods depend on it, so call them after a
// successful start.
base::Result<ZenthraSim::Ports> ZenthraSim::Start() {
  auto elog = elog_.service_->Start(options_.host, options_.elog_port, options_.elog_listens);
  if (!elog) return base::Fail(elog.error());
  auto helper =
      helper_.service_->Start(options_.host, options_.helper_port, options_.helper_listens);
  if (!helper) {
    Stop();
    return base::Fail(helper.error());
  }
  auto gateway =
      gateway_.service_->Start(options_.host, options_.gateway_port, options_.gateway_listens);
  if (!gateway) {
    Stop();
    return base::Fail(gateway.error());
  }
  ports_ = Ports{*elog, *helper, *gateway};
  return ports_;
}

void ZenthraSim::Stop() {
  elog_.service_->Stop();
  helper_.service_->Stop();
  gateway_.service_->Stop();
}

base::Status ZenthraSim::RestartHelper() {
  helper_.service_->Stop();
  // Reusing the port from Start keeps the address known to clients valid. The handler object
  // survives the restart, so recorded calls, faults and call numbers carry on.
  auto port = helper_.service_->Start(options_.host, ports_.helper, options_.helper_listens);
  if (!port) return base::Fail(port.error());
  return base::Ok();
}

std::string ZenthraSim::ElogUrl() const {
  return fmt::format("thrift:{}:{}", options_.host, ports_.elog);
}

std::string ZenthraSim::HelperAddress() const {
  return fmt::format("{}:{}", options_.host, ports_.helper);
}

std::string ZenthraSim::GatewayUrl() const {
  return fmt::format("grpc:{}:{}", options_.host, ports_.gateway);
}

}  // namespace sim
