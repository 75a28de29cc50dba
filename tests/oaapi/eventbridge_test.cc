// The event bridge connection against the simulated hub over real TLS and
// WebSocket: the handshake, its failure rules, the read loop, reconnection
// and writes.
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "events_fixture.h"
#include "oaapi/eventbridge/connection.h"
#include "oaapi/eventbridge/message.h"

namespace {

using namespace events_test;
using oaapi::eventbridge::Connection;
using oaapi::eventbridge::Message;
using oaapi::eventbridge::Settings;

constexpr const char* kEndpoint = "/api/access/onguard/openaccess/eventbridge";

// What the handlers received.
struct Received {
  std::mutex mutex;
  std::vector<Message> messages;
  std::vector<std::string> errors;

  std::size_t Messages() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  std::size_t Errors() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

class EventBridgeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }
  void TearDown() override { sim_.Stop(); }

  std::unique_ptr<Connection> Make(bool insecure = true) {
    return std::make_unique<Connection>(
        Settings::ForHost(sim_.HostPort(), insecure, FastTimings()));
  }

  base::Status Run(Connection& c) {
    return c.Run(
        [this](Message&& m) {
          std::lock_guard lock(got_.mutex);
          got_.messages.push_back(std::move(m));
        },
        [this](const base::Error& e) {
          std::lock_guard lock(got_.mutex);
          got_.errors.push_back(e.message());
        });
  }

  sim::OnGuardSim sim_;
  Received got_;
};

TEST_F(EventBridgeTest, HandshakeSendsStepsWithSortedQueriesAndNegotiateCookie) {
  auto c = Make();
  ASSERT_TRUE(Run(*c));

  auto negotiate = RequestsEndingWith(sim_, "/negotiate");
  ASSERT_EQ(negotiate.size(), 1u);
  EXPECT_EQ(negotiate[0].path, std::string(kEndpoint) + "/negotiate");
  EXPECT_EQ(negotiate[0].query,
            "clientProtocol=1.0&connectionData=%5B%7B%22name%22%3A%22Outbound%22%7D%5D");
  EXPECT_FALSE(negotiate[0].HasHeader("Application-Id"));
  EXPECT_FALSE(negotiate[0].HasHeader("Session-Token"));

  auto connect = RequestsEndingWith(sim_, "/connect");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(ParamNames(connect[0]),
            (std::vector<std::string>{"clientProtocol", "connectionData", "connectionToken",
                                      "tid", "transport"}));
  EXPECT_EQ(connect[0].Query("clientProtocol"), sim::EventBridgeSim::kProtocolVersion);
  EXPECT_EQ(connect[0].Query("connectionToken"), sim::EventBridgeSim::kConnectionToken);
  EXPECT_EQ(connect[0].Query("connectionData"), "[{\"name\":\"Outbound\"}]");
  EXPECT_EQ(connect[0].Query("transport"), "webSockets");
  const int tid = std::stoi(connect[0].Query("tid").value_or("-1"));
  EXPECT_GE(tid, 0);
  EXPECT_LE(tid, 10);
  // The token holds '+', '/' and '=': all escaped on the wire.
  EXPECT_NE(connect[0].query.find("connectionToken=tok%2Ben%2F1%3D"), std::string::npos);
  // The cookie negotiate set rides on the WebSocket upgrade.
  EXPECT_EQ(connect[0].Header("Cookie"), "ogb-affinity=sim-node-7");
  EXPECT_EQ(connect[0].Header("Host"), sim_.HostPort());

  auto start = RequestsEndingWith(sim_, "/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(ParamNames(start[0]),
            (std::vector<std::string>{"clientProtocol", "connectionData", "connectionToken",
                                      "transport"}));
}

TEST_F(EventBridgeTest, LaterStepsUseTheNegotiatedUrl) {
  sim_.Stop();
  sim::OnGuardSim sim;  // routes for another Url must exist before start
  sim.bridge().SetUrl("/signalr/elsewhere");
  ASSERT_TRUE(sim.Start());
  Connection c(Settings::ForHost(sim.HostPort(), true, FastTimings()));
  ASSERT_TRUE(c.Run([](Message&&) {}, [](const base::Error&) {}));
  for (const char* step : {"/connect", "/start"}) {
    auto r = RequestsEndingWith(sim, step);
    ASSERT_EQ(r.size(), 1u) << step;
    EXPECT_EQ(r[0].path, std::string("/signalr/elsewhere") + step);
  }
  sim.bridge().CloseSocket(1001);
  ASSERT_TRUE(sim.bridge().WaitFor([&] { return sim.bridge().Reconnects() == 1; }));
  auto r = RequestsEndingWith(sim, "/reconnect");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, "/signalr/elsewhere/reconnect");
  c.Stop();
  sim.Stop();
}

// Each failed step: whether Run waits the configured time before giving up.
struct StepFailureCase {
  const char* name;
  std::function<void(sim::EventBridgeSim&)> arrange;
  bool waits;
  const char* error_part;
};

TEST_F(EventBridgeTest, FailedStepsGiveUpWithOrWithoutTheWait) {
  const std::vector<StepFailureCase> cases = {
      {"negotiate 500", [](auto& b) { b.SetNegotiateReply(Reply(500, "down")); }, true,
       "negotiate failed: [Code 500] down"},
      {"negotiate not JSON", [](auto& b) { b.SetNegotiateReply(Reply(200, "<html>")); }, false,
       "negotiate failed"},
      {"connect 503", [](auto& b) { b.SetConnectRefusal(Reply(503, "busy")); }, true,
       "connect failed: [Code 503] busy"},
      {"connect 403", [](auto& b) { b.SetConnectRefusal(Reply(403, "no")); }, false,
       "connect failed: [Code 403] no"},
      {"connect without answer", [](auto& b) { b.SetConnectRefusal(Dropped()); }, true,
       "connect failed"},
      {"start not started", [](auto& b) { b.SetStartReply(Reply(200, R"({"Response":"no"})")); },
       false, "start failed"},
      {"start exchange fails", [](auto& b) { b.SetStartReply(Dropped()); }, true, "start failed"},
      {"first message without S", [](auto& b) { b.SetInitMessage(R"({"C":"x"})"); }, false,
       "first message"},
  };
  const auto wait = FastTimings().bridge_fail_wait;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim::EventBridgeSim& b = sim_.bridge();
    b.SetNegotiateReply(std::nullopt);
    b.SetStartReply(std::nullopt);
    b.SetConnectRefusal(std::nullopt);
    b.SetInitMessage(R"({"C":"s-0,0","S":1,"M":[]})");
    tc.arrange(b);
    auto c = Make();
    const auto begun = std::chrono::steady_clock::now();
    auto st = Run(*c);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(tc.error_part), std::string::npos) << st.error().message();
    if (tc.waits) {
      EXPECT_GE(took, wait);
    } else {
      EXPECT_LT(took, wait);
    }
  }
}

TEST_F(EventBridgeTest, UnverifiedCertificateIsRefusedUnlessInsecure) {
  auto c = Make(/*insecure=*/false);
  auto st = Run(*c);
  ASSERT_FALSE(st);
  // The TLS handshake of the first step fails: no request reaches the hub.
  EXPECT_NE(st.error().message().find("negotiate failed"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(RequestsEndingWith(sim_, "/negotiate").empty());
}

TEST_F(EventBridgeTest, KeepAlivesAreIgnoredAndBadJsonGoesToTheErrorHandler) {
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  sim_.bridge().SendKeepAlive();
  sim_.bridge().PushRaw("{not json");
  sim_.bridge().SendKeepAlive();
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000)});
  ASSERT_TRUE(WaitUntil([&] { return got_.Messages() == 1 && got_.Errors() == 1; }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(got_.mutex);
  ASSERT_EQ(got_.messages.size(), 1u);  // neither keep-alive reached a handler
  ASSERT_EQ(got_.messages[0].M.size(), 1u);
  EXPECT_EQ(got_.messages[0].M[0].M, "OnBusinessEventReceived");
  EXPECT_EQ(got_.errors.size(), 1u);
}

TEST_F(EventBridgeTest, ReconnectsOnceAfterNormalClosesCarryingMessageIdAndGroupsToken) {
  struct Case {
    const char* name;
    std::function<void(sim::EventBridgeSim&)> close;
  };
  const std::vector<Case> cases = {
      {"1000", [](auto& b) { b.CloseSocket(1000); }},
      {"1001", [](auto& b) { b.CloseSocket(1001, "going away"); }},
      {"1006 (no close frame)", [](auto& b) { b.DropSocket(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim_.ClearRequests();
    sim::EventBridgeSim& b = sim_.bridge();
    const int reconnects_before = b.Reconnects();
    b.SetGroupsToken(std::string("grp/") + tc.name);
    auto c = Make();
    ASSERT_TRUE(Run(*c));
    const std::size_t before = got_.Messages();
    const std::string last_id = b.PushEvents({HubEvent(1, 2, 0, 4, 12, 1000)});
    ASSERT_TRUE(WaitUntil([&] { return got_.Messages() == before + 1; }));
    tc.close(b);
    ASSERT_TRUE(b.WaitFor([&] { return b.Reconnects() == reconnects_before + 1; }));
    auto r = RequestsEndingWith(sim_, "/reconnect");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Query("messageId"), last_id);
    EXPECT_EQ(r[0].Query("groupsToken"), std::string("grp/") + tc.name);
    EXPECT_EQ(ParamNames(r[0]),
              (std::vector<std::string>{"clientProtocol", "connectionData", "connectionToken",
                                        "groupsToken", "messageId", "tid", "transport"}));
    EXPECT_EQ(r[0].Header("Cookie"), "ogb-affinity=sim-node-7");
    // Reading goes on over the new socket, and writes use it.
    ASSERT_TRUE(b.WaitFor([&] { return b.SocketOpen(); }));
    b.PushEvents({HubEvent(1, 2, 0, 4, 12, 2000)});
    ASSERT_TRUE(WaitUntil([&] { return got_.Messages() == before + 2; }));
    EXPECT_TRUE(c->Send(1, "outbound", "Ping", {}));
    EXPECT_EQ(got_.Errors(), 0u);
    c->Stop();
  }
}

TEST_F(EventBridgeTest, FailedReconnectEndsSilentlyAndWritesFail) {
  sim_.bridge().SetReconnectRefusal(Reply(403, "gone"));
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  sim_.bridge().CloseSocket(1001);
  ASSERT_TRUE(WaitUntil([&] { return !RequestsEndingWith(sim_, "/reconnect").empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return !c->Send(1, "outbound", "ModifySubscription", {}); }));
  EXPECT_EQ(got_.Errors(), 0u);
  EXPECT_EQ(RequestsEndingWith(sim_, "/reconnect").size(), 1u);
}

TEST_F(EventBridgeTest, OtherCloseCodesGoToTheErrorHandlerWithoutReconnect) {
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  sim_.bridge().CloseSocket(4001, "bye");
  ASSERT_TRUE(WaitUntil([&] { return got_.Errors() == 1; }));
  {
    std::lock_guard lock(got_.mutex);
    EXPECT_NE(got_.errors[0].find("4001"), std::string::npos) << got_.errors[0];
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(RequestsEndingWith(sim_, "/reconnect").empty());
}

TEST_F(EventBridgeTest, SendWritesOneInvocationPerMessageAndConcurrentWritesDoNotMix) {
  auto c = Make();
  EXPECT_FALSE(c->Send(2, "outbound", "CreateSubscription", {}));  // not running yet
  ASSERT_TRUE(Run(*c));
  ASSERT_TRUE(c->Send(2, "outbound", "CreateSubscription", {R"({"a":"x\"y"})", "[1,2]"}));
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("CreateSubscription", 1));
  EXPECT_EQ(sim_.bridge().Invocations()[0].text,
            "{\"I\":2,\"H\":\"outbound\",\"M\":\"CreateSubscription\",\"A\":[{\"a\":\"x\\\"y\"},[1,2]]}\n");

  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&c, t] {
      for (int i = 0; i < 25; ++i) {
        (void)c->Send(1, "outbound", "ModifySubscription",
                      {"\"" + std::string(2000, static_cast<char>('a' + t)) + "\""});
      }
    });
  }
  writers.clear();
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("ModifySubscription", 100));
  for (const auto& inv : sim_.bridge().Invocations()) {
    if (inv.M != "ModifySubscription") continue;
    ASSERT_EQ(inv.A.size(), 1u);
    const std::string arg = inv.A[0].get<std::string>();
    EXPECT_EQ(arg, std::string(2000, arg[0]));  // each message whole, unmixed
  }
  c->Stop();
  EXPECT_FALSE(c->Send(1, "outbound", "ModifySubscription", {}));
}

TEST_F(EventBridgeTest, StopFromAnotherThreadEndsReadingAndHandsOnNothing) {
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  std::jthread stopper([&] { c->Stop(); });
  stopper.join();
  ASSERT_TRUE(sim_.bridge().WaitFor([&] { return !sim_.bridge().SocketOpen(); }));
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000)});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got_.Messages(), 0u);
  EXPECT_EQ(got_.Errors(), 0u);
  c.reset();  // joins every thread it started
}

TEST(EventBridgeMessageTest, ReadsMembersAndRefusesWrongKinds) {
  oaapi::eventbridge::MessageReader reader;
  auto m = reader.Read(
      R"({"C":"d-1","G":"g","I":"2","R":{"Id":7},"E":"bad","S":1,)"
      R"("M":[{"H":"Outbound","M":"OnBusinessEventReceived","A":[{"x":1.5,"y":"t","z":null}]}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->C, "d-1");
  EXPECT_EQ(m->G, "g");
  EXPECT_EQ(m->I, "2");
  EXPECT_EQ(m->R, R"({"Id":7})");
  EXPECT_EQ(m->E, "bad");
  EXPECT_EQ(m->S, 1.0);
  ASSERT_EQ(m->M.size(), 1u);
  ASSERT_EQ(m->M[0].A.size(), 1u);
  const auto* event = m->M[0].A[0].AsObject();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->size(), 3u);
  EXPECT_EQ(*(*event)[0].second.AsNumber(), 1.5);
  EXPECT_TRUE((*event)[2].second.IsNull());

  for (const char* bad : {"[1]", R"({"C":1})", R"({"M":{}})", R"({"M":[1]})", "{", ""}) {
    EXPECT_FALSE(reader.Read(bad)) << bad;
  }
  auto absent = reader.Read(R"({"C":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->C);
  EXPECT_FALSE(absent->R);
}

}  // namespace
