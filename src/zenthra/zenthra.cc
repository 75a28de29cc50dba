#include "zenthra/zenthra.h"

#include <fmt/format.h>

#include "base/ref_pool.h"
#include "zenthra/thrift_wire.h"

namespace zenthra {

namespace {

constexpr const char* kUnknownType = "Unknown zenthra connection type";
// Who a connect error names (thrift_wire.h).
constexpr const char* kElogPeer = "Zenthra's ELog";

enum class Transport { kThrift, kGRPC, kUnknown };

// "thrift" is tested before "grpc"; a URL of five characters or fewer is of
// no known type, whatever it begins with.
Transport TransportOf(const std::string& url) {
  if (url.size() < 6) return Transport::kUnknown;
  if (url.compare(0, 6, "thrift") == 0) return Transport::kThrift;
  if (url.compare(0, 4, "grpc") == 0) return Transport::kGRPC;
  return Transport::kUnknown;
}

// What follows the type and its one separator character.
std::string ThriftAddress(const std::string& url) {
  return url.size() > 7 ? url.substr(7) : std::string();
}
std::string GRPCTarget(const std::string& url) {
  return url.size() > 5 ? url.substr(5) : std::string();
}

// The process-wide pool. Releasing a client that is no longer live (this
// side closed it, or gRPC) only clears its entry. Never destroyed, so no
// client outlives the gRPC library at exit.
base::RefPool<ZenthraClient>& ClientPool() {
  static auto* pool =
      new base::RefPool<ZenthraClient>(base::RefPool<ZenthraClient>::DeadRelease::kClear);
  return *pool;
}

// Builds the Action "create" for one event after another. The parameter
// map is reused: its keys are the same for every event, so each event only
// rewrites the values in place (no map node is made or looked up again);
// only "eventtype" comes and goes with the event's level.
class ActionBuilder {
 public:
  ActionBuilder() {
    action_.name = "create";
    auto& p = action_.parameters;
    p["source"] = "5";
    p["property.acg_name"] = "Lenel";
    for (auto [slot, key] : Slots()) *slot = &p[key];
  }

  // `props` already holds "ack_status".
  const fw::Action& Build(const types::ZenthraEvent& event, const types::ParamMap& props) {
    auto prop = [&](const char* key) -> const std::string& {
      static const std::string kEmpty;
      auto it = props.find(key);
      return it == props.end() ? kEmpty : it->second;
    };
    *objid_ = event.Objid;
    *msg_ = event.Msg;
    *when_ = std::to_string(event.Timestamp);
    *from_ = std::to_string(event.Timestamp - 5);
    *to_ = std::to_string(event.Timestamp + 5);
    *externalid_ = event.ExternalID;
    *ack_status_ = prop("ack_status");
    *serial_number_ = prop("serial_number");
    *controller_id_ = prop("controller_id");
    *event_type_ = prop("event_type");
    *must_acknowledge_ = prop("must_acknowledge");
    if (event.EventType >= 0) {
      action_.parameters["eventtype"] = std::to_string(event.EventType);
    } else {
      action_.parameters.erase("eventtype");
    }
    return action_;
  }

 private:
  std::vector<std::pair<std::string**, const char*>> Slots() {
    return {{&objid_, "objid"},
            {&msg_, "msg"},
            {&when_, "when"},
            {&from_, "from"},
            {&to_, "to"},
            {&externalid_, "externalid"},
            {&ack_status_, "property.ack_status"},
            {&serial_number_, "property.serial_number"},
            {&controller_id_, "property.controller_id"},
            {&event_type_, "property.event_type"},
            {&must_acknowledge_, "property.must_acknowledge"}};
  }

  fw::Action action_;
  // Values inside action_.parameters; map nodes never move.
  std::string* objid_ = nullptr;
  std::string* msg_ = nullptr;
  std::string* when_ = nullptr;
  std::string* from_ = nullptr;
  std::string* to_ = nullptr;
  std::string* externalid_ = nullptr;
  std::string* ack_status_ = nullptr;
  std::string* serial_number_ = nullptr;
  std::string* controller_id_ = nullptr;
  std::string* event_type_ = nullptr;
  std::string* must_acknowledge_ = nullptr;
};

}  // namespace

ZenthraClient::ZenthraClient(std::string url, std::chrono::milliseconds reply_timeout)
    : zenthra_url_(std::move(url)), reply_timeout_(reply_timeout) {}

ZenthraClient::~ZenthraClient() = default;

bool ZenthraClient::IsSocketOpen() const { return socket_ != nullptr && socket_->isOpen(); }

void ZenthraClient::Destroy() {
  ClientPool().Release(zenthra_url_, this);
  if (gateway_ != nullptr) FinalDestroy();
}

void ZenthraClient::FinalDestroy() {
  is_destroyed_.store(true);
  if (socket_ != nullptr && socket_->isOpen()) socket_->close();
  if (gateway_ != nullptr) gateway_->CancelAll();
}

base::Status ZenthraClient::PublishEvents(const EventBatch& events, std::stop_token cancel) {
  switch (TransportOf(zenthra_url_)) {
    case Transport::kThrift: return PublishEventsThrift(events, false, std::move(cancel));
    case Transport::kGRPC: return PublishEventsGRPC(events, std::move(cancel));
    default: return base::Fail(kUnknownType);
  }
}

base::Status ZenthraClient::PublishEventsA(const EventBatch& events, std::stop_token cancel,
                                           bool more_follows) {
  switch (TransportOf(zenthra_url_)) {
    case Transport::kThrift:
      return PublishEventsThrift(events, true, std::move(cancel), more_follows);
    case Transport::kGRPC: return PublishEventsGRPC(events, std::move(cancel));
    default: return base::Fail(kUnknownType);
  }
}

bool ZenthraClient::TakeTurn(std::stop_token cancel) {
  base::MutexLock lock(&push_mu_);
  while (pushing_) {
    if (cancel.stop_requested()) return false;
    turn_free_.Wait(&push_mu_, cancel);
  }
  pushing_ = true;
  return true;
}

void ZenthraClient::GiveTurn() {
  {
    base::MutexLock lock(&push_mu_);
    pushing_ = false;
  }
  turn_free_.Signal();
}

// isDestroyed is not consulted here: a client that FinalDestroy closed fails
// at its first write with "Connection not open".
base::Status ZenthraClient::PublishEventsThrift(const EventBatch& events, bool oneway,
                                                std::stop_token cancel, bool more_follows) {
  if (thrift_client_ == nullptr) return base::Fail(kUnknownType);
  if (!TakeTurn(cancel)) return base::Fail(kPublishCancelledText);
  struct Turn {
    ZenthraClient* client;
    ~Turn() { client->GiveTurn(); }
  } turn{this};
  ActionBuilder builder;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Between two calls the connection is in step: giving up here leaves
    // it good for the other holders.
    if (cancel.stop_requested()) return base::Fail(kPublishCancelledText);
    const auto& event = events[i];
    // The event's own map gains "ack_status" "0" when it has none; whoever
    // shares the map (the alarm) sees it too. An empty value is kept.
    if (event->Properties == nullptr) {
      event->Properties = std::make_shared<types::ParamMap>();
    }
    event->Properties->try_emplace("ack_status", "0");
    const fw::Action& action = builder.Build(*event, *event->Properties);
    // One-way messages of a batch go back to back; the last one pushes
    // the run out, unless the caller's next batch follows at once.
    const bool more = i + 1 < events.size() || more_follows;
    base::Status sent =
        oneway ? thrift_client_->SubmitActionA(action, more)
               : thrift_client_->SubmitAction(action).map([](const fw::ActionResponse&) {});
    if (!sent) {
      // A message written in part, or a reply not read (or read in part),
      // would be taken for part of the next call: the connection failed on
      // the wire and is closed for every holder. The pool no longer hands it
      // out, and the next NewZenthraClient connects afresh.
      if (!thrift_client_->InStep()) socket_->close();
      return sent;
    }
  }
  return base::Ok();
}

base::Status ZenthraClient::PublishEventsGRPC(const EventBatch& events, std::stop_token cancel) {
  if (is_destroyed_.load()) return base::Fail("Zenthra API is destroyed");
  // Never shared: the holder that gives up ends the client itself
  // (Destroy cancels its call in flight), so only a cancel that came first
  // is looked at here.
  if (cancel.stop_requested()) return base::Fail(kPublishCancelledText);
  if (gateway_ == nullptr) return base::Fail(kUnknownType);
  // The same reply limit as a Thrift call.
  std::string error = gateway_->SendEvents(events, reply_timeout_);
  if (!error.empty()) return base::Fail(std::move(error));
  return base::Ok();
}

base::Result<std::shared_ptr<ZenthraClient>> NewZenthraClientThrift(const std::string& url,
                                                                    const Timings& timings) {
  auto socket = OpenThriftSocket(ThriftAddress(url), timings, kElogPeer);
  if (!socket) return base::Fail(socket.error());
  std::shared_ptr<ZenthraClient> client(new ZenthraClient(url, timings.thrift_reply_timeout));
  client->socket_ = *socket;
  client->thrift_client_ = NewELogClientFactory(std::make_shared<WireTransport>(*socket));
  return client;
}

base::Result<std::shared_ptr<ZenthraClient>> NewZenthraClientGRPC(const std::string& url,
                                                                  const Timings& timings) {
  auto gateway = OpenGrpcGateway(GRPCTarget(url));
  if (!gateway) return base::Fail(gateway.error());
  std::shared_ptr<ZenthraClient> client(new ZenthraClient(url, timings.thrift_reply_timeout));
  client->gateway_ = std::move(*gateway);
  return client;
}

base::Result<std::shared_ptr<ZenthraClient>> NewZenthraClient(const std::string& url,
                                                              const Timings& timings) {
  switch (TransportOf(url)) {
    case Transport::kThrift:
      return ClientPool().Get(url, /*shared=*/true,
                              [&] { return NewZenthraClientThrift(url, timings); });
    case Transport::kGRPC:
      // Never shared: every call makes a new client and replaces the entry.
      // The pool's hold on the old one goes; its channel goes once its last
      // holder lets go of it.
      return ClientPool().Get(url, /*shared=*/false,
                              [&] { return NewZenthraClientGRPC(url, timings); });
    default: return base::Fail(kUnknownType);
  }
}

base::Status ProbeZenthra(const std::string& url, const Timings& timings) {
  switch (TransportOf(url)) {
    case Transport::kThrift: {
      auto socket = OpenThriftSocket(ThriftAddress(url), timings, kElogPeer);
      if (!socket) return base::Fail(socket.error());
      (*socket)->close();
      return base::Ok();
    }
    case Transport::kGRPC: {
      auto gateway = OpenGrpcGateway(GRPCTarget(url));
      if (!gateway) return base::Fail(gateway.error());
      std::string error = (*gateway)->WaitConnected(timings.thrift_connect_timeout);
      if (!error.empty()) return base::Fail(std::move(error));
      return base::Ok();
    }
    default: return base::Fail(kUnknownType);
  }
}

void FreeClient(const std::string& url) { ClientPool().Release(url); }

std::optional<int> ZenthraPoolRefs(const std::string& url) { return ClientPool().Refs(url); }

}  // namespace zenthra
