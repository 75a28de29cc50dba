// The live subscription: the filter and the conversion as tables, and
// listening against the simulated hub over real TLS and WebSocket.
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events_fixture.h"
#include "oaapi/api.h"
#include "oaapi/eventbridge/message.h"
#include "oaapi/live_events.h"

namespace {

using namespace events_test;
using oaapi::RawEvent;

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
    oaapi::EventFilterRes verdict;
  };
  const Case cases[] = {
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":2999})", 3},
      {R"({"controller_id":1.9,"device_id":2.2,"subdevice_id":0.5,"event_type":4.1,"event_subtype":12.9,"timestamp":1})", 3},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12})", 1},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":null})", 1},
      {R"({"controller_id":9,"device_id":2,"subdevice_id":0,"event_type":99,"event_subtype":12,"timestamp":1})", 2},
      {R"({"controller_id":9,"device_id":2,"subdevice_id":0,"timestamp":1})", 2},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":5,"event_subtype":12,"timestamp":1})", 2},
      {R"({"controller_id":"1","device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":1})", 1},
      {R"({"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":1})", 1},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"timestamp":1})", 1},
      {R"({"controller_id":-1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":1})", 1},
      {R"({"controller_id":1e30,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":1})", 1},
      {R"({"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":-1})", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oaapi::isEventFiltered(Raw(c.event), devices, types), c.verdict) << c.event;
  }
}

TEST(LiveEventFilterTest, RoundingTiesToEven) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0"},   {1.5, "2"},   {2.5, "2"},   {-0.5, "-0"},  {-1.5, "-2"},
      {12.7, "13"}, {42, "42"},   {-7, "-7"},   {1e20, "100000000000000000000"},
      {0, "0"},     {0.49999999999999994, "0"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(oaapi::formatRounded(value), text) << value;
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
       "001/002/000", "004/012", 2, "001/002/000004/0122",
       {{"controller_id", "1"}, {"event_type", "4"}, {"description", "Door"},
        {"must_acknowledge", "false"}}},
      // Must-acknowledge: the first flag wins, the second counts alone,
      // flags that are not booleans count as absent.
      {R"({"must_acknowledge":true,"alarm_must_acknowledge":false,"timestamp":-1999})",
       "-01/-01/-01", "-01/-01", -1, "-01/-01/-01-01/-01-1", {{"must_acknowledge", "true"}}},
      {R"({"alarm_must_acknowledge":true})", "-01/-01/-01", "-01/-01", 0,
       "-01/-01/-01-01/-010", {{"must_acknowledge", "true"}}},
      {R"({"must_acknowledge":"yes","alarm_must_acknowledge":true})", "-01/-01/-01", "-01/-01", 0,
       "-01/-01/-01-01/-010", {{"must_acknowledge", "true"}}},
      {R"({"must_acknowledge":1})", "-01/-01/-01", "-01/-01", 0, "-01/-01/-01-01/-010",
       {{"must_acknowledge", "false"}}},
      // Numbers "%.0f", booleans as words, null/arrays/objects and the
      // InternalID member left out, texts unchanged.
      {R"({"serial_number":2.5,"ack":false,"n":null,"a":[1],"o":{"x":1},"InternalID":"x","t":"a\"b","controller_id":5,"event_type":19})",
       "005/-01/-01", "019/-01", 0, "005/-01/-01019/-010",
       {{"serial_number", "2"}, {"ack", "false"}, {"t", "a\"b"}, {"controller_id", "5"},
        {"event_type", "19"}, {"must_acknowledge", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    types::LnlAlarm a = oaapi::mapToAlarm(Raw(c.event));
    EXPECT_EQ(a.Sourceid, c.sourceid);
    EXPECT_EQ(a.Typeid, c.typeid_);
    EXPECT_EQ(a.Timestamp, c.timestamp);
    EXPECT_EQ(a.InternalID, c.internal_id);
    EXPECT_EQ(*a.Parameters, c.params);
    EXPECT_TRUE(a.Typename.empty());
    EXPECT_TRUE(a.Sourcename.empty());
  }
  // The printed form: compact, keys sorted.
  EXPECT_EQ(oaapi::parametersJson({{"b", "2"}, {"a", "x\"y\n"}, {"B", ""}}),
            R"({"B":"","a":"x\"y\n","b":"2"})");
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
                                       base::Timings timings = FastTimings()) {
    auto api = oaapi::NewOAApi("1.0", session_, sim_.BaseUrl(), true, base::QuietOAApiLogger(),
                               nullptr, sub_id, "app-1", timings);
    EXPECT_TRUE(api);
    (*api)->InitAppid();
    return *api;
  }

  std::vector<types::LnlObj> Devices() { return {{"001/002/000", "Front door", ""}}; }
  std::vector<types::LnlEventType> Types() { return {{"004/012", "Granted"}}; }

  std::shared_ptr<oaapi::AlarmQueue> Listen(bool durable = false) {
    auto listening = api_->ListenEvents(Devices(), Types(), durable);
    EXPECT_TRUE(listening) << listening.error().message();
    return listening ? listening->first : nullptr;
  }

  sim::OnGuardSim sim_;
  std::string session_;
  std::shared_ptr<oaapi::OAApi> api_;
};

TEST_F(SubscriptionTest, CreatesSubscriptionAndDeliversOneBlockPerAcceptedEventInOrder) {
  api_ = Client();
  testing::internal::CaptureStdout();
  auto queue = Listen();
  ASSERT_TRUE(queue);
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("CreateSubscription", 1));
  auto create = sim_.bridge().Invocations()[0];
  EXPECT_EQ(create.text,
            "{\"I\":2,\"H\":\"outbound\",\"M\":\"CreateSubscription\",\"A\":["
            "{\"SessionToken\":\"" + session_ + "\",\"ApplicationId\":\"app-1\"},"
            "{\"Id\":0,\"Description\":\"\",\"Filter\":\"business_event_class eq 'hardware_event'\","
            "\"Is_durable\":false}]}\n");
  ASSERT_TRUE(WaitUntil([&] { return api_->SubId() == 1001; }));

  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 3000), HubEvent(9, 9, 9, 4, 12, 3000),
                            HubEvent(1, 2, 0, 4, 12, 4000), nlohmann::json{{"foo", 1}},
                            HubEvent(1, 2, 0, 4, 12, 5000), "not an event"});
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
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(R"({"controller_id":"1","description":"Access Granted","event_type":"4","must_acknowledge":"false"})"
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
  base::Timings t = FastTimings();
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
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 7000)});
  auto block = queue->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
  ASSERT_TRUE(block);
  ASSERT_FALSE(block->Err) << block->Err->message();
  EXPECT_EQ(block->Alarms[0]->Timestamp, 7);
}

TEST_F(SubscriptionTest, StopLeavesTheQueueOpenAndEmptyAndPendingEventsCounted) {
  base::Timings t = FastTimings();
  t.dispatch_period = std::chrono::hours(1);  // nothing is dispatched
  api_ = Client(0, t);
  EXPECT_EQ(api_->QueueLength(), 0u);
  auto queue = Listen();
  ASSERT_TRUE(queue);
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000), HubEvent(1, 2, 0, 4, 12, 2000)});
  ASSERT_TRUE(WaitUntil([&] { return api_->QueueLength() == 2; }));
  testing::internal::CaptureStdout();
  api_->StopListenEvents();
  const std::string traces = testing::internal::GetCapturedStdout();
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

}  // namespace
