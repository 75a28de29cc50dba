// The event bridge connection against the simulated hub over real TLS and
// WebSocket: the handshake, its failure rules, the read loop, reconnection,
// writes, a hub that goes silent, and what a stopped connection leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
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

// Runs a bridge connection against a simulated hub in the same process and checks both ends: the
// requests and invocations the hub recorded, and the messages and errors the connection's handlers
// were given. The fixture starts the hub before each test, and its Run wires both handlers to one
// mutex-guarded store, since they run on executor threads while the test thread looks on. Expected
// events are awaited by polling with a time limit, while events that must not happen are given a
// short fixed sleep to show up. The hub and the store outlive a single connection, so tests with
// several rounds reset them or compare with earlier counts. For a hub that falls silent, a TCP
// relay sits between the two and stops forwarding on demand.
constexpr const char* kEndpoint = "/api/access/onguard/openaccess/eventbridge";

// The settings the subscription gives a connection to `host`, with the
// short timings.
Settings ShortSettings(std::string host, bool insecure) {
  // Tests pass `insecure` as true because the simulated hub's certificate does not verify; with
  // false the connection already fails at negotiate.
  const oaapi::Timings t = ShortOAApiTimings();
  return Settings::ForHost(std::move(host), insecure, t, t.http_timeout);
}

// What the handlers received.
struct Received {
  // Guards both vectors. Lock it directly to look inside them, but do not call Messages() or
  // Errors() while holding it: they lock it again, and std::mutex is not recursive.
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

// A connection held as a local of a test body is destroyed before TearDown stops the hub and
// before got_ goes, which the handlers from Run write to. If the hub does not start, the fatal
// failure in SetUp keeps the test body from running.
class EventBridgeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }
  void TearDown() override { sim_.Stop(); }

  std::unique_ptr<Connection> Make(bool insecure = true) {
    return std::make_unique<Connection>(ShortSettings(sim_.HostPort(), insecure));
  }

  // The returned status covers the handshake only; messages and later errors arrive through the
  // two handlers after it returns. Both handlers write to the fixture's got_, so a second
  // connection in the same test adds to the counts of the first.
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
  // Compared undecoded, so that the order of the parameters and their escaping are both fixed. The
  // connectionData value decodes to [{"name":"Outbound"}], the form checked for the connect step
  // below.
  EXPECT_EQ(negotiate[0].query,
            "clientProtocol=1.0&connectionData=%5B%7B%22name%22%3A%22Outbound%22%7D%5D");
  EXPECT_FALSE(negotiate[0].HasHeader("Application-Id"));
  EXPECT_FALSE(negotiate[0].HasHeader("Session-Token"));

  auto connect = RequestsEndingWith(sim_, "/connect");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(ParamNames(connect[0]),
            (std::vector<std::string>{"clientProtocol", "connectionData", "connectionToken", "tid",
                                      "transport"}));
  EXPECT_EQ(connect[0].Query("clientProtocol"), sim::EventBridgeSim::kProtocolVersion);
  EXPECT_EQ(connect[0].Query("connectionToken"), sim::EventBridgeSim::kConnectionToken);
  EXPECT_EQ(connect[0].Query("connectionData"), "[{\"name\":\"Outbound\"}]");
  EXPECT_EQ(connect[0].Query("transport"), "webSockets");
  // A missing tid becomes "-1", which fails the range check below instead of throwing on an empty
  // optional.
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
  // The same parameters as connect, except that the start step carries no tid.
  EXPECT_EQ(ParamNames(start[0]), (std::vector<std::string>{"clientProtocol", "connectionData",
                                                            "connectionToken", "transport"}));
}

TEST_F(EventBridgeTest, LaterStepsUseTheNegotiatedUrl) {
  // The fixture's hub is already running, too late to give it another Url, so this test stops it
  // and uses a hub of its own. TearDown calls Stop on the fixture's hub once more.
  sim_.Stop();
  sim::OnGuardSim sim;  // routes for another Url must exist before start
  sim.bridge().SetUrl("/signalr/elsewhere");
  ASSERT_TRUE(sim.Start());
  Connection c(ShortSettings(sim.HostPort(), true));
  ASSERT_TRUE(c.Run([](Message&&) {}, [](const base::Error&) {}));
  for (const char* step : {"/connect", "/start"}) {
    auto r = RequestsEndingWith(sim, step);
    ASSERT_EQ(r.size(), 1u) << step;
    EXPECT_EQ(r[0].path, std::string("/signalr/elsewhere") + step);
  }
  // 1001 is one of the closes that lead to a reconnection, which makes the last step that must use
  // the negotiated Url visible as well.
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
  // Looked for anywhere in the error text, so a short part such as "start failed" leaves the
  // details after it open.
  const char* error_part;
};

TEST_F(EventBridgeTest, FailedStepsGiveUpWithOrWithoutTheWait) {
  // The rows show the rule: a 500 or 503 answer and an exchange that breaks off are followed by
  // the wait, while a 403 and an answer that arrives but cannot be used fail at once.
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
  const auto wait = ShortOAApiTimings().bridge_fail_wait;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim::EventBridgeSim& b = sim_.bridge();
    // The rows share one hub, so whatever an earlier row arranged is undone first; otherwise the
    // 500 from the first row would also fail the rows after it at negotiate. The init message has
    // to be given in full, with the "S" member that the last row leaves out.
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
      // This bound covers the whole handshake up to the failure, not just the missing wait, so
      // bridge_fail_wait in the short timings must stay longer than a local handshake takes.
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
  // Sent last, so its arrival also shows that the malformed text before it did not end the
  // reading.
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms)});
  ASSERT_TRUE(WaitUntil([&] { return got_.Messages() == 1 && got_.Errors() == 1; }, 5s));
  std::this_thread::sleep_for(50ms);  // room for a keep-alive wrongly handed on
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
    // The hub counts reconnections over all rows, so each row looks for one more than before. The
    // recorded requests, by contrast, are cleared per row, and exactly one reconnect request is
    // expected among them.
    const int reconnects_before = b.Reconnects();
    // The token holds a slash, and in the last row also spaces and brackets, so finding it
    // unchanged in the decoded query below also checks its escaping.
    b.SetGroupsToken(std::string("grp/") + tc.name);
    auto c = Make();
    ASSERT_TRUE(Run(*c));
    const std::size_t before = got_.Messages();
    // The id of this message must come back as messageId in the reconnect request, so the
    // connection has to remember the "C" of the latest message it read.
    const std::string last_id = b.PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms)});
    ASSERT_TRUE(WaitUntil([&] { return got_.Messages() == before + 1; }, 5s));
    tc.close(b);
    ASSERT_TRUE(b.WaitFor([&] { return b.Reconnects() == reconnects_before + 1; }));
    auto r = RequestsEndingWith(sim_, "/reconnect");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Query("messageId"), last_id);
    EXPECT_EQ(r[0].Query("groupsToken"), std::string("grp/") + tc.name);
    // The parameters of connect plus groupsToken and messageId, which tell the hub where the
    // client left off.
    EXPECT_EQ(ParamNames(r[0]),
              (std::vector<std::string>{"clientProtocol", "connectionData", "connectionToken",
                                        "groupsToken", "messageId", "tid", "transport"}));
    EXPECT_EQ(r[0].Header("Cookie"), "ogb-affinity=sim-node-7");
    // Reading goes on over the new socket, and writes use it.
    ASSERT_TRUE(b.WaitFor([&] { return b.SocketOpen(); }));
    b.PushEvents({HubEvent(1, 2, 0, 4, 12, 2000ms)});
    ASSERT_TRUE(WaitUntil([&] { return got_.Messages() == before + 2; }, 5s));
    // A successful write needs the new socket, because the old one was closed above.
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
  ASSERT_TRUE(WaitUntil([&] { return !RequestsEndingWith(sim_, "/reconnect").empty(); }, 5s));
  // Polled because the hub records the reconnect request before the connection has dealt with the
  // refusal. From then on writes fail, and that is the only sign of the end: the error handler
  // stays quiet and no second attempt is made.
  ASSERT_TRUE(WaitUntil([&] { return !c->Send(1, "outbound", "ModifySubscription", {}); }, 5s));
  EXPECT_EQ(got_.Errors(), 0u);
  EXPECT_EQ(RequestsEndingWith(sim_, "/reconnect").size(), 1u);
}

TEST_F(EventBridgeTest, OtherCloseCodesGoToTheErrorHandlerWithoutReconnect) {
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  sim_.bridge().CloseSocket(4001, "bye");
  ASSERT_TRUE(WaitUntil([&] { return got_.Errors() == 1; }, 5s));
  {
    // The lock is held only for this look at the text. Kept through the sleep below, it would
    // block a handler that wanted to report something.
    std::lock_guard lock(got_.mutex);
    EXPECT_NE(got_.errors[0].find("4001"), std::string::npos) << got_.errors[0];
  }
  std::this_thread::sleep_for(100ms);  // room for a wrong reconnection
  EXPECT_TRUE(RequestsEndingWith(sim_, "/reconnect").empty());
}

TEST_F(EventBridgeTest, SendWritesOneInvocationPerMessageAndConcurrentWritesDoNotMix) {
  auto c = Make();
  EXPECT_FALSE(c->Send(2, "outbound", "CreateSubscription", {}));  // not running yet
  ASSERT_TRUE(Run(*c));
  // Each argument is a finished JSON text that goes into "A" as it stands: the object and the
  // array appear in the expected line with their own quotes and backslash, unescaped any further.
  // An argument meant as a JSON string must therefore bring its quotes along, as the writers below
  // do. The expected text also fixes the member order and the newline at the end.
  ASSERT_TRUE(c->Send(2, "outbound", "CreateSubscription", {R"({"a":"x\"y"})", "[1,2]"}));
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("CreateSubscription", 1));
  EXPECT_EQ(sim_.bridge().Invocations()[0].text,
            "{\"I\":2,\"H\":\"outbound\",\"M\":\"CreateSubscription\",\"A\":[{\"a\":\"x\\\"y\"},[1,"
            "2]]}\n");

  std::vector<std::jthread> writers;
  // Four threads write 25 messages each, 100 in all, and each thread fills its 2000 characters
  // with a letter of its own. Parts of two messages run together would show up as a second letter
  // or as text that does not parse.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&c, t] {
      for (int i = 0; i < 25; ++i) {
        (void)c->Send(1, "outbound", "ModifySubscription",
                      {"\"" + std::string(2000, static_cast<char>('a' + t)) + "\""});
      }
    });
  }
  // Destroying the jthreads joins them, so every Send has returned before the hub's count is
  // awaited.
  writers.clear();
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("ModifySubscription", 100));
  for (const auto& inv : sim_.bridge().Invocations()) {
    // The CreateSubscription call from the start of the test is in the same record and has
    // arguments of another kind.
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
  // Joined right away, so everything below happens after Stop has returned on the other thread.
  stopper.join();
  ASSERT_TRUE(sim_.bridge().WaitFor([&] { return !sim_.bridge().SocketOpen(); }));
  sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms)});
  std::this_thread::sleep_for(100ms);  // room for a wrong delivery after the stop
  EXPECT_EQ(got_.Messages(), 0u);
  EXPECT_EQ(got_.Errors(), 0u);
  c.reset();  // waits for nothing that could still hand on
}

// What SendAsync delivered.
struct Results {
  explicit Results(base::Executor& ex = base::Executor::Shared()) : executor(ex) {}

  base::Executor& executor;
  std::mutex mutex;
  std::vector<std::string> texts;  // "ok" or the error text, in delivery order
  bool all_on_executor = true;

  std::function<void(base::Status)> Done() {
    // The callback refers to this object, so it must stay alive until each pending SendAsync has
    // delivered its result. Counting the results, or destroying the connection first, ensures
    // that.
    return [this](base::Status st) {
      std::lock_guard lock(mutex);
      texts.push_back(st ? "ok" : st.error().message());
      // Updated under the same lock as the append, so a thread that has seen the new count also
      // sees the flag that belongs to it.
      if (!executor.RunsInThisThread()) all_on_executor = false;
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
};

TEST_F(EventBridgeTest, SendAsyncDeliversEveryResultOnceOnTheExecutor) {
  auto c = Make();
  Results results;
  c->SendAsync(2, "outbound", "CreateSubscription", {}, results.Done());  // before Run
  ASSERT_TRUE(WaitUntil([&] { return results.Count() == 1; }, 5s));
  ASSERT_TRUE(Run(*c));
  for (int i = 0; i < 20; ++i) {
    // The bare number is valid JSON, so the hub gets i as an integer and the order can be compared
    // below.
    c->SendAsync(1, "outbound", "ModifySubscription", {std::to_string(i)}, results.Done());
  }
  // One result from the call before Run plus 20 from the loop; the call after Stop later makes it
  // 22. Calls that cannot be written still deliver a result, an error, so none goes missing from
  // the count.
  ASSERT_TRUE(WaitUntil([&] { return results.Count() == 21; }, 5s));
  ASSERT_TRUE(sim_.bridge().WaitForInvocations("ModifySubscription", 20));
  std::vector<int> order;
  // Reads an integer from every recorded invocation without looking at its method. That works
  // because the CreateSubscription call made before Run never reached the hub.
  for (const auto& inv : sim_.bridge().Invocations()) order.push_back(inv.A[0].get<int>());
  std::vector<int> want(20);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);  // written in the order queued
  c->Stop();
  c->SendAsync(1, "outbound", "ModifySubscription", {}, results.Done());  // after Stop
  ASSERT_TRUE(WaitUntil([&] { return results.Count() == 22; }, 5s));
  std::lock_guard lock(results.mutex);
  EXPECT_NE(results.texts.front(), "ok");
  EXPECT_EQ(std::count(results.texts.begin(), results.texts.end(), "ok"), 20);
  EXPECT_NE(results.texts.back(), "ok");
  EXPECT_TRUE(results.all_on_executor);
}

TEST_F(EventBridgeTest, StopFailsQueuedWritesAndTheDestructorWaitsForTheirResults) {
  // One executor thread, held at a gate while the writes and the Stop are
  // queued: the Stop then surely comes before all but the first write.
  base::Executor executor(1);
  // Declared before the connection and destroyed after it, because the callbacks still write here
  // while the connection's destructor waits.
  Results results(executor);
  constexpr int kWrites = 50;
  {
    Connection c(ShortSettings(sim_.HostPort(), true), executor);
    ASSERT_TRUE(Run(c));
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Posted only after Run has succeeded, since from here on the executor's single thread does
    // nothing until the gate opens. The task holds its own copy of the shared future.
    executor.Post([opened] { opened.wait(); });
    for (int i = 0; i < kWrites; ++i) {
      c.SendAsync(1, "outbound", "ModifySubscription", {std::to_string(i)}, results.Done());
    }
    // Stop has to return while the executor thread is still held at the gate, so it must not wait
    // for queued work.
    c.Stop();
    // Must come before the end of this block: the destructor waits for results that only the held
    // thread can deliver, so with the gate shut it would not return.
    gate.set_value();
  }
  // Every result was delivered, exactly once, before the destructor returned.
  ASSERT_EQ(results.Count(), static_cast<std::size_t>(kWrites));
  std::lock_guard lock(results.mutex);
  const auto ok = std::count(results.texts.begin(), results.texts.end(), "ok");
  // None or one may succeed, depending on whether the first write was already under way when Stop
  // came.
  EXPECT_LE(ok, 1);
  EXPECT_TRUE(results.all_on_executor);
}

// A slow handler holds up the messages behind it, not reading: while the
// first handler waits, the second message is read (the reconnection after
// a close carries its id) but not handed on; it follows once the first
// returns, and no two handlers ever run at once.
TEST_F(EventBridgeTest, ASlowHandlerHoldsUpTheMessagesBehindItButNotReading) {
  auto c = Make();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> handled;  // hub methods, in the order handled
  int running = 0, most_running = 0;
  bool release = false;
  ASSERT_TRUE(c->Run(
      [&](Message&& m) {
        // A unique_lock, because the wait below has to let go of the mutex. Meanwhile the test
        // thread can look at `handled`, and a second handler started by mistake could get in and
        // raise most_running to 2.
        std::unique_lock lock(mu);
        // Messages without a hub call are left out before anything is counted, so they affect
        // neither the order nor the number of running handlers.
        if (m.M.empty()) return;
        most_running = std::max(most_running, ++running);
        handled.push_back(m.M[0].M);
        cv.notify_all();
        // The limit lets the handler end by itself if the test never sets `release`. The final
        // wait of 15 seconds is longer, so it still covers that case.
        if (m.M[0].M == "First") cv.wait_for(lock, 10s, [&] { return release; });
        --running;
      },
      [](const base::Error&) {}));
  sim::EventBridgeSim& b = sim_.bridge();
  b.PushHubMessage("First", nlohmann::json::array());
  const std::string second_id = b.PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms)});
  // The close is handled while the first handler is still waiting, so the reconnection can only
  // happen if reading does not depend on the handler's return.
  b.CloseSocket(1000);
  ASSERT_TRUE(b.WaitFor([&] { return b.Reconnects() == 1; }));
  auto r = RequestsEndingWith(sim_, "/reconnect");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Query("messageId"), second_id);  // read behind the waiting handler
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handled, std::vector<std::string>{"First"});  // not handed on yet
    // Set under the mutex, so the handler cannot miss the change between testing the condition and
    // going to sleep.
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return handled.size() == 2;
      },
      15s));
  std::lock_guard lock(mu);
  EXPECT_EQ(handled, (std::vector<std::string>{"First", "OnBusinessEventReceived"}));
  EXPECT_EQ(most_running, 1);
  c->Stop();
}

// Bursts of messages sent back to back reach the handler in the order sent,
// each once.
TEST_F(EventBridgeTest, BurstsOfMessagesReachTheHandlerInTheOrderSent) {
  // 250 bursts of 20 make 5000 messages.
  constexpr int kBursts = 250, kBurst = 20;
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  std::vector<std::string> sent;  // message ids ("C"), in the order sent
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int k = 0; k < kBurst; ++k) {
      const int i = burst * kBurst + k;
      sent.push_back(sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms * i)}));
    }
    std::this_thread::sleep_for(1ms);  // the next burst a moment later
  }
  ASSERT_TRUE(WaitUntil([&] { return got_.Messages() == sent.size(); }, 15s));
  std::map<std::string, std::size_t> index;
  // Turns each message id into its place in the sending order. This relies on the hub giving each
  // message its own id; an id that was never sent makes at() below throw.
  for (std::size_t i = 0; i < sent.size(); ++i) index[sent[i]] = i;
  std::lock_guard lock(got_.mutex);
  // Messages handed on after one sent later than them.
  int out_of_order = 0;
  std::size_t latest = 0;
  for (std::size_t k = 0; k < got_.messages.size(); ++k) {
    ASSERT_TRUE(got_.messages[k].C.has_value());
    const std::size_t i = index.at(*got_.messages[k].C);
    // Compares with the highest place seen so far, not with the previous message. For arrivals 0,
    // 2, 1, 3 only 1 is counted, because 2 came before it; 3 is in order again.
    if (k > 0 && i < latest) ++out_of_order;
    latest = std::max(latest, i);
  }
  EXPECT_EQ(out_of_order, 0) << "of " << sent.size() << " messages";
  EXPECT_EQ(got_.messages.size(), sent.size());
  c->Stop();
}

TEST_F(EventBridgeTest, NoHandlerRunsAfterTheDestructorReturns) {
  // Repeated because each round catches the destructor at a different point in the handlers' work.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto c = Make();
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    std::atomic<int> handled{0};
    ASSERT_TRUE(c->Run(
        [&](Message&&) {
          std::this_thread::sleep_for(2ms);  // handlers still busy when it goes
          if (destroyed) ++late;
          ++handled;
        },
        [&](const base::Error&) {
          if (destroyed) ++late;
        }));
    for (int i = 0; i < 30; ++i)
      sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::milliseconds(1000 + i))});
    // Three of 30 messages are enough: at 2 ms each the others need some 50 ms more, so the
    // destructor meets both a busy handler and a queue behind it.
    ASSERT_TRUE(WaitUntil([&] { return handled >= 3; }, 5s));
    c.reset();  // from this thread, while handlers still run and wait
    // Set only once the destructor has returned. A handler that finishes while the destructor
    // waits for it is allowed and not counted as late; one that wakes up afterwards is.
    destroyed = true;
    const int at_destruction = handled;
    std::this_thread::sleep_for(50ms);  // room for a wrong late handler
    EXPECT_EQ(late, 0);
    EXPECT_EQ(handled, at_destruction);
  }
}

TEST_F(EventBridgeTest, RunsOnAnExecutorOfItsOwn) {
  base::Executor executor(1);
  std::atomic<bool> on_executor{false};
  std::atomic<int> got{0};
  {
    Connection c(ShortSettings(sim_.HostPort(), true), executor);
    ASSERT_TRUE(c.Run(
        [&](Message&&) {
          // Stored before the counter goes up, so once the test thread sees got == 1 the flag is
          // valid.
          on_executor = executor.RunsInThisThread();
          ++got;
        },
        [](const base::Error&) {}));
    sim_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms)});
    ASSERT_TRUE(WaitUntil([&] { return got == 1; }, 5s));
    std::promise<base::Status> sent;
    c.SendAsync(1, "outbound", "Ping", {}, [&](base::Status st) { sent.set_value(st); });
    // Waiting for the result also keeps the promise, which the callback holds by reference, alive
    // until it has been set.
    EXPECT_TRUE(sent.get_future().get());
    c.Stop();
  }
  EXPECT_TRUE(on_executor);
  // Its socket work ends on that executor; the connection is released.
  ASSERT_TRUE(WaitUntil([] { return Connection::Alive() == 0; }, 5s));
}

// The threads of this process.
std::size_t ProcessThreads() {
  // Linux lists one directory per thread of the process here, including threads that belong to the
  // simulated hub.
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(EventBridgeTest, ListeningAndStoppingManyTimesHoldsNoThreadsOrConnections) {
  {  // the first connection starts the shared executor and its resolver
    auto c = Make();
    ASSERT_TRUE(Run(*c));
  }
  // A connection can outlive its owner's object for a moment while its socket work ends, so the
  // baseline is taken only after the count is back to zero.
  ASSERT_TRUE(WaitUntil([] { return Connection::Alive() == 0; }, 5s));
  const std::size_t threads_before = ProcessThreads();
  // A single thread left behind per round would add 50, far above the two extra threads allowed at
  // the end.
  for (int i = 0; i < 50; ++i) {
    auto c = Make();
    ASSERT_TRUE(Run(*c)) << "round " << i;
    ASSERT_TRUE(c->Send(1, "outbound", "ModifySubscription", {}));
    c->Stop();
  }
  ASSERT_TRUE(WaitUntil([] { return Connection::Alive() == 0; }, 5s));
  // The simulated hub's own threads may come and go a little.
  EXPECT_LE(ProcessThreads(), threads_before + 2);
}

// The client sockets connected to `port` of 127.0.0.1 with their timer kind
// in /proc/net/tcp ("02": the keep-alive timer is running).
std::vector<std::string> ClientTimers(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::string> timers;
  char want[8];
  // The table prints ports as four upper-case hex digits, so 8443 is looked for as "20FB".
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer;
    fields >> sl >> local >> remote >> state >> queues >> timer;
    if (state != "01") continue;  // established only
    // Matching the remote port picks the client's end only. The hub's end of the same connection
    // is in the table too, but with this port as its local one.
    if (remote.substr(remote.find(':') + 1) != want) continue;
    // The column has the form kind, colon, time left; the first two characters are the kind.
    timers.push_back(timer.substr(0, 2));
  }
  return timers;
}

TEST_F(EventBridgeTest, TcpKeepAliveIsOnForTheWebSocket) {
  const int port = std::stoi(sim_.HostPort().substr(sim_.HostPort().rfind(':') + 1));
  auto c = Make();
  // The check that follows wants exactly one connection with the keep-alive timer. It is polled
  // because sockets of the handshake requests may still be closing, and because the table shows
  // another timer kind while sent data waits for its acknowledgement.
  ASSERT_TRUE(Run(*c));
  // Only the WebSocket stays connected to the hub after Run.
  ASSERT_TRUE(WaitUntil([&] { return ClientTimers(port) == std::vector<std::string>{"02"}; }, 5s))
      << ::testing::PrintToString(ClientTimers(port));
  c->Stop();
}

// A TCP relay between the connection and the simulated hub that can play
// dead: once frozen it swallows everything in both directions and closes
// nothing, as a hub whose host vanished (no FIN, no reset).
class FreezingRelay {
 public:
  explicit FreezingRelay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname reads it back below for HostPort().
    addr.sin_port = 0;
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "relay cannot listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }

  // The order matters. The acceptor is joined first, so no pump is added afterwards; then each
  // pump is told to stop before the first is joined, so their waits overlap; and the descriptors
  // are closed last, because a pump could otherwise use a number that has since been given to
  // another file.
  ~FreezingRelay() {
    acceptor_.request_stop();
    acceptor_.join();
    std::vector<std::jthread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    for (auto& p : pumps) p.request_stop();
    pumps.clear();  // joins
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // There is no way back. Running pumps see the flag after their next read, and a connection
  // accepted later gets no upstream at all.
  void Freeze() { frozen_ = true; }
  int Accepted() const { return accepted_; }

 private:
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms limit lets the loop notice a stop request; a plain blocking accept would not
      // return for one.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      // Counted even when frozen, which lets a test see a reconnection attempt that never reaches
      // the hub.
      ++accepted_;
      int upstream = -1;
      if (!frozen_) {
        upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(upstream);
          // Without an upstream the client is kept open and what it sends is swallowed, the same
          // as for a connection made after the freeze.
          upstream = -1;
        }
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      if (upstream >= 0) fds_.push_back(upstream);
      // One pump per direction. With no upstream only the client's side is read, and that pump has
      // nowhere to write.
      pumps_.emplace_back(
          [this, client, upstream](std::stop_token s) { Pump(s, client, upstream); });
      if (upstream >= 0) {
        pumps_.emplace_back(
            [this, client, upstream](std::stop_token s) { Pump(s, upstream, client); });
      }
    }
  }

  // Copies from `from` to `to` until either ends; swallows once frozen.
  void Pump(std::stop_token st, int from, int to) {
    char buf[16384];
    while (!st.stop_requested()) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        // Passes on just the end of this direction, so the other pump can still deliver what is on
        // its way back. Once frozen the end is hidden from the other side too.
        if (!frozen_ && to >= 0) ::shutdown(to, SHUT_WR);
        return;
      }
      // Still reads while discarding. If it stopped reading, the socket buffers would fill up and
      // the sender would notice, instead of writing into the void.
      if (frozen_ || to < 0) continue;
      // A write may take less than it was given: if 10000 of 16384 bytes go out, the next round
      // sends the remaining 6384 from offset 10000.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }

  const int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;  // guards pumps_ and fds_
  std::vector<std::jthread> pumps_;
  std::vector<int> fds_;
  std::jthread acceptor_;  // last: starts once the fields above exist
};

std::string NegotiateReply(std::optional<double> keep_alive_timeout) {
  nlohmann::ordered_json body = {
      {"Url", kEndpoint},
      {"ConnectionToken", sim::EventBridgeSim::kConnectionToken},
      {"ConnectionId", "sim-connection-1"},
      {"ProtocolVersion", sim::EventBridgeSim::kProtocolVersion},
  };
  // Left out altogether when no value is given, rather than sent as null or zero, so that the
  // connection falls back on the idle time in its settings.
  if (keep_alive_timeout) body["KeepAliveTimeout"] = *keep_alive_timeout;
  return body.dump();
}

TEST_F(EventBridgeTest, SilentHubIsDroppedAfterTheIdleTimeAndWritesFail) {
  struct Case {
    const char* name;
    std::optional<double> negotiated;  // "KeepAliveTimeout" in seconds
    std::chrono::milliseconds idle_setting;
  };
  // In the first row the setting of 60 s is far beyond the 10 s allowed for the drop, so the test
  // passes only if the negotiated 0.5 s takes precedence. In the second the hub names no time and
  // the 500 ms setting applies.
  const std::vector<Case> cases = {
      {"negotiated keep-alive timeout", 0.5, 60s},
      {"default idle time", std::nullopt, 500ms},
  };
  const int hub_port = std::stoi(sim_.HostPort().substr(sim_.HostPort().rfind(':') + 1));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim_.bridge().SetNegotiateReply(Reply(200, NegotiateReply(tc.negotiated)));
    FreezingRelay relay(hub_port);
    Settings settings = ShortSettings(relay.HostPort(), true);
    settings.timings.bridge_idle_timeout = tc.idle_setting;
    auto c = std::make_unique<Connection>(settings);
    ASSERT_TRUE(Run(*c));
    ASSERT_TRUE(c->Send(1, "outbound", "ModifySubscription", {}));
    // The handshake has already made connections through the relay, so only an increase over this
    // number shows the attempt to reconnect.
    const int accepted = relay.Accepted();
    relay.Freeze();
    // Writes still go into the void at first; once the idle time has passed
    // without a frame or a pong the connection counts as dropped (1006) and
    // they fail, while the one reconnect is tried.
    EXPECT_TRUE(WaitUntil([&] { return !c->Send(1, "outbound", "ModifySubscription", {}); }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return relay.Accepted() > accepted; }, 10s));
    {  // a drop takes the reconnect path, not the error handler
      std::lock_guard lock(got_.mutex);
      EXPECT_TRUE(got_.errors.empty()) << got_.errors.front();
    }
    c->Stop();
    c.reset();
  }
  sim_.bridge().SetNegotiateReply(std::nullopt);
}

TEST_F(EventBridgeTest, SilentButLiveHubAnswersPingsAndStaysConnected) {
  Settings settings = ShortSettings(sim_.HostPort(), true);
  settings.timings.bridge_idle_timeout = 800ms;
  Connection c(settings);
  ASSERT_TRUE(Run(c));
  std::this_thread::sleep_for(2500ms);  // three idle times without a message
  EXPECT_TRUE(c.Send(1, "outbound", "ModifySubscription", {}));
  // Needed beside the successful write, which would also succeed after a drop followed by a
  // reconnection.
  EXPECT_EQ(sim_.bridge().Reconnects(), 0);
  EXPECT_EQ(got_.Errors(), 0u);
  c.Stop();
}

TEST(EventBridgeMessageTest, ReadsMembersAndRefusesWrongKinds) {
  // One reader serves the whole test, so the last read also shows that it still works after the
  // refused texts before it.
  oaapi::eventbridge::MessageReader reader;
  auto m = reader.Read(
      R"({"C":"d-1","G":"g","I":"2","R":{"Id":7},"E":"bad","S":1,)"
      R"("M":[{"H":"Outbound","M":"OnBusinessEventReceived","A":[{"x":1.5,"y":"t","z":null}]}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->C, "d-1");
  EXPECT_EQ(m->G, "g");
  EXPECT_EQ(m->I, "2");
  // Kept as JSON text, unlike the arguments in "A", which are turned into values.
  EXPECT_EQ(m->R, R"({"Id":7})");
  EXPECT_EQ(m->E, "bad");
  EXPECT_EQ(m->S, 1.0);
  ASSERT_EQ(m->M.size(), 1u);
  ASSERT_EQ(m->M[0].A.size(), 1u);
  const auto* event = m->M[0].A[0].AsObject();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->size(), 3u);
  // Members are reached by position, so an object must keep them in the order they were written.
  EXPECT_EQ(*(*event)[0].second.AsNumber(), 1.5);
  EXPECT_TRUE((*event)[2].second.IsNull());

  // In turn: a top level that is no object, a number for a text, an object for the list, a list
  // item that is no object, a text cut short, and an empty one.
  for (const char* bad : {"[1]", R"({"C":1})", R"({"M":{}})", R"({"M":[1]})", "{", ""}) {
    EXPECT_FALSE(reader.Read(bad)) << bad;
  }
  // A null member counts as absent, the same as one not given, whereas the null inside an argument
  // above stays as a value.
  auto absent = reader.Read(R"({"C":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->C);
  EXPECT_FALSE(absent->R);
}

}  // namespace
