// Live event subscription over the event bridge: the subscription calls to
// the hub "outbound", the message and error handlers, the 1-s dispatcher
// that turns accepted events into alarm blocks, and the 1-s refresher.
#include <iostream>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oaapi/api.h"
#include "oaapi/eventbridge/connection.h"
#include "oaapi/eventbridge/message.h"
#include "oaapi/request.h"
#include "oaapi/timeouter.h"

namespace oaapi {
namespace {

constexpr const char* kHub = "outbound";
constexpr const char* kHardwareFilter = "business_event_class eq 'hardware_event'";
constexpr std::size_t kResultRoom = 1000;
constexpr std::size_t kPendingRoom = 10000;

types::LnlAlarmBlock ErrorBlock(base::Error error) {
  types::LnlAlarmBlock block;
  block.Err = std::move(error);
  return block;
}

// The reply to invocation 2 read as a CreateSubResponse: its "Id". A reply
// without a result reads as empty text, which the JSON reader refuses.
base::Result<std::int64_t> ReadCreateSubResponse(const std::string& text) {
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  if (reply.is_null()) return 0;
  if (!reply.is_object()) {
    return base::Fail(fmt::format("cannot read CreateSubResponse from {}", text));
  }
  // Keys match the field exactly, or else without regard to case.
  const nlohmann::json* id = nullptr;
  if (auto it = reply.find("Id"); it != reply.end()) {
    id = &*it;
  } else {
    for (auto it2 = reply.begin(); it2 != reply.end(); ++it2) {
      std::string key = it2.key();
      if (key.size() == 2 && (key[0] == 'i' || key[0] == 'I') && (key[1] == 'd' || key[1] == 'D')) {
        id = &*it2;
      }
    }
  }
  if (id == nullptr || id->is_null()) return 0;
  if (!id->is_number_integer()) {
    return base::Fail(fmt::format("cannot read CreateSubResponse Id from {}", id->dump()));
  }
  return id->get<std::int64_t>();
}

}  // namespace

// One listening: what the handlers, the dispatcher and the refresher of one
// ListenEvents share. Handlers hold it, so a late task of a stopped listening
// never touches the queue of a newer one.
struct OAApi::ListenSession {
  std::shared_ptr<AlarmQueue> queue = std::make_shared<AlarmQueue>(kResultRoom);
  IdSet objMap, evtTypeMap;
  bool durable = false;
  std::stop_source stop;  // StopListenEvents: nothing more is delivered
  std::atomic<bool> refresh_ended{false};

  std::mutex res_mutex;  // guards isResOpened; held through each delivery
  bool isResOpened = true;

  void sendToRes(types::LnlAlarmBlock block) {
    std::lock_guard lock(res_mutex);
    if (!isResOpened || stop.stop_requested()) return;
    queue->Send(std::move(block), stop.get_token());
  }

  void sendToResAndClose(types::LnlAlarmBlock block) {
    std::lock_guard lock(res_mutex);
    if (!isResOpened || stop.stop_requested()) return;
    queue->Send(std::move(block), stop.get_token());
    isResOpened = false;
    queue->Close();
  }
};

base::Result<std::pair<std::shared_ptr<AlarmQueue>, std::int64_t>>
OAApi::ListenEvents(const std::vector<types::LnlObj>& devices,
                    const std::vector<types::LnlEventType>& event_types,
                    bool durable) {
  return listenEvents(devices, event_types, durable);
}

base::Result<std::shared_ptr<AlarmQueue>> OAApi::TestEvents(
    const std::vector<types::LnlObj>& devices,
    const std::vector<types::LnlEventType>& event_types) {
  auto listening = listenEvents(devices, event_types, false);
  if (!listening) return tl::unexpected(listening.error());
  return listening->first;
}

base::Result<std::pair<std::shared_ptr<AlarmQueue>, std::int64_t>>
OAApi::listenEvents(const std::vector<types::LnlObj>& devices,
                    const std::vector<types::LnlEventType>& event_types,
                    bool durable) {
  if (IsDestroyed()) return base::Fail(kDestroyedText);
  bool listening = false;
  {
    std::lock_guard lock(listen_mutex_);
    listening = signalClient != nullptr;
  }
  // A client listens once at a time: a second start replaces the first.
  if (listening) StopListenEvents();

  auto session = std::make_shared<ListenSession>();
  session->durable = durable;
  for (const types::LnlObj& d : devices) session->objMap.insert(d.Id);
  for (const types::LnlEventType& t : event_types) session->evtTypeMap.insert(t.Id);
  auto connection = std::make_shared<eventbridge::Connection>(
      eventbridge::Settings::ForHost(host, insecure, timings_));
  {
    std::lock_guard lock(internalEventChanMtx);
    internalEventChan = {};
    internalEventChan.reserve(kPendingRoom);
  }
  {
    std::lock_guard lock(listen_mutex_);
    listen_ = session;
    signalClient = connection;
    if (internalEventChanTick) {
      internalEventChanTick->Stop();
      retired_.push_back(std::move(internalEventChanTick));
    }
    internalEventChanTick = std::make_shared<base::Ticker>(
        timings_.dispatch_period, [this, session] { dispatch(session); });
  }

  auto run = connection->Run(
      [this, session](eventbridge::Message&& m) { onBridgeMessage(session, std::move(m)); },
      [this, session](const base::Error& e) { onBridgeError(session, e); });
  if (!run) {
    session->sendToResAndClose(ErrorBlock(run.error()));
    return tl::unexpected(run.error());
  }

  // Invocation 2: modify the durable subscription OnGuard still has, or
  // create a new one.
  bool modify = false;
  if (durable) {
    auto valid = IsSubscriptionValid();
    modify = valid && *valid;
  }
  auto sent = modify ? sendSubscriptionCall(*connection, 2, "ModifySubscription", subId.load(), true)
                     : sendSubscriptionCall(*connection, 2, "CreateSubscription", 0, durable);
  if (!sent) {
    session->sendToResAndClose(ErrorBlock(sent.error()));
    return tl::unexpected(sent.error());
  }

  // The first block confirms the bus connection (or reports the failure).
  // A hub that never confirms must not hold the caller for ever.
  auto first = session->queue->Receive(
      session->stop.get_token(), AlarmQueue::Clock::now() + timings_.first_block_bound);
  if (!first) {
    if (session->stop.stop_requested()) return base::Fail("event listening was stopped");
    const base::Error error(fmt::format(
        "event bridge did not confirm the subscription within {} s",
        std::chrono::duration_cast<std::chrono::seconds>(timings_.first_block_bound).count()));
    session->sendToResAndClose(ErrorBlock(error));
    return tl::unexpected(error);
  }
  if (first->Err) return tl::unexpected(*first->Err);

  {
    std::lock_guard lock(listen_mutex_);
    if (!session->stop.stop_requested()) {
      ticker = std::make_shared<base::Ticker>(timings_.refresh_period,
                                              [this, session] { refresh(session); });
    }
  }
  {
    std::lock_guard lock(statMutex);
    stat.GotEvents = 0;
    stat.StartTime = std::chrono::system_clock::now();
  }
  return std::make_pair(session->queue, subId.load());
}

base::Status OAApi::sendSubscriptionCall(eventbridge::Connection& connection,
                                         std::int64_t invocation, const std::string& method,
                                         std::int64_t id, bool durable) {
  // CreateSubMessageSecToken and CreateSubMessageSub, members in field order.
  std::string token = "{\"SessionToken\":";
  eventbridge::AppendJsonString(token, SessionID);
  token += ",\"ApplicationId\":";
  eventbridge::AppendJsonString(token, AppID());
  token += "}";
  std::string sub = fmt::format("{{\"Id\":{},\"Description\":\"\",\"Filter\":", id);
  eventbridge::AppendJsonString(sub, kHardwareFilter);
  sub += durable ? ",\"Is_durable\":true}" : ",\"Is_durable\":false}";
  return connection.Send(invocation, kHub, method, {token, sub});
}

void OAApi::forgetDispatchTimer() {
  std::lock_guard lock(listen_mutex_);
  if (internalEventChanTick) {
    internalEventChanTick->Stop();
    retired_.push_back(std::move(internalEventChanTick));
  }
}

void OAApi::onBridgeMessage(const std::shared_ptr<ListenSession>& session,
                            eventbridge::Message&& message) {
  if (message.I && *message.I == "2") {
    auto id = ReadCreateSubResponse(message.R.value_or(""));
    if (!id) {
      forgetDispatchTimer();
      session->sendToResAndClose(ErrorBlock(id.error()));
      return;
    }
    subId = *id;
    return;
  }
  if (message.E && !message.E->empty()) {
    forgetDispatchTimer();
    session->sendToResAndClose(ErrorBlock(base::Error(*message.E)));
    return;
  }
  for (eventbridge::HubMessage& hub_message : message.M) {
    if (hub_message.M == "OnConnectionToMessageBusEstablished") {
      session->sendToRes(types::LnlAlarmBlock{});
    } else if (hub_message.M == "OnBusinessEventReceived") {
      for (eventbridge::Value& argument : hub_message.A) {
        auto* event = std::get_if<eventbridge::Object>(&argument.v);
        // An argument that is no event object has no hardware address.
        const EventFilterRes verdict =
            event ? isEventFiltered(*event, session->objMap, session->evtTypeMap)
                  : kEventNonHardware;
        if (verdict == kEventAccepted) {
          {
            std::lock_guard lock(internalEventChanMtx);
            internalEventChan.push_back(std::move(*event));
          }
          std::lock_guard lock(statMutex);
          ++stat.GotEvents;
        } else {
          std::lock_guard lock(statMutex);
          ++(verdict == kEventFiltered ? stat.FilteredEvents : stat.NonHWEvents);
        }
      }
    }
  }
}

void OAApi::onBridgeError(const std::shared_ptr<ListenSession>& session,
                          const base::Error& error) {
  forgetDispatchTimer();
  session->sendToResAndClose(ErrorBlock(error));
}

void OAApi::dispatch(const std::shared_ptr<ListenSession>& session) {
  std::vector<RawEvent> taken;
  {
    std::lock_guard lock(internalEventChanMtx);
    if (internalEventChan.empty()) return;
    taken.swap(internalEventChan);
    internalEventChan.reserve(kPendingRoom);
  }
  std::string lines;
  std::vector<types::LnlAlarmBlock> blocks;
  blocks.reserve(taken.size());
  for (const RawEvent& event : taken) {
    types::LnlAlarmBlock block;
    block.Alarms.push_back(std::make_shared<types::LnlAlarm>(mapToAlarm(event)));
    lines += parametersJson(*block.Alarms.front()->Parameters);
    lines += '\n';
    blocks.push_back(std::move(block));
  }
  std::cout << lines << std::flush;
  for (types::LnlAlarmBlock& block : blocks) session->sendToRes(std::move(block));
}

void OAApi::refresh(const std::shared_ptr<ListenSession>& session) {
  if (session->refresh_ended.load()) return;
  std::shared_ptr<eventbridge::Connection> connection;
  {
    std::lock_guard lock(listen_mutex_);
    connection = signalClient;
  }
  if (!connection || session->stop.stop_requested()) return;
  // The write must finish within the time-out runner's limit. A write that
  // outlives it keeps this tick until the connection is stopped.
  timeouter runner(
      [this, connection, session] {
        return sendSubscriptionCall(*connection, 1, "ModifySubscription", subId.load(),
                                    session->durable);
      },
      timings_.timeouter_limit);
  auto st = runner.Start();
  if (!st) {
    session->refresh_ended = true;
    session->sendToResAndClose(ErrorBlock(st.error()));
  }
}

void OAApi::StopListenEvents() {
  std::lock_guard lock(listen_mutex_);
  // A client that never listened has nothing to stop and prints nothing.
  if (!listen_) return;
  listen_->stop.request_stop();
  std::cout << "Stopping subscription refresh... ";
  if (ticker) {
    ticker->Stop();
    retired_.push_back(std::move(ticker));
  }
  std::cout << "Stopping event dispatch... ";
  if (internalEventChanTick) internalEventChanTick->Stop();
  std::cout << "Stopping event bridge... " << std::flush;
  if (signalClient) {
    signalClient->Stop();  // returns at once; the connection ends on its own
    retired_.push_back(std::move(signalClient));
  }
}

base::Result<bool> OAApi::IsSubscriptionValid() {
  if (IsDestroyed()) return base::Fail(kDestroyedText);
  const std::int64_t id = subId.load();
  if (id == 0) return false;
  const std::string url = fmt::format(
      "{}/api/access/onguard/openaccess/event_subscriptions/{}?version=1.0", LnlUrl, id);
  Logger->Info("Getting: {}", url);
  const std::string app_id = AppID();
  auto response = http::Request(timings_, insecure, "GET", url,
                                RequestHeaders(&app_id, &SessionID, false));
  if (!response) return tl::unexpected(response.error());
  Logger->Info("GOT {}", response->status);
  return response->status == 200;
}

std::size_t OAApi::QueueLength() {
  std::lock_guard lock(internalEventChanMtx);
  return internalEventChan.size();
}

OAApiStat OAApi::GetStat() {
  std::lock_guard lock(statMutex);
  OAApiStat copy = stat;
  stat.GotEvents = 0;
  stat.FilteredEvents = 0;
  return copy;
}

void OAApi::shutdownTasks() {
  std::vector<std::shared_ptr<void>> doomed;
  {
    std::lock_guard lock(listen_mutex_);
    if (listen_) listen_->stop.request_stop();
    for (auto* timer : {&ticker, &internalEventChanTick}) {
      if (*timer) {
        (*timer)->Stop();
        doomed.push_back(std::move(*timer));
      }
    }
    if (signalClient) {
      signalClient->Stop();
      doomed.push_back(std::move(signalClient));
    }
    for (auto& r : retired_) doomed.push_back(std::move(r));
    retired_.clear();
  }
  // Timers first (a refresh write ends once its connection is stopped),
  // then the connections with their read loops and handler tasks.
  doomed.clear();
  fetch_tasks_.JoinAll();
}

}  // namespace oaapi
