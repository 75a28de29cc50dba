/*
 * Serves negotiate, start, connect and reconnect in the style of SignalR on an HTTPS server and
 * keeps the newest accepted WebSocket as the target of all pushes. What a client sends is recorded
 * and, if it is a JSON object, answered at once. One mutex guards the replies, the socket, the
 * counters and the recorded invocations, and a condition variable wakes WaitFor when sockets or
 * invocations change. The route handlers hold a bare `this`, so this object must stay alive as
 * long as the server may call them.
 */
#include "onguard/event_bridge_sim.h"

#include <algorithm>

namespace sim {

// Negotiate is routed at the fixed endpoint only; SetUrl moves the other routes and leaves this
// one in place.
EventBridgeSim::EventBridgeSim(HttpsServer& server) : server_(server), url_(kEndpoint) {
  server_.Route("GET", std::string(kEndpoint) + "/negotiate",
                [this](const HttpRequest& r) { return Negotiate(r); });
  RegisterRoutes(kEndpoint);
}

// Only lets go of the socket, under the lock that the callbacks also take. It does not close the
// socket or remove the routes.
EventBridgeSim::~EventBridgeSim() {
  std::lock_guard lock(mutex_);
  socket_.reset();
}

// A path seen before adds nothing, so SetUrl can return to an earlier one. Older paths stay
// routed. `registered_` is used outside the mutex, so calls must not overlap.
void EventBridgeSim::RegisterRoutes(const std::string& url) {
  if (std::find(registered_.begin(), registered_.end(), url) != registered_.end()) return;
  registered_.push_back(url);
  server_.Route("GET", url + "/start", [this](const HttpRequest& r) { return Start(r); });
  server_.RouteWebSocket(url + "/connect",
                         [this](const HttpRequest& r, std::shared_ptr<ServerWebSocket> s) {
                           return Upgrade(r, std::move(s), false);
                         });
  server_.RouteWebSocket(url + "/reconnect",
                         [this](const HttpRequest& r, std::shared_ptr<ServerWebSocket> s) {
                           return Upgrade(r, std::move(s), true);
                         });
}

void EventBridgeSim::SetUrl(const std::string& path) {
  // The routes come first: once url_ changes, a negotiating client may go to the new address at
  // once.
  RegisterRoutes(path);
  std::lock_guard lock(mutex_);
  url_ = path;
}

// A given reply answers every later negotiate request as it is, without the built-in cookie;
// nullopt brings the built-in answer back.
void EventBridgeSim::SetNegotiateReply(std::optional<HttpResponse> reply) {
  std::lock_guard lock(mutex_);
  negotiate_reply_ = std::move(reply);
}

void EventBridgeSim::SetStartReply(std::optional<HttpResponse> reply) {
  std::lock_guard lock(mutex_);
  start_reply_ = std::move(reply);
}

// Affects upgrades still to come; a socket already accepted stays open.
void EventBridgeSim::SetConnectRefusal(std::optional<HttpResponse> refusal) {
  std::lock_guard lock(mutex_);
  connect_refusal_ = std::move(refusal);
}

void EventBridgeSim::SetReconnectRefusal(std::optional<HttpResponse> refusal) {
  std::lock_guard lock(mutex_);
  reconnect_refusal_ = std::move(refusal);
}

void EventBridgeSim::SetInitMessage(std::string text) {
  std::lock_guard lock(mutex_);
  init_message_ = std::move(text);
}

void EventBridgeSim::SetInvocationError(std::string error) {
  std::lock_guard lock(mutex_);
  invocation_error_ = std::move(error);
}

void EventBridgeSim::SetConfirmBus(bool confirm) {
  std::lock_guard lock(mutex_);
  confirm_bus_ = confirm;
}

// The id is used as given and then counts up: 100 makes the next two subscriptions 100 and 101.
void EventBridgeSim::SetNextSubscriptionId(std::int64_t id) {
  std::lock_guard lock(mutex_);
  next_subscription_id_ = id;
}

void EventBridgeSim::SetGroupsToken(std::string token) {
  std::lock_guard lock(mutex_);
  groups_token_ = std::move(token);
}

HttpResponse EventBridgeSim::Negotiate(const HttpRequest&) {
  std::lock_guard lock(mutex_);
  if (negotiate_reply_) return *negotiate_reply_;
  nlohmann::ordered_json body = {
      {"Url", url_},
      {"ConnectionToken", kConnectionToken},
      {"ConnectionId", "sim-connection-1"},
      {"KeepAliveTimeout", 20.0},
      {"DisconnectTimeout", 30.0},
      {"ConnectionTimeout", 110.0},
      {"TryWebSockets", true},
      {"ProtocolVersion", kProtocolVersion},
      {"TransportConnectTimeout", 5.0},
      {"LongPollDelay", 0.0},
  };
  HttpResponse response;
  response.body = body.dump();
  // No Path: the cookie belongs to the negotiate address's directory.
  response.headers.emplace_back("Set-Cookie", "ogb-affinity=sim-node-7; HttpOnly");
  return response;
}

// Answers "started" whether or not a socket is connected.
HttpResponse EventBridgeSim::Start(const HttpRequest&) {
  std::lock_guard lock(mutex_);
  if (start_reply_) return *start_reply_;
  HttpResponse response;
  response.body = R"({"Response":"started"})";
  return response;
}

WebSocketDecision EventBridgeSim::Upgrade(const HttpRequest&,
                                          std::shared_ptr<ServerWebSocket> socket, bool reconnect) {
  WebSocketDecision decision;
  std::lock_guard lock(mutex_);
  // A refused upgrade is not counted and leaves the current socket in place, but it still wakes
  // waiters.
  const auto& refusal = reconnect ? reconnect_refusal_ : connect_refusal_;
  if (refusal) {
    decision.refuse = *refusal;
    changed_.notify_all();
    return decision;
  }
  (reconnect ? reconnects_ : connects_)++;
  // The callbacks hold the socket weakly, so they do not keep it alive by themselves.
  std::weak_ptr<ServerWebSocket> weak = socket;
  decision.callbacks.on_message = [this, weak](const std::string& text) { OnMessage(weak, text); };
  decision.callbacks.on_close = [this, weak] {
    std::lock_guard lock(mutex_);
    // A late close of an old socket must not clear its successor: if B has replaced A, A's close
    // finds B here and leaves it.
    if (socket_ && socket_ == weak.lock()) socket_.reset();
    changed_.notify_all();
  };
  socket_ = socket;
  // The init message goes out on a fresh connect only; a reconnect gets none, and neither does a
  // connect while the text is empty.
  if (!reconnect && !init_message_.empty()) socket->SendText(init_message_);
  changed_.notify_all();
  return decision;
}

// Records every text first, even one that is not JSON, and then answers objects only.
void EventBridgeSim::OnMessage(const std::weak_ptr<ServerWebSocket>& weak,
                               const std::string& text) {
  auto socket = weak.lock();
  HubInvocation inv;
  inv.text = text;
  // With exceptions switched off, bad text gives a discarded value that is not an object, so only
  // `text` is filled in.
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    if (parsed.contains("I")) inv.I = nlohmann::json::parse(parsed["I"].dump());
    if (parsed.contains("H") && parsed["H"].is_string()) inv.H = parsed["H"];
    if (parsed.contains("M") && parsed["M"].is_string()) inv.M = parsed["M"];
    if (parsed.contains("A")) inv.A = parsed["A"];
  }
  // Held to the end, so no push from another thread can slip between the reply and the bus
  // message.
  std::lock_guard lock(mutex_);
  invocations_.push_back(inv);
  changed_.notify_all();
  if (!socket || !parsed.is_object()) return;

  // The number 2 and the text "2" both become "2", and the reply carries the id as text.
  const std::string id = inv.I.is_string() ? inv.I.get<std::string>() : inv.I.dump();
  nlohmann::ordered_json reply = {{"I", id}};
  std::int64_t sub_id = 0;
  if (inv.A.is_array() && inv.A.size() > 1 && inv.A[1].is_object() && inv.A[1].contains("Id") &&
      inv.A[1]["Id"].is_number_integer()) {
    sub_id = inv.A[1]["Id"].get<std::int64_t>();
  }
  // Only the call with id "2" can be made to fail; it then gets "E" without "R", and no bus
  // message follows.
  if (id == "2" && !invocation_error_.empty()) {
    reply["E"] = invocation_error_;
    socket->SendText(reply.dump());
    return;
  }
  // A creation takes a fresh id in place of the one echoed from the second argument. Other calls
  // keep the echo, or 0 when there was none.
  if (id == "2" && inv.M == "CreateSubscription") sub_id = next_subscription_id_++;
  reply["R"] = {
      {"Id", sub_id}, {"Description", ""}, {"Filter", "business_event_class eq 'hardware_event'"}};
  socket->SendText(reply.dump());
  if (id == "2" && confirm_bus_) {
    nlohmann::ordered_json message = {{"C", NextMessageIdLocked()}};
    message["M"] = nlohmann::ordered_json::array({{{"H", "Outbound"},
                                                   {"M", "OnConnectionToMessageBusEstablished"},
                                                   {"A", nlohmann::json::array()}}});
    socket->SendText(message.dump());
  }
}

// The caller holds the mutex. The counter rises before use, so 4 yields "d-5,0|Q,1", and the
// number is spent even if no socket is there to send on.
std::string EventBridgeSim::NextMessageIdLocked() {
  return "d-" + std::to_string(++message_seq_) + ",0|Q,1";
}

// The caller holds the mutex. Without a socket the text is dropped, not queued for the next one.
void EventBridgeSim::SendLocked(std::string text) {
  if (socket_) socket_->SendText(std::move(text));
}

// Two events travel as one message with two entries in "A". The id is returned even when nothing
// could be sent.
std::string EventBridgeSim::PushEvents(const std::vector<nlohmann::json>& events) {
  std::lock_guard lock(mutex_);
  const std::string id = NextMessageIdLocked();
  nlohmann::ordered_json message = {{"C", id}};
  if (!groups_token_.empty()) message["G"] = groups_token_;
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  // Going through text converts plain json into ordered_json.
  for (const auto& e : events) args.push_back(nlohmann::ordered_json::parse(e.dump()));
  message["M"] = nlohmann::ordered_json::array(
      {{{"H", "Outbound"}, {"M", "OnBusinessEventReceived"}, {"A", args}}});
  SendLocked(message.dump());
  return id;
}

// `args` becomes "A" unchanged, so a list of arguments has to come as a JSON array.
void EventBridgeSim::PushHubMessage(const std::string& method, const nlohmann::json& args) {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json message = {{"C", NextMessageIdLocked()}};
  if (!groups_token_.empty()) message["G"] = groups_token_;
  message["M"] = nlohmann::ordered_json::array(
      {{{"H", "Outbound"}, {"M", method}, {"A", nlohmann::ordered_json::parse(args.dump())}}});
  SendLocked(message.dump());
}

// The text is neither parsed nor numbered, so malformed messages can be sent too.
void EventBridgeSim::PushRaw(std::string text) {
  std::lock_guard lock(mutex_);
  SendLocked(std::move(text));
}

void EventBridgeSim::SendKeepAlive() { PushRaw("{}"); }

// Leaves socket_ set; the on_close callback clears it, unless a newer socket has taken its place.
void EventBridgeSim::CloseSocket(std::uint16_t code, std::string reason) {
  std::lock_guard lock(mutex_);
  if (socket_) socket_->Close(code, std::move(reason));
}

void EventBridgeSim::DropSocket() {
  std::lock_guard lock(mutex_);
  if (socket_) socket_->Drop();
}

std::vector<HubInvocation> EventBridgeSim::Invocations() const {
  std::lock_guard lock(mutex_);
  return invocations_;
}

// WaitForInvocations counts from zero again after this.
void EventBridgeSim::ClearInvocations() {
  std::lock_guard lock(mutex_);
  invocations_.clear();
  changed_.notify_all();
}

int EventBridgeSim::Connects() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

int EventBridgeSim::Reconnects() const {
  std::lock_guard lock(mutex_);
  return reconnects_;
}

bool EventBridgeSim::SocketOpen() const {
  std::lock_guard lock(mutex_);
  return socket_ && socket_->IsOpen();
}

bool EventBridgeSim::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  // `pred` reads through the public getters, which lock for themselves; so
  // poll on every change, or at least every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

// Counts calls recorded before the wait began as well, and more than `count` also satisfies it.
bool EventBridgeSim::WaitForInvocations(const std::string& method, std::size_t count,
                                        std::chrono::milliseconds limit) {
  return WaitFor(
      [&] {
        const auto all = Invocations();
        return static_cast<std::size_t>(
                   std::count_if(all.begin(), all.end(),
                                 [&](const HubInvocation& i) { return i.M == method; })) >= count;
      },
      limit);
}

}  // namespace sim
