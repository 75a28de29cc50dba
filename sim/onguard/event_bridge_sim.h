// EventBridgeSim: the OpenAccess event bridge of the simulated OnGuard, a
// classic SignalR endpoint on an HttpsServer: negotiate, connect (secure
// WebSocket), start and reconnect, and the hub "outbound" answering
// "CreateSubscription" and "ModifySubscription".
//
// By default it behaves like a healthy OnGuard: negotiate sets a cookie and
// names the endpoint as "Url"; connect sends the init message ("S" 1);
// invocation 2 gets a reply with the subscription id followed by
// "OnConnectionToMessageBusEstablished"; every other invocation gets a
// reply. Tests push events, keep-alives or any text, close the socket with a
// chosen code or drop it, and change each answer. Every invocation received
// is recorded.
//
// Register it on the server before the server starts; stop the server before
// destroying it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "onguard/https_server.h"

namespace sim {

// One invocation as the hub received it.
struct HubInvocation {
  std::string text;  // the WebSocket message as sent
  nlohmann::json I;  // as sent (the bridge sends an integer)
  std::string H, M;
  nlohmann::ordered_json A;  // arguments, member order kept
};

class EventBridgeSim {
 public:
  static constexpr const char* kEndpoint = "/api/access/onguard/openaccess/eventbridge";

  explicit EventBridgeSim(HttpsServer& server);
  ~EventBridgeSim();
  EventBridgeSim(const EventBridgeSim&) = delete;
  EventBridgeSim& operator=(const EventBridgeSim&) = delete;

  // ---- Answers (each may be changed at any time) ------------------------
  // The "Url" of the negotiate reply (the path of connect, start and
  // reconnect); the endpoint by default. Routes for it are registered here,
  // so call it before the server starts.
  void SetUrl(const std::string& path);
  // Replace the negotiate / start answer; nullopt restores the normal one.
  void SetNegotiateReply(std::optional<HttpResponse> reply);
  void SetStartReply(std::optional<HttpResponse> reply);
  // Refuse connect / reconnect upgrades with this answer (drop=true: close
  // without an answer).
  void SetConnectRefusal(std::optional<HttpResponse> refusal);
  void SetReconnectRefusal(std::optional<HttpResponse> refusal);
  // The first message after connect; empty: none is sent.
  void SetInitMessage(std::string text);
  // "E" text for invocation 2 instead of a result.
  void SetInvocationError(std::string error);
  // Whether the bus connection is confirmed after invocation 2.
  void SetConfirmBus(bool confirm);
  // The subscription id that "CreateSubscription" gives.
  void SetNextSubscriptionId(std::int64_t id);
  // The groups token sent as "G" with every pushed message (empty: none).
  void SetGroupsToken(std::string token);

  // ---- Pushing to the connected client ----------------------------------
  // One hub message "OnBusinessEventReceived" with these arguments. Returns
  // the message id ("C") it carried.
  std::string PushEvents(const std::vector<nlohmann::json>& events);
  void PushHubMessage(const std::string& method, const nlohmann::json& args);
  void PushRaw(std::string text);
  void SendKeepAlive();
  // Close frame with this code / TCP connection closed without one.
  void CloseSocket(std::uint16_t code, std::string reason = "");
  void DropSocket();

  // ---- Observing ------------------------------------------------------------
  std::vector<HubInvocation> Invocations() const;
  // Forgets the recorded invocations (a long-running sim program would
  // otherwise keep every refresh).
  void ClearInvocations();
  int Connects() const;    // accepted /connect upgrades
  int Reconnects() const;  // accepted /reconnect upgrades
  bool SocketOpen() const;
  // Waits until `pred` holds over the recorded state (checked on every
  // change); false after `limit`.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for `count` invocations of `method` in all.
  bool WaitForInvocations(const std::string& method, std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

  static constexpr const char* kConnectionToken = "tok+en/1=";
  static constexpr const char* kProtocolVersion = "1.5";

 private:
  void RegisterRoutes(const std::string& url);
  HttpResponse Negotiate(const HttpRequest& request);
  HttpResponse Start(const HttpRequest& request);
  WebSocketDecision Upgrade(const HttpRequest& request, std::shared_ptr<ServerWebSocket> socket,
                            bool reconnect);
  void OnMessage(const std::weak_ptr<ServerWebSocket>& socket, const std::string& text);
  std::string NextMessageIdLocked();
  void SendLocked(std::string text);

  HttpsServer& server_;
  std::vector<std::string> registered_;  // URL paths with routes

  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable changed_;
  std::string url_;
  std::optional<HttpResponse> negotiate_reply_, start_reply_;
  std::optional<HttpResponse> connect_refusal_, reconnect_refusal_;
  std::string init_message_ = R"({"C":"s-0,0","S":1,"M":[]})";
  std::string invocation_error_;
  bool confirm_bus_ = true;
  std::int64_t next_subscription_id_ = 1001;
  std::string groups_token_;
  std::shared_ptr<ServerWebSocket> socket_;
  std::vector<HubInvocation> invocations_;
  int connects_ = 0, reconnects_ = 0;
  std::uint64_t message_seq_ = 0;
};

}  // namespace sim
