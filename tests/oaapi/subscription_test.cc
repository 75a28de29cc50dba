// The live subscription: the filter and the conversion as tables, and
// listening against the simulated hub over real TLS and WebSocket.
#include <cmath>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "events_fixture.h"
#include "oaapi/api.h"
#include "oaapi/eventbridge/message.h"
#include "oaapi/live_events.h"
#include "oaapi/loggers.h"

namespace {

using namespace events_test;
using oaapi::RawEvent;
using Verdict = oaapi::EventFilterRes;
constexpr Verdict kNonHardware = Verdict::kNonHardware;
constexpr Verdict kFiltered = Verdict::kFiltered;
constexpr Verdict kAccepted = Verdict::kAccepted;

RawEvent Raw(const std::string& json) {
  oaapi::eventbridge::MessageReader reader;
  auto v = reader.ReadValue(json);
  EXPECT_TRUE(v) << json;
  const auto* o = v->AsObject();
  EXPECT_NE(o, nullptr) << json;
  return o ? *o : RawEvent{};
}

TEST(LiveEventFilterTest, Verdicts) {
  const oaapi::IdSet devices = {"001/002/000"};
  const oaapi::IdSet types = {"004/012"};
  struct Case {
    const char* event;
    Verdict verdict;
  };
  const Case cases[] = {
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":2999})",
       kAccepted},
      {R"({"controller_id":1.9,"device_id":2.2,"subdevice_id":0.5,"event_type":4.1,"event_subtype":12.9,"timestamp":1})",
       kAccepted},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12})",
       kNonHardware},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":null})",
       kNonHardware},
      {R"({"controller_id":9,"device_id":2,"subdevice_id":0,"event_type":99,"event_subtype":12,"timestamp":1})",
       kFiltered},
      {R"({"controller_id":9,"device_id":2,"subdevice_id":0,"timestamp":1})", kFiltered},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":5,"event_subtype":12,"timestamp":1})",
       kFiltered},
      {R"({"controller_id":"1","device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":1})",
       kNonHardware},
      {R"({"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":1})",
       kNonHardware},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"timestamp":1})",
       kNonHardware},
      {R"({"controller_id":-1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":1})",
       kNonHardware},
      {R"({"controller_id":1e30,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":1})",
       kNonHardware},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":-1})",
       kNonHardware},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oaapi::IsEventFiltered(Raw(c.event), devices, types), c.verdict) << c.event;
  }
}

TEST(LiveEventFilterTest, RoundingTiesToEven) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0"},
      {1.5, "2"},
      {2.5, "2"},
      {-0.5, "-0"},
      {-1.5, "-2"},
      {12.7, "13"},
      {42, "42"},
      {-7, "-7"},
      {1e20, "100000000000000000000"},
      {0, "0"},
      {0.49999999999999994, "0"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(oaapi::FormatRounded(value), text) << value;
}

TEST(LiveEventMapTest, Conversions) {
  struct Case {
    const char* event;
    const char* sourceid;
    const char* typeid_;
    std::int64_t timestamp;
    const char* internal_id;
    types::ParamMap params;
  };
  const Case cases[] = {
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":2999,"description":"Door"})",
       "001/002/000",
       "004/012",
       2,
       "001/002/000004/0122",
       {{"controller_id", "1"},
        {"event_type", "4"},
        {"description", "Door"},
        {"must_acknowledge", "false"}}},
      // Must-acknowledge: the first flag wins, the second counts alone,
      // flags that are not booleans count as absent.
      {R"({"must_acknowledge":true,"alarm_must_acknowledge":false,"timestamp":-1999})",
       "-01/-01/-01",
       "-01/-01",
       -1,
       "-01/-01/-01-01/-01-1",
       {{"must_acknowledge", "true"}}},
      {R"({"alarm_must_acknowledge":true})",
       "-01/-01/-01",
       "-01/-01",
       0,
       "-01/-01/-01-01/-010",
       {{"must_acknowledge", "true"}}},
      {R"({"must_acknowledge":"yes","alarm_must_acknowledge":true})",
       "-01/-01/-01",
       "-01/-01",
       0,
       "-01/-01/-01-01/-010",
       {{"must_acknowledge", "true"}}},
      {R"({"must_acknowledge":1})",
       "-01/-01/-01",
       "-01/-01",
       0,
       "-01/-01/-01-01/-010",
       {{"must_acknowledge", "false"}}},
      // Numbers "%.0f", booleans as words, null/arrays/objects and the
      // InternalID member left out, texts unchanged.
      {R"({"serial_number":2.5,"ack":false,"n":null,"a":[1],"o":{"x":1},"InternalID":"x","t":"a\"b","controller_id":5,"event_type":19})",
       "005/-01/-01",
       "019/-01",
       0,
       "005/-01/-01019/-010",
       {{"serial_number", "2"},
        {"ack", "false"},
        {"t", "a\"b"},
        {"controller_id", "5"},
        {"event_type", "19"},
        {"must_acknowledge", "false"}}},
      // A repeated name: the last scalar counts, for the ids as for the
      // parameters; a later null, array or object leaves the earlier one.
      {R"({"b":"1","a":"x","b":2,"controller_id":7,"controller_id":"c","a":null,"z":true,"z":[1]})",
       "-01/-01/-01",
       "-01/-01",
       0,
       "-01/-01/-01-01/-010",
       {{"a", "x"},
        {"b", "2"},
        {"controller_id", "c"},
        {"z", "true"},
        {"must_acknowledge", "false"}}},
      // Names that differ only in length or in a byte above 0x7f sort as
      // std::string does.
      {"{\"ab\":\"1\",\"a\":\"2\",\"\xC3\xA9\":\"3\",\"B\":\"4\",\"\":\"5\"}",
       "-01/-01/-01",
       "-01/-01",
       0,
       "-01/-01/-01-01/-010",
       {{"", "5"},
        {"B", "4"},
        {"a", "2"},
        {"ab", "1"},
        {"\xC3\xA9", "3"},
        {"must_acknowledge", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    types::LnlAlarm a = oaapi::MapToAlarm(Raw(c.event));
    EXPECT_EQ(a.Sourceid, c.sourceid);
    EXPECT_EQ(a.Typeid, c.typeid_);
    EXPECT_EQ(a.Timestamp, c.timestamp);
    EXPECT_EQ(a.InternalID, c.internal_id);
    EXPECT_EQ(*a.Parameters, c.params);
    EXPECT_TRUE(a.Typename.empty());
    EXPECT_TRUE(a.Sourcename.empty());
  }
  // The printed form: compact, keys sorted.
  EXPECT_EQ(oaapi::ParametersJson({{"b", "2"}, {"a", "x\"y\n"}, {"B", ""}}),
            R"({"B":"","a":"x\"y\n","b":"2"})");
}

// An event of more members than the conversion sorts on its stack, every
// name once and one repeated at the end.
TEST(LiveEventMapTest, ManyMembers) {
  std::string json = R"({"controller_id":3,"device_id":4,"subdevice_id":0)";
  types::ParamMap want = {{"controller_id", "3"}, {"must_acknowledge", "false"}};
  for (int i = 149; i >= 0; --i) {
    const std::string name = "member_" + std::to_string(i);
    json += ",\"" + name + "\":" + std::to_string(i);
    want[name] = std::to_string(i);
  }
  json += R"(,"member_7":"last"})";
  want["member_7"] = "last";
  types::LnlAlarm a = oaapi::MapToAlarm(Raw(json));
  EXPECT_EQ(a.Sourceid, "003/004/000");
  EXPECT_EQ(*a.Parameters, want);
  EXPECT_EQ(a.Parameters->size(), 152u);
}

class SubscriptionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    session_ = sim_.IssueSession();
  }
  void TearDown() override {
    api_.reset();
    sim_.Stop();
  }

  std::shared_ptr<oaapi::OAApi> Client(std::int64_t sub_id = 0,
                                       oaapi::Timings timings = ShortOAApiTimings()) {
    auto api = oaapi::NewOAApi("1.0", session_, sim_.BaseUrl(), true, oaapi::QuietLogger(), nullptr,
                               sub_id, "app-1", timings);
    EXPECT_TRUE(api);
    (*api)->InitAppid();
    (*api)->SetOutput(&out_);
    return *api;
  }

  std::vector<types::LnlObj> Devices() { return {{"001/002/000", "Front door", ""}}; }
  std::vector<types::LnlEventType> Types() { return {{"004/012", "Granted"}}; }

  std::shared_ptr<oaapi::AlarmQueue> Listen(bool durable = false) {
    auto listening = api_->ListenEvents(Devices(), Types(), durable);
    EXPECT_TRUE(listening) << listening.error().message();
    return listening ? listening->queue : nullptr;
  }

  // What the client wrote to its output stream (read when it writes no
  // more: the dispatcher writes a line before it hands the block over).
  std::string Output() { return out_.str(); }

  std::ostringstream out_;
  sim::OnGuardSim sim_;
  std::string session_;
  std::shared_ptr<oaapi::OAApi> api_;
};

TEST_F(SubscriptionTest, CreatesSubscriptionAndDeliversOneBlockPerAcceptedEventInOrder) {
  api_ = Client();
  auto queue = Listen();
  ASSERT_TRUE(queue);
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("CreateSubscription", 1));
  auto create = sim_.bridge().Invocations()[0];
  EXPECT_EQ(
      create.text,
      "{\"I\":2,\"H\":\"outbound\",\"M\":\"CreateSubscription\",\"A\":["
      "{\"SessionToken\":\"" +
          session_ +
          "\",\"ApplicationId\":\"app-1\"},"
          "{\"Id\":0,\"Description\":\"\",\"Filter\":\"business_event_class eq 'hardware_event'\","
          "\"Is_durable\":false}]}\n");
  ASSERT_TRUE(WaitUntil([&] { return api_->SubId() == 1001; }, 5s));

  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 3000ms), HubEvent(9, 9, 9, 4, 12, 3000ms),
                            HubEvent(1, 2, 0, 4, 12, 4000ms), nlohmann::json{{"foo", 1}},
                            HubEvent(1, 2, 0, 4, 12, 5000ms), "not an event"});
  std::vector<std::int64_t> times;
  for (int i = 0; i < 3; ++i) {
    auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
    ASSERT_TRUE(block);
    ASSERT_FALSE(block->Err);
    ASSERT_EQ(block->Alarms.size(), 1u);
    EXPECT_EQ(block->Alarms[0]->Sourceid, "001/002/000");
    EXPECT_EQ(block->LastTimestamp, 0);
    times.push_back(block->Alarms[0]->Timestamp);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{3, 4, 5}));
  const std::string out = Output();
  EXPECT_NE(
      out.find(
          R"({"controller_id":"1","description":"Access Granted","event_type":"4","must_acknowledge":"false"})"
          "\n"),
      std::string::npos)
      << out;

  // Counters: 3 accepted, 1 filtered, 2 without hardware address; the
  // second copy has the resettable two at 0.
  oaapi::OAApiStat first = api_->GetStat();
  EXPECT_EQ(first.GotEvents, 3);
  EXPECT_EQ(first.FilteredEvents, 1);
  EXPECT_EQ(first.NonHWEvents, 2);
  oaapi::OAApiStat second = api_->GetStat();
  EXPECT_EQ(second.GotEvents, 0);
  EXPECT_EQ(second.FilteredEvents, 0);
  EXPECT_EQ(second.NonHWEvents, 2);

  // The refresher renews the subscription every period as invocation 1.
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("ModifySubscription", 2));
  const auto all = sim_.bridge().Invocations();
  const sim::HubInvocation& last = all.back();
  EXPECT_EQ(last.M, "ModifySubscription");
  EXPECT_EQ(last.I, 1);
  EXPECT_EQ(last.A[1]["Id"], 1001);
  EXPECT_EQ(last.A[1]["Is_durable"], false);
  api_->StopListenEvents();
}

// The oldest accepted event still held anywhere: pending, queued, or in a
// block the reader has taken and not yet let go; events of other devices do
// not count, whatever their time.
TEST_F(SubscriptionTest, OldestLiveEventIsTheOldestAcceptedEventStillHeld) {
  api_ = Client();
  EXPECT_EQ(api_->OldestLiveEvent(), std::nullopt);  // never listened
  auto queue = Listen();
  ASSERT_TRUE(queue);
  EXPECT_EQ(api_->OldestLiveEvent(), std::nullopt);
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 5000ms), HubEvent(1, 2, 0, 4, 12, 3000ms),
                            HubEvent(9, 9, 9, 4, 12, 1000ms), HubEvent(1, 2, 0, 4, 12, 4000ms)});
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 3; }, 5s));
  EXPECT_EQ(api_->OldestLiveEvent(), 3);
  auto take = [&] {
    auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
    EXPECT_TRUE(block && block->Alarms.size() == 1);
    return block && block->Alarms.size() == 1 ? block->Alarms[0]->Timestamp : -1;
  };
  struct Step {
    std::int64_t taken;                 // the event the reader takes and lets go
    std::optional<std::int64_t> after;  // the oldest then
  };
  const Step steps[] = {{5, 3}, {3, 4}, {4, std::nullopt}};
  // The dispatcher lets go of its own copy of a block just after the queue
  // took it: the oldest is waited for, not read once.
  auto oldest_becomes = [&](std::optional<std::int64_t> want) {
    return WaitUntil([&] { return api_->OldestLiveEvent() == want; }, 5s);
  };
  for (const Step& step : steps) {
    EXPECT_EQ(take(), step.taken);
    EXPECT_TRUE(oldest_becomes(step.after)) << "after " << step.taken;
  }
  // A block the reader still holds counts.
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 7000ms)});
  auto held = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(50ms);  // room for a wrong let-go
  EXPECT_EQ(api_->OldestLiveEvent(), 7);
  held.reset();
  EXPECT_TRUE(oldest_becomes(std::nullopt));
  api_->StopListenEvents();
}

TEST_F(SubscriptionTest, DurableStartModifiesAValidSubscriptionOrCreatesADurableOne) {
  sim_.AddSubscription(55);
  api_ = Client(55);
  ASSERT_TRUE(Listen(true));
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("ModifySubscription", 1));
  auto first = sim_.bridge().Invocations()[0];
  EXPECT_EQ(first.I, 2);
  EXPECT_EQ(first.M, "ModifySubscription");
  EXPECT_EQ(first.A[1]["Id"], 55);
  EXPECT_EQ(first.A[1]["Is_durable"], true);
  api_->StopListenEvents();
  api_.reset();

  // No stored subscription: no check is sent, a durable one is created.
  sim_.ClearRequests();
  const std::size_t seen = sim_.bridge().Invocations().size();
  api_ = Client(0);
  ASSERT_TRUE(Listen(true));
  auto all = sim_.bridge().Invocations();
  ASSERT_GT(all.size(), seen);
  EXPECT_EQ(all[seen].M, "CreateSubscription");
  EXPECT_EQ(all[seen].A[1]["Id"], 0);
  EXPECT_EQ(all[seen].A[1]["Is_durable"], true);
  EXPECT_TRUE(RequestsEndingWith(sim_, "/event_subscriptions/0").empty());
}

TEST_F(SubscriptionTest, ErrorReplyToCreateFailsWithTheJsonReadersError) {
  sim_.bridge().SetInvocationError("Subscription limit reached");
  api_ = Client();
  auto listening = api_->ListenEvents(Devices(), Types(), false);
  ASSERT_FALSE(listening);
  std::string expected;
  try {
    nlohmann::json never = nlohmann::json::parse("");
    (void)never;
  } catch (const nlohmann::json::exception& e) {
    expected = e.what();
  }
  EXPECT_EQ(listening.error().message(), expected);
}

TEST_F(SubscriptionTest, HubThatNeverConfirmsFailsAfterTheBound) {
  sim_.bridge().SetConfirmBus(false);
  oaapi::Timings t = ShortOAApiTimings();
  t.first_block_bound = 300ms;
  api_ = Client(0, t);
  auto listening = api_->ListenEvents(Devices(), Types(), false);
  ASSERT_FALSE(listening);
  EXPECT_NE(listening.error().message().find("did not confirm"), std::string::npos);
}

TEST_F(SubscriptionTest, ErrorsWhileListeningCloseTheQueueWithOneErrorBlock) {
  struct Case {
    const char* name;
    std::function<void(sim::EventBridgeSim&)> fail;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"E text", [](auto& b) { b.PushRaw(R"({"I":"1","E":"Subscription expired"})"); },
       "Subscription expired"},
      {"close 4000", [](auto& b) { b.CloseSocket(4000); }, "4000"},
      {"undecodable message", [](auto& b) { b.PushRaw("[["); }, ""},
      // A normal close whose one reconnect is refused: the next refresh
      // write fails.
      {"refresh after a failed reconnect",
       [](auto& b) {
         b.SetReconnectRefusal(Reply(403, "no"));
         b.CloseSocket(1000);
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    api_ = Client();
    auto queue = Listen();
    ASSERT_TRUE(queue);
    tc.fail(sim_.bridge());
    auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
    ASSERT_TRUE(block);
    ASSERT_TRUE(block->Err);
    EXPECT_NE(block->Err->message().find(tc.error_part), std::string::npos)
        << block->Err->message();
    EXPECT_FALSE(queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 200ms));
    EXPECT_TRUE(queue->Closed());
    api_->StopListenEvents();
    api_.reset();
  }
}

TEST_F(SubscriptionTest, ListeningSurvivesAGoingAwayClose) {
  api_ = Client();
  auto queue = Listen();
  ASSERT_TRUE(queue);
  sim_.bridge().CloseSocket(1001);
  ASSERT_TRUE(sim_.bridge().WaitFor([&] { return sim_.bridge().Reconnects() == 1; }));
  ASSERT_TRUE(sim_.bridge().WaitFor([&] { return sim_.bridge().SocketOpen(); }));
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 7000ms)});
  auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
  ASSERT_TRUE(block);
  ASSERT_FALSE(block->Err) << block->Err->message();
  EXPECT_EQ(block->Alarms[0]->Timestamp, 7);
}

TEST_F(SubscriptionTest, StopLeavesTheQueueOpenAndEmptyAndPendingEventsCounted) {
  oaapi::Timings t = ShortOAApiTimings();
  t.dispatch_period = std::chrono::hours(1);  // nothing is dispatched
  api_ = Client(0, t);
  EXPECT_EQ(api_->QueueLength(), 0u);
  auto queue = Listen();
  ASSERT_TRUE(queue);
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms), HubEvent(1, 2, 0, 4, 12, 2000ms)});
  ASSERT_TRUE(WaitUntil([&] { return api_->QueueLength() == 2; }, 5s));
  api_->StopListenEvents();
  const std::string traces = Output();
  EXPECT_FALSE(traces.empty());
  EXPECT_NE(traces.back(), '\n');
  ASSERT_TRUE(sim_.bridge().WaitFor([&] { return !sim_.bridge().SocketOpen(); }));
  const std::size_t invocations = sim_.bridge().Invocations().size();
  std::this_thread::sleep_for(150ms);  // three refresh periods
  EXPECT_EQ(sim_.bridge().Invocations().size(), invocations);
  EXPECT_FALSE(queue->Closed());
  EXPECT_FALSE(queue->TryReceive());
  EXPECT_EQ(api_->QueueLength(), 2u);
  api_->StopListenEvents();  // a second stop does nothing harmful
}

TEST_F(SubscriptionTest, FailedConnectionFailsListenWithItsError) {
  sim_.bridge().SetConnectRefusal(Reply(403, "forbidden"));
  api_ = Client();
  auto listening = api_->ListenEvents(Devices(), Types(), false);
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message(), "connect failed: [Code 403] forbidden");
}

TEST_F(SubscriptionTest, DestroyedClientRefusesToListen) {
  api_ = Client();
  api_->Destroy();
  auto listening = api_->ListenEvents(Devices(), Types(), false);
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message(), "OAApi is destroyed");
  auto valid = api_->IsSubscriptionValid();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "OAApi is destroyed");
}

TEST_F(SubscriptionTest, SubscriptionCheckSendsNothingWithoutIdAndAnswersByStatus) {
  api_ = Client(0);
  auto none = api_->IsSubscriptionValid();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(sim_.Requests().empty());
  sim_.AddSubscription(77);
  api_ = Client(77);
  auto valid = api_->IsSubscriptionValid();
  ASSERT_TRUE(valid);
  EXPECT_TRUE(*valid);
  auto r = RequestsEndingWith(sim_, "/event_subscriptions/77");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].query, "version=1.0");
  EXPECT_EQ(r[0].Header("Session-Token"), session_);
  EXPECT_EQ(r[0].Header("Application-Id"), "app-1");
  api_ = Client(78);
  auto gone = api_->IsSubscriptionValid();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// A reader blocked on the queue notices a stop from another thread through
// the listening's stop token; the queue stays open and nothing more comes.
TEST_F(SubscriptionTest, StopEndsAReaderWaitingOnTheStopToken) {
  const std::vector<std::pair<const char*, std::function<void(oaapi::OAApi&)>>> stops = {
      {"StopListenEvents", [](oaapi::OAApi& a) { a.StopListenEvents(); }},
      {"Deprovision", [](oaapi::OAApi& a) { a.Deprovision(); }},
      {"Destroy", [](oaapi::OAApi& a) { a.Destroy(); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    api_ = Client();
    auto listening = api_->ListenEvents(Devices(), Types(), false);
    ASSERT_TRUE(listening) << listening.error().message();
    EXPECT_FALSE(listening->stopped.stop_requested());
    std::promise<bool> received;
    auto got = received.get_future();
    std::jthread reader(
        [&] { received.set_value(listening->queue->Receive(listening->stopped).has_value()); });
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);  // nothing to read yet
    stop(*api_);
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(got.get());
    EXPECT_TRUE(listening->stopped.stop_requested());
    EXPECT_FALSE(listening->queue->Closed());
    // Events sent after the stop are not delivered.
    sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms)});
    EXPECT_FALSE(listening->queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 200ms));
    api_.reset();
  }
}

// A normal negotiate reply that comes only after `delay`.
sim::HttpResponse SlowNegotiate(std::chrono::milliseconds delay) {
  nlohmann::ordered_json body = {
      {"Url", sim::EventBridgeSim::kEndpoint},
      {"ConnectionToken", sim::EventBridgeSim::kConnectionToken},
      {"ConnectionId", "slow-1"},
      {"KeepAliveTimeout", 20.0},
      {"DisconnectTimeout", 30.0},
      {"ConnectionTimeout", 110.0},
      {"TryWebSockets", true},
      {"ProtocolVersion", sim::EventBridgeSim::kProtocolVersion},
      {"TransportConnectTimeout", 5.0},
      {"LongPollDelay", 0.0},
  };
  sim::HttpResponse r = Reply(200, body.dump());
  r.delay = delay;
  return r;
}

bool HasRequest(const sim::OnGuardSim& sim, const std::string& path_part) {
  for (const auto& r : sim.Requests()) {
    if (r.path.find(path_part) != std::string::npos) return true;
  }
  return false;
}

// Destroy from another thread while the subscription is being set up:
// ListenEvents gives up with "OAApi is destroyed", and once Destroy has
// returned the hub sees nothing more of the client: no connection, no
// subscription call, no refresh.
TEST_F(SubscriptionTest, DestroyDuringSetUpLeavesNothingListening) {
  struct Stage {
    const char* name;
    std::function<void(sim::EventBridgeSim&)> hold;  // holds set-up at this stage
    std::function<bool()> reached;
  };
  const std::vector<Stage> stages = {
      {"negotiate", [](auto& b) { b.SetNegotiateReply(SlowNegotiate(20s)); },
       [&] { return HasRequest(sim_, "/negotiate"); }},
      {"start",
       [](auto& b) {
         sim::HttpResponse slow = Reply(200, R"({"Response":"started"})");
         slow.delay = 20s;
         b.SetStartReply(slow);
       },
       [&] { return HasRequest(sim_, "/start"); }},
      {"confirmation", [](auto& b) { b.SetConfirmBus(false); },
       [&] { return !sim_.bridge().Invocations().empty(); }},
  };
  oaapi::Timings t = ShortOAApiTimings();
  t.first_block_bound = 30s;  // only Destroy can end the wait early
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    sim_.ClearRequests();
    sim_.bridge().ClearInvocations();
    stage.hold(sim_.bridge());
    api_ = Client(0, t);
    std::promise<base::Result<oaapi::Listening>> result;
    auto listened = result.get_future();
    std::jthread listener([&] { result.set_value(api_->ListenEvents(Devices(), Types(), false)); });
    ASSERT_TRUE(WaitUntil(stage.reached, 10s));
    api_->Destroy();
    ASSERT_EQ(listened.wait_for(15s), std::future_status::ready);
    auto listening = listened.get();
    ASSERT_FALSE(listening);
    EXPECT_EQ(listening.error().message(), "OAApi is destroyed");

    ASSERT_TRUE(sim_.bridge().WaitFor([&] { return !sim_.bridge().SocketOpen(); }));
    const int connects = sim_.bridge().Connects();
    const std::size_t invocations = sim_.bridge().Invocations().size();
    std::this_thread::sleep_for(5 * t.refresh_period);
    EXPECT_EQ(sim_.bridge().Connects(), connects);
    EXPECT_EQ(sim_.bridge().Invocations().size(), invocations);
    for (const auto& i : sim_.bridge().Invocations()) EXPECT_NE(i.M, "ModifySubscription");

    sim_.bridge().SetNegotiateReply(std::nullopt);
    sim_.bridge().SetStartReply(std::nullopt);
    sim_.bridge().SetConfirmBus(true);
    listener.join();
    api_.reset();
  }
}

// The same race without holding the hub: Destroy lands at some point of the
// set-up, or just after it. Whatever the point, nothing of the client stays
// connected or refreshes once Destroy has returned.
TEST_F(SubscriptionTest, DestroyRacingListenAtAnyPointStopsEverything) {
  for (const auto delay : {0ms, 1ms, 3ms, 10ms, 30ms, 100ms, 300ms}) {
    SCOPED_TRACE(delay.count());
    api_ = Client();
    std::jthread listener([&] { (void)api_->ListenEvents(Devices(), Types(), false); });
    std::this_thread::sleep_for(delay);
    api_->Destroy();
    listener.join();
    // Once the hub has seen the socket close (or never saw one open),
    // nothing more may arrive on it, and no socket may stay open. The hub's
    // connect count is no measure here: an upgrade the client wrote just
    // before Destroy closed its socket may be read by a busy hub only now,
    // and then finds its peer gone.
    ASSERT_TRUE(sim_.bridge().WaitFor([&] { return !sim_.bridge().SocketOpen(); }));
    const int reconnects = sim_.bridge().Reconnects();
    const std::size_t invocations = sim_.bridge().Invocations().size();
    std::this_thread::sleep_for(5 * ShortOAApiTimings().refresh_period);
    EXPECT_TRUE(sim_.bridge().WaitFor([&] { return !sim_.bridge().SocketOpen(); }));
    EXPECT_EQ(sim_.bridge().Reconnects(), reconnects);
    EXPECT_EQ(sim_.bridge().Invocations().size(), invocations);
    EXPECT_TRUE(api_->IsDestroyed());
    api_.reset();
  }
}

// A dispatcher never waits on a full queue: blocks that do not fit stay with
// the client and arrive, in order, once the reader makes room.
TEST_F(SubscriptionTest, FullQueueKeepsBlocksWithoutLosingOrReordering) {
  api_ = Client();
  auto queue = Listen();
  ASSERT_TRUE(queue);
  constexpr int kEvents = 1100;  // more than the queue's room of 1000
  std::vector<nlohmann::json> events;
  for (int i = 0; i < kEvents; ++i) events.push_back(HubEvent(1, 2, 0, 4, 12, i * 1s));
  sim_.bridge().PushEvents(events);
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == queue->Capacity(); }, 10s));
  // While the queue is full the client keeps the rest, and keeps listening.
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, kEvents * 1s)});
  for (int i = 0; i <= kEvents; ++i) {
    auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 10s);
    ASSERT_TRUE(block) << i;
    ASSERT_FALSE(block->Err) << block->Err->message();
    ASSERT_EQ(block->Alarms.size(), 1u);
    ASSERT_EQ(block->Alarms[0]->Timestamp, i);
  }
  api_->StopListenEvents();
}

// An error behind blocks that wait for room waits with them, and reaches the
// reader after them, without a thread of the process waiting for the
// reader meanwhile.
TEST_F(SubscriptionTest, ErrorBehindAFullQueueComesAfterTheBlocks) {
  api_ = Client();
  auto queue = Listen();
  ASSERT_TRUE(queue);
  constexpr int kEvents = 1200;
  std::vector<nlohmann::json> events;
  for (int i = 0; i < kEvents; ++i) events.push_back(HubEvent(1, 2, 0, 4, 12, i * 1s));
  sim_.bridge().PushEvents(events);
  // Every event taken in (counted) before the error comes.
  std::int64_t taken_in = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        taken_in += api_->GetStat().GotEvents;
        return taken_in == kEvents && queue->Size() == queue->Capacity();
      },
      10s));
  sim_.bridge().PushRaw(R"({"I":"1","E":"Subscription expired"})");
  // The error is taken in by a handler task of its own, and nothing shows
  // when: give it the time.
  std::this_thread::sleep_for(300ms);
  // Every thread of the pool for blocking calls is free: the blocks that
  // did not fit, and the error behind them, need none.
  constexpr int kThreads = static_cast<int>(base::Executor::kBlockingThreads);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(0);
  auto together = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < kThreads; ++i) {
    base::Executor::Blocking().Post([running, left, together] {
      ++*running;
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (running->load() < kThreads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      if (running->load() == kThreads && left->load() == 0) *together = true;
      ++*left;
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return together->load(); }, 5s));
  // The blocks come in order and the error after every block that waited
  // for room; events the dispatcher had not yet made into blocks when the
  // error came are given up with the listening (the recovery fetches them).
  int received = 0;
  for (;;) {
    auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 10s);
    ASSERT_TRUE(block) << received;
    if (block->Err) {
      EXPECT_EQ(block->Err->message(), "Subscription expired");
      break;
    }
    ASSERT_EQ(block->Alarms[0]->Timestamp, received);
    ++received;
  }
  EXPECT_GE(received, static_cast<int>(queue->Capacity()));
  EXPECT_LE(received, kEvents);
  EXPECT_FALSE(queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 100ms));
  EXPECT_TRUE(queue->Closed());
  api_->StopListenEvents();
}

// Events that wait for a reader who does not keep up are bounded: up to the
// bound (the queue's blocks and the events kept in the client together)
// they wait; past it the listening gives them all up and its queue holds
// just the error block, and nothing that arrives later is kept.
TEST_F(SubscriptionTest, WaitingEventsPastTheBoundEndTheListening) {
  api_ = Client();
  auto listening = api_->ListenEvents(Devices(), Types(), false, 1500);
  ASSERT_TRUE(listening) << listening.error().message();
  auto queue = listening->queue;
  int next = 0;
  auto push = [&](int n) {
    std::vector<nlohmann::json> events;
    for (int i = 0; i < n; ++i, ++next) events.push_back(HubEvent(1, 2, 0, 4, 12, next * 1s));
    sim_.bridge().PushEvents(events);
  };
  std::int64_t judged = 0;  // accepted events the handlers have been through
  auto judged_all = [&] {
    return WaitUntil(
        [&] {
          judged += api_->GetStat().GotEvents;
          return judged == next;
        },
        10s);
  };
  push(1400);  // 1000 in the queue, 400 in the client
  ASSERT_TRUE(judged_all());
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == queue->Capacity(); }, 10s));
  // The reader takes 50: room for 50 more within the bound.
  for (int i = 0; i < 50; ++i) {
    auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
    ASSERT_TRUE(block && !block->Err) << i;
  }
  push(150);  // 1500 wait: at the bound, not past it
  ASSERT_TRUE(judged_all());
  std::this_thread::sleep_for(100ms);  // a wrong close would show by now
  EXPECT_FALSE(queue->Closed());
  push(1);
  ASSERT_TRUE(WaitUntil([&] { return queue->Closed(); }, 10s));
  auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 1s);
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->Err);
  EXPECT_EQ(block->Err->message(),
            "Live events waiting exceed 1500: dropping the subscription; the recovery will fetch "
            "them");
  EXPECT_FALSE(queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 100ms));
  EXPECT_EQ(api_->QueueLength(), 0u);
  // The given-up events are let go (the dispatcher may hold its last copy
  // a moment longer).
  EXPECT_TRUE(WaitUntil([&] { return api_->OldestLiveEvent() == std::nullopt; }, 10s))
      << *api_->OldestLiveEvent();
  push(2000);  // judged, and not kept
  ASSERT_TRUE(judged_all());
  EXPECT_EQ(api_->QueueLength(), 0u);
  EXPECT_EQ(queue->Size(), 0u);
  api_->StopListenEvents();
}

// Under a heavy stream nothing waits for the once-a-second tick: a pending
// list of 500 events is dispatched at once, and blocks that did not fit the
// queue go over as soon as the reader has drained it by half.
TEST_F(SubscriptionTest, HeavyStreamDoesNotWaitForTheTick) {
  oaapi::Timings t = ShortOAApiTimings();
  t.dispatch_period = std::chrono::hours(1);  // the tick never comes
  api_ = Client(0, t);
  auto queue = Listen();
  ASSERT_TRUE(queue);
  int next = 0;
  auto push = [&](int n) {
    std::vector<nlohmann::json> events;
    for (int i = 0; i < n; ++i, ++next) events.push_back(HubEvent(1, 2, 0, 4, 12, next * 1s));
    sim_.bridge().PushEvents(events);
  };
  push(300);  // fewer than 500: they wait for the tick
  ASSERT_TRUE(WaitUntil([&] { return api_->QueueLength() == 300; }, 5s));
  EXPECT_EQ(queue->Size(), 0u);
  push(1200);  // 1500 pending: dispatched at once, 1000 fit the queue
  for (int i = 0; i < 1500; ++i) {
    auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 10s);
    ASSERT_TRUE(block) << i;
    ASSERT_FALSE(block->Err) << block->Err->message();
    ASSERT_EQ(block->Alarms.size(), 1u);
    ASSERT_EQ(block->Alarms[0]->Timestamp, i);
  }
  EXPECT_EQ(api_->QueueLength(), 0u);
  api_->StopListenEvents();
}

}  // namespace
