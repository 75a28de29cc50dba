// ZenthraClient and its pool against the simulated platform.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "common/wait.h"
#include "lenel-gateway.pb.h"
#include "raw_peer.h"
#include "zenthra/event_block.h"
#include "zenthra/qorv_lenel_helper.h"
#include "zenthra/zenthra.h"
#include "zenthra/zenthra_sim.h"

namespace zenthra {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// Builds the event most tests send. A level of -1 stands for no level, so no "eventtype" parameter
// goes out for it. The timestamp also ends the external id: ts 100 gives "005/002/000019/000100",
// so tests can tell events apart by either value.
std::shared_ptr<types::ZenthraEvent> Event(int64_t ts, int64_t level = -1,
                                           types::ParamMap props = {}) {
  auto e = std::make_shared<types::ZenthraEvent>();
  e->Msg = "Access Granted [Cardholder: Ann Lee]";
  e->EventType = level;
  e->Objid = "cam-7";
  e->LenelEventType = "019/000";
  e->LenelObjId = "005/002/000";
  e->Properties = std::make_shared<types::ParamMap>(std::move(props));
  e->Timestamp = ts;
  e->ExternalID = types::MakeInternalID("005/002/000", "019/000", ts);
  return e;
}

// Each test gets its own simulated platform and its own copy of the timings, so a limit shortened
// in one test does not carry over to the next. The client pool is different: it is reached through
// free functions keyed by URL, not through the fixture, so tests release the references they take.
class ZenthraClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so no test goes on without the
    // simulator's ports.
    auto ports = sim_.Start();
    ASSERT_TRUE(ports.has_value()) << ports.error().message();
  }
  void TearDown() override { sim_.Stop(); }

  // Goes through the pool, so each success takes a reference the caller has to give back with
  // Destroy or FreeClient. The timings are read at this call: a test that changes timings_ must do
  // so first. A failure is recorded without ending the test and comes back as nullptr.
  std::shared_ptr<ZenthraClient> Connect(const std::string& url) {
    auto client = NewZenthraClient(url, timings_);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a client.
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client.has_value() ? *client : nullptr;
  }

  sim::ZenthraSim sim_;
  zenthra::Timings timings_;
};

TEST_F(ZenthraClientTest, UrlForms) {
  // Cuts the scheme off, leaving "host:port" to be joined to other prefixes.
  const std::string hostport = sim_.ElogUrl().substr(std::string("thrift:").size());
  // Either ':' or '/' may separate the scheme from the address.
  for (const std::string& url : {"thrift:" + hostport, "thrift/" + hostport}) {
    auto client = Connect(url);
    ASSERT_NE(client, nullptr) << url;
    EXPECT_TRUE(client->IsSocketOpen());
    ASSERT_TRUE(client->PublishEvents({Event(100)})) << url;
    client->Destroy();
  }
  // One call for each URL form, which shows that both addresses led to the same platform.
  EXPECT_EQ(sim_.Elog().CallCount(), 2u);

  // The scheme is case-sensitive, and "grpc:" needs an address after it. Some literals are wrapped
  // in std::string because the elements of a braced list in a range-for must all have one type.
  for (const std::string& url : {"THRIFT:" + hostport, std::string("grpc:"), std::string("grpcx"),
                                 std::string("thrif"), std::string(""), "http:" + hostport}) {
    auto client = NewZenthraClient(url, timings_);
    ASSERT_FALSE(client.has_value()) << url;
    EXPECT_EQ(client.error().message(), "Unknown zenthra connection type");
    // A URL refused for its scheme must not leave an entry behind in the pool.
    EXPECT_EQ(ZenthraPoolRefs(url), std::nullopt);
  }
  // "thrift" with nothing after it is Thrift to an empty address.
  auto bare = NewZenthraClient("thrift", timings_);
  // The scheme is accepted here, so the error has to come from the connect and not from the URL
  // check.
  ASSERT_FALSE(bare.has_value());
  EXPECT_NE(bare.error().message(), "Unknown zenthra connection type");

  auto grpc_client = Connect(sim_.GatewayUrl());
  ASSERT_NE(grpc_client, nullptr);
  // IsSocketOpen is false for a gRPC client even while it can publish, as the next line shows. It
  // can't serve as a general test of whether a client works.
  EXPECT_FALSE(grpc_client->IsSocketOpen());
  ASSERT_TRUE(grpc_client->PublishEvents({Event(100)}));
  EXPECT_EQ(sim_.Gateway().CallCount(), 1u);
}

TEST_F(ZenthraClientTest, ConnectFailureIsReturnedAndNothingPooled) {
  sim::ZenthraSim::Options options;
  options.elog_listens = false;
  sim::ZenthraSim closed(options);
  ASSERT_TRUE(closed.Start().has_value());
  auto client = NewZenthraClient(closed.ElogUrl(), timings_);
  ASSERT_FALSE(client.has_value());
  // The library's text, then who did not answer.
  EXPECT_EQ(client.error().message(),
            "socket open() error: Connection refused (Zenthra's ELog at " +
                closed.ElogUrl().substr(7) + ")");
  EXPECT_EQ(ZenthraPoolRefs(closed.ElogUrl()), std::nullopt);
}

TEST_F(ZenthraClientTest, PoolSharesCountsAndReplaces) {
  const std::string url = sim_.ElogUrl();
  auto first = Connect(url);
  auto second = Connect(url);
  // The second request for a URL gets the same object and only raises the count, here from 1 to 2.
  EXPECT_EQ(first, second);
  EXPECT_EQ(ZenthraPoolRefs(url), 2);
  // The simulator may notice a connection a little after the client's connect returns, so the test
  // waits for one before it checks that there is exactly one.
  ASSERT_TRUE(sim_.Elog().WaitForConnections(1, 5s));
  EXPECT_EQ(sim_.Elog().ConnectionCount(), 1);

  // FreeClient gives back one reference. From 2 to 1 the socket stays open for the other holder;
  // from 1 to 0 the client is closed and its entry goes away.
  FreeClient(url);
  EXPECT_TRUE(first->IsSocketOpen());
  EXPECT_EQ(ZenthraPoolRefs(url), 1);
  FreeClient(url);
  EXPECT_FALSE(first->IsSocketOpen());
  EXPECT_TRUE(first->IsDestroyed());
  EXPECT_EQ(ZenthraPoolRefs(url), std::nullopt);

  // A destroyed client is never revived: a new connection, one reference.
  auto third = Connect(url);
  EXPECT_NE(third, first);
  EXPECT_EQ(ZenthraPoolRefs(url), 1);
  // FinalDestroy closes the client whatever the count and does not touch the pool. The next
  // request for the URL finds the dead client in the entry and replaces it, starting again at 1.
  third->FinalDestroy();
  EXPECT_EQ(ZenthraPoolRefs(url), 1);  // FinalDestroy leaves the entry
  auto fourth = Connect(url);
  EXPECT_NE(fourth, third);
  EXPECT_EQ(ZenthraPoolRefs(url), 1);
  // The old client's holder lets go of it: the new one keeps its reference.
  third->Destroy();
  EXPECT_EQ(ZenthraPoolRefs(url), 1);
  EXPECT_FALSE(fourth->IsDestroyed());
  EXPECT_TRUE(fourth->IsSocketOpen());
  // Three connections: one shared by the first two requests, one for the third client and one for
  // the fourth.
  ASSERT_TRUE(sim_.Elog().WaitForConnections(3, 5s));
  std::this_thread::sleep_for(20ms);  // a fourth would show up by now
  EXPECT_EQ(sim_.Elog().ConnectionCount(), 3);
  // A holder of the old client keeps a closed object.
  auto stale = third->PublishEvents({Event(1)});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "Connection not open");
  ASSERT_TRUE(fourth->PublishEvents({Event(1)}));
  fourth->Destroy();
  EXPECT_TRUE(fourth->IsDestroyed());
}

TEST_F(ZenthraClientTest, PoolEdgeCases) {
  const std::string url = sim_.ElogUrl();
  // Freeing an unknown URL leaves an empty entry, later treated as absent.
  FreeClient(url);
  EXPECT_EQ(ZenthraPoolRefs(url), std::nullopt);
  auto client = Connect(url);
  // The count starts at 1 and takes nothing over from the empty entry.
  EXPECT_EQ(ZenthraPoolRefs(url), 1);

  // One endpoint written two ways: two clients, two connections.
  auto named = Connect("thrift:localhost" + url.substr(url.rfind(':')));
  ASSERT_NE(named, nullptr);
  EXPECT_NE(named, client);
  ASSERT_TRUE(sim_.Elog().WaitForConnections(2, 5s));

  // freeClient on a client that this side closed only clears the entry.
  auto shared = Connect(url);
  EXPECT_EQ(ZenthraPoolRefs(url), 2);
  // With two references, FreeClient would normally leave one. Since the client is already closed,
  // the whole entry goes, whatever its count.
  client->FinalDestroy();
  FreeClient(url);
  EXPECT_EQ(ZenthraPoolRefs(url), std::nullopt);

  // gRPC clients are never shared; freeClient only clears their entry.
  const std::string gurl = sim_.GatewayUrl();
  auto g1 = Connect(gurl);
  auto g2 = Connect(gurl);
  EXPECT_NE(g1, g2);
  // The second gRPC client takes over the entry instead of adding to it, so the count stays 1 with
  // two live clients.
  EXPECT_EQ(ZenthraPoolRefs(gurl), 1);
  FreeClient(gurl);
  EXPECT_EQ(ZenthraPoolRefs(gurl), std::nullopt);
  // A gRPC client belongs to its holder: with the entry gone it still publishes, and it ends only
  // when destroyed itself.
  EXPECT_FALSE(g2->IsDestroyed());
  ASSERT_TRUE(g2->PublishEvents({Event(5)}));
  g2->FinalDestroy();
  auto destroyed = g2->PublishEventsA({Event(5)});
  ASSERT_FALSE(destroyed.has_value());
  // A destroyed gRPC client has its own error text; a closed Thrift client answers "Connection not
  // open".
  EXPECT_EQ(destroyed.error().message(), "Zenthra API is destroyed");
  // Destroying one gRPC client leaves the other for the same URL working.
  ASSERT_TRUE(g1->PublishEvents({Event(5)}));
  named->Destroy();
}

// Sends one event over Thrift and returns the parameters that arrived.
class ThriftParametersTest : public ZenthraClientTest {
 protected:
  fw::TParameters SendOne(const std::shared_ptr<types::ZenthraEvent>& event, bool oneway) {
    auto client = Connect(sim_.ElogUrl());
    // The simulator's record grows through a test, so the wait below is for one call more than
    // were there before.
    const std::size_t before = sim_.Elog().CallCount();
    auto sent = oneway ? client->PublishEventsA({event}) : client->PublishEvents({event});
    EXPECT_TRUE(sent.has_value()) << sent.error().message();
    // A one-way call returns without a reply, so the platform may not have recorded it yet.
    // Without this wait, calls.back() could be an earlier call or an empty list's end.
    EXPECT_TRUE(sim_.Elog().WaitForCalls(before + 1, 5s));
    client->Destroy();
    auto calls = sim_.Elog().Calls();
    EXPECT_EQ(calls.back().method, oneway ? "submitActionA" : "submitAction");
    EXPECT_EQ(calls.back().action.name, "create");
    EXPECT_TRUE(calls.back().action.actions.empty());
    return calls.back().action.parameters;
  }
};

TEST_F(ThriftParametersTest, EveryParameterOfTheAction) {
  // The level is -1, so the expected map below has no "eventtype".
  auto event = Event(100, -1,
                     {{"serial_number", "4711"},
                      {"controller_id", "5"},
                      {"event_type", "4"},
                      {"must_acknowledge", "1"},
                      {"cardholder_first_name", "Ann"}});
  // The comparison is of whole maps, so an extra parameter fails the test just as a missing one
  // does. "from" and "to" lie five below and above "when": 100 gives 95 and 105. The external id
  // is object id, event type and timestamp joined with no separator.
  const fw::TParameters expected = {
      {"source", "5"},
      {"property.acg_name", "Lenel"},
      {"objid", "cam-7"},
      {"msg", "Access Granted [Cardholder: Ann Lee]"},
      {"when", "100"},
      {"from", "95"},
      {"to", "105"},
      {"externalid", "005/002/000019/000100"},
      {"property.ack_status", "0"},
      {"property.serial_number", "4711"},
      {"property.controller_id", "5"},
      {"property.event_type", "4"},
      {"property.must_acknowledge", "1"},
  };
  // The same event goes out twice. The first send adds "ack_status" to its map and the second
  // finds it there, yet both call kinds must deliver equal parameters.
  for (bool oneway : {false, true}) {
    EXPECT_EQ(SendOne(event, oneway), expected) << oneway;
  }
  // The event's own map gained "ack_status" "0"; nothing else changed.
  EXPECT_EQ(event->Properties->at("ack_status"), "0");
  // The five properties given above plus "ack_status".
  EXPECT_EQ(event->Properties->size(), 6u);
}

TEST_F(ThriftParametersTest, LevelTimeAndMissingProperties) {
  struct Case {
    int64_t level;
    int64_t ts;
    std::optional<std::string> eventtype;
    std::string when, from, to;
  } cases[] = {
      {-1, 100, std::nullopt, "100", "95", "105"},
      {0, 3, "0", "3", "-2", "8"},
      {1, 1700000000, "1", "1700000000", "1699999995", "1700000005"},
  };
  for (const auto& c : cases) {
    auto params = SendOne(Event(c.ts, c.level), false);
    // The size is checked before the lookups because params[key] inserts a missing key and would
    // change it. 13 is the full set without a level, and "eventtype" makes it 14.
    EXPECT_EQ(params.size(), c.eventtype ? 14u : 13u);
    if (c.eventtype) {
      EXPECT_EQ(params["eventtype"], *c.eventtype);
    } else {
      EXPECT_EQ(params.count("eventtype"), 0u);
    }
    EXPECT_EQ(params["when"], c.when);
    EXPECT_EQ(params["from"], c.from);
    EXPECT_EQ(params["to"], c.to);
    for (const char* key : {"property.serial_number", "property.controller_id",
                            "property.event_type", "property.must_acknowledge"}) {
      // The count has to be checked first: params[key] on a missing key would create an empty
      // string, and the next check would pass though nothing was sent.
      ASSERT_EQ(params.count(key), 1u) << key;
      EXPECT_EQ(params[key], "") << key;
    }
  }
}

TEST_F(ThriftParametersTest, AckStatusIsAddedOnlyWhenMissing) {
  // Shared with the alarm: the publisher's entry is visible through it.
  types::LnlAlarm alarm;
  auto event = Event(10);
  // Only the pointer is copied, so the event and the alarm now refer to one map.
  event->Properties = alarm.Parameters;
  EXPECT_EQ(SendOne(event, false)["property.ack_status"], "0");
  EXPECT_EQ(alarm.Parameters->at("ack_status"), "0");

  // An empty value counts as present: it is sent as it is and not replaced by "0".
  auto empty = Event(10, -1, {{"ack_status", ""}});
  EXPECT_EQ(SendOne(empty, false)["property.ack_status"], "");
  EXPECT_EQ(empty->Properties->at("ack_status"), "");

  auto set = Event(10, -1, {{"ack_status", "2"}});
  EXPECT_EQ(SendOne(set, true)["property.ack_status"], "2");

  auto none = Event(10);
  // With no map at all, the publisher creates one and attaches it to the event, so a caller's null
  // pointer is no longer null after the send.
  none->Properties = nullptr;
  EXPECT_EQ(SendOne(none, false)["property.ack_status"], "0");
  ASSERT_NE(none->Properties, nullptr);
  EXPECT_EQ(none->Properties->at("ack_status"), "0");
}

// A one-way batch whose caller has the next at hand is not pushed out on
// its own, yet nothing of it is lost or reordered: the next write takes it
// along, and one left alone still reaches the platform.
TEST_F(ZenthraClientTest, OneWayBatchThatMoreFollowsArrivesWithTheNextOrOnItsOwn) {
  auto client = Connect(sim_.ElogUrl());
  ASSERT_TRUE(client->PublishEventsA({Event(1), Event(2)}, {}, true));
  ASSERT_TRUE(client->PublishEventsA({Event(3)}, {}, true));
  ASSERT_TRUE(client->PublishEvents({Event(4)}));  // confirmed: all four are there
  EXPECT_EQ(sim_.Elog().CallCount(), 4u);
  ASSERT_TRUE(client->PublishEventsA({Event(5)}, {}, true));
  EXPECT_TRUE(sim_.Elog().WaitForCalls(5, 5s));
  std::vector<std::string> want;
  for (int t = 1; t <= 5; ++t) want.push_back(Event(t)->ExternalID);
  EXPECT_EQ(sim_.Elog().ExternalIds(), want);
  client->Destroy();
}

TEST_F(ZenthraClientTest, ThriftSequenceNumbersAcrossCallKinds) {
  auto client = Connect(sim_.ElogUrl());
  // Thrift sends one call per event, so this batch of two uses sequence numbers 1 and 2.
  ASSERT_TRUE(client->PublishEvents({Event(1), Event(2)}));
  ASSERT_TRUE(client->PublishEventsA({Event(3)}));
  ASSERT_TRUE(client->PublishEvents({Event(4)}));
  ASSERT_TRUE(sim_.Elog().WaitForCalls(4, 5s));
  auto calls = sim_.Elog().Calls();
  std::vector<int32_t> seqids;
  for (const auto& c : calls) seqids.push_back(c.seqid);
  // Both call kinds draw on one counter for the connection. The one-way call takes number 3 though
  // no reply will carry it, and the following call takes 4.
  EXPECT_EQ(seqids, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(sim_.Elog().ExternalIds(),
            (std::vector<std::string>{"005/002/000019/0001", "005/002/000019/0002",
                                      "005/002/000019/0003", "005/002/000019/0004"}));
  client->Destroy();
}

// A one-way batch whose caller has the next one already leaves its run
// open: the kernel may hold the last packet back (until its retransmission
// timer sends it, a fifth of a second on loopback). PushRun sends it at
// once, and so does the next message written without more following (a
// confirmed call here).
TEST_F(ZenthraClientTest, OneWayRunLeftOpenGoesOutWithPushRunOrTheNextCall) {
  auto client = Connect(sim_.ElogUrl());
  ASSERT_NE(client, nullptr);
  client->PushRun();  // none open: nothing happens
  ASSERT_TRUE(client->PublishEventsA({Event(1)}, {}, /*more_follows=*/true));
  ASSERT_TRUE(client->PublishEventsA({Event(2), Event(3)}, {}, /*more_follows=*/true));
  client->PushRun();
  EXPECT_EQ(client->UnsentBytes(), 0);
  ASSERT_TRUE(sim_.Elog().WaitForCalls(3, 5s));

  ASSERT_TRUE(client->PublishEventsA({Event(4)}, {}, /*more_follows=*/true));
  ASSERT_TRUE(client->PublishEvents({Event(5)}));
  // The reply to 5 came, so 4 had arrived before it.
  EXPECT_EQ(sim_.Elog().CallCount(), 5u);
  client->PushRun();
  std::vector<std::string> methods;
  for (const auto& c : sim_.Elog().Calls()) methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"submitActionA", "submitActionA", "submitActionA",
                                               "submitActionA", "submitAction"}));
  EXPECT_EQ(
      sim_.Elog().ExternalIds(),
      (std::vector<std::string>{"005/002/000019/0001", "005/002/000019/0002", "005/002/000019/0003",
                                "005/002/000019/0004", "005/002/000019/0005"}));
  client->Destroy();
}

TEST_F(ZenthraClientTest, EmptyBatches) {
  auto thrift = Connect(sim_.ElogUrl());
  EXPECT_TRUE(thrift->PublishEvents({}));
  EXPECT_TRUE(thrift->PublishEventsA({}));
  // One call per event means that an empty Thrift batch succeeds without sending anything.
  EXPECT_EQ(sim_.Elog().CallCount(), 0u);
  thrift->Destroy();

  auto grpc = Connect(sim_.GatewayUrl());
  // gRPC sends one call per batch, so an empty batch still reaches the gateway, as a block that
  // serializes to no bytes.
  ASSERT_TRUE(grpc->PublishEvents({}));
  ASSERT_TRUE(grpc->PublishEventsA({}));
  auto raw = sim_.Gateway().RawBlocks();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], "");
  EXPECT_EQ(raw[1], "");
}

// The batch ends at its first failure. Only a failure on the wire closes the
// connection, which other holders share: an exception the platform sent,
// read whole, leaves it in step and open.
TEST_F(ZenthraClientTest, ThriftBatchStopsAtTheFirstFailure) {
  struct Case {
    sim::ThriftFault fault;
    std::string error;  // empty: any transport error
    bool open_after;
  } cases[] = {
      {{sim::ThriftFault::Kind::kPlatformException, "no such object", "17"},
       "FwException({What:no such object ErrorId:17})",
       true},
      {{sim::ThriftFault::Kind::kApplicationException, "", "", 6}, "unknown internal error", true},
      {{sim::ThriftFault::Kind::kCloseConnection, "", "", 0}, "", false},
  };
  for (const auto& c : cases) {
    // Clears the record of the previous case, so that call 2 below means the second call of this
    // one.
    sim_.Elog().Clear();
    sim_.Elog().FailCall(2, c.fault);
    auto client = Connect(sim_.ElogUrl());
    auto sent = client->PublishEvents({Event(1), Event(2), Event(3)});
    ASSERT_FALSE(sent.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(sent.error().message(), c.error);
    }
    auto calls = sim_.Elog().Calls();
    ASSERT_EQ(calls.size(), 2u);  // the third event is not sent
    EXPECT_EQ(calls[1].action.parameters.at("when"), "2");
    EXPECT_EQ(client->IsSocketOpen(), c.open_after) << sent.error().message();
    EXPECT_FALSE(client->IsDestroyed());
    if (c.open_after) {
      // Bytes of the exception left unread would be taken for this call's reply.
      ASSERT_TRUE(client->PublishEvents({Event(4)}));  // still in step
      // This request adds a second reference, which is why this branch calls Destroy once more
      // before the common Destroy at the end of the loop.
      EXPECT_EQ(Connect(sim_.ElogUrl()), client);      // and handed out again
      client->Destroy();
    } else {
      // The broken client is closed but not destroyed. A closed socket is enough for the pool to
      // replace it.
      auto next = Connect(sim_.ElogUrl());  // a new connection
      EXPECT_NE(next, client);
      ASSERT_TRUE(next->PublishEvents({Event(4)}));
      next->Destroy();
    }
    client->Destroy();
    EXPECT_EQ(ZenthraPoolRefs(sim_.ElogUrl()), std::nullopt);
  }
}

// One holder of a shared client gives up (its daemon is destroyed): its
// batch ends, a wait for the turn ends at once, and the connection stays in
// step and open for the other holders.
TEST_F(ZenthraClientTest, CancelEndsOnlyTheCallersBatch) {
  // Keeps the first call waiting for its reply long enough for the other publishers to queue up
  // behind it.
  sim_.Elog().SetDelay(2s);
  auto client = Connect(sim_.ElogUrl());
  auto other = Connect(sim_.ElogUrl());
  ASSERT_EQ(client, other);
  std::stop_source leaving, waiting;
  // Each result is written by one thread and read only after that thread is joined. They are
  // declared before the threads, so they outlive them even if an assertion leaves the test early.
  base::Status left, waited, stayed;
  std::jthread batch([&] {
    left = client->PublishEvents({Event(1), Event(2), Event(3)}, leaving.get_token());
  });
  // Once the platform has the first call, the batch is known to hold the turn, and the next
  // publisher has to wait.
  ASSERT_TRUE(sim_.Elog().WaitForCalls(1, 5s));
  // A publish waiting for the turn behind that batch gives up at once.
  std::jthread behind([&] { waited = other->PublishEvents({Event(9)}, waiting.get_token()); });
  // The stop may come before or after that thread begins to wait; the outcome must be the same,
  // with event 9 never sent.
  waiting.request_stop();
  behind.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), kPublishCancelledText);
  EXPECT_EQ(sim_.Elog().CallCount(), 1u);  // the batch's first call is still out

  std::jthread after([&] { stayed = other->PublishEvents({Event(4)}); });
  // The stop does not break off the call already sent. Its reply is still read, and the batch ends
  // before event 2; otherwise that reply would be waiting on the connection for the next holder.
  leaving.request_stop();
  batch.join();
  after.join();
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().message(), kPublishCancelledText);
  ASSERT_TRUE(stayed) << stayed.error().message();
  auto calls = sim_.Elog().Calls();
  // Events 2 and 3 of the cancelled batch and event 9 are absent: only 1 and 4 reached the
  // platform.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action.parameters.at("when"), "1");
  EXPECT_EQ(calls[1].action.parameters.at("when"), "4");
  EXPECT_TRUE(client->IsSocketOpen());
  EXPECT_EQ(sim_.Elog().ConnectionCount(), 1);
  client->Destroy();
  other->Destroy();
}

TEST_F(ZenthraClientTest, ReplyWaitIsBounded) {
  // Has to be set before Connect, which hands the timings to the client.
  timings_.thrift_reply_timeout = 100ms;
  sim_.Elog().SetDelay(3s);
  auto client = Connect(sim_.ElogUrl());
  const auto start = std::chrono::steady_clock::now();
  auto sent = client->PublishEvents({Event(1)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().message().find("timed out"), std::string::npos) << sent.error().message();
  // The bound lies between the 100 ms limit and the 3 s delay, so passing it shows that the limit
  // ended the wait and not the reply.
  EXPECT_LT(took, 2s);
  // A reply that did not come in time would be read as the next call's:
  // the connection is closed.
  EXPECT_FALSE(client->IsSocketOpen());
  client->Destroy();
}

TEST_F(ZenthraClientTest, FinalDestroyDuringAPublish) {
  sim_.Elog().SetDelay(10s);  // the reply never comes in time
  auto client = Connect(sim_.ElogUrl());
  base::Status result;
  std::jthread publisher([&] { result = client->PublishEvents({Event(1), Event(2)}); });
  // Makes sure the publisher is inside its wait for the reply, so FinalDestroy has to interrupt a
  // blocked call from another thread.
  ASSERT_TRUE(sim_.Elog().WaitForCalls(1, 5s));
  client->FinalDestroy();
  publisher.join();
  ASSERT_FALSE(result.has_value());
  // The interrupted publish reports the same text as one started on a closed client, not a raw
  // transport error.
  EXPECT_EQ(result.error().message(), "Connection not open");
  EXPECT_TRUE(client->IsDestroyed());
  EXPECT_FALSE(client->IsSocketOpen());
  // The second event is not tried after the close.
  EXPECT_EQ(sim_.Elog().CallCount(), 1u);
}

TEST_F(ZenthraClientTest, FinalDestroyRacingOnewayPublishers) {
  // The close comes a millisecond later in each round, from 0 to 4 ms, so it meets the publishers
  // at different points. One-way calls wait for no reply, which keeps the three threads writing
  // almost without pause.
  for (int round = 0; round < 5; ++round) {
    auto client = Connect(sim_.ElogUrl());
    std::atomic<int> failed{0};
    std::vector<std::jthread> publishers;
    for (int t = 0; t < 3; ++t) {
      publishers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          if (!client->PublishEventsA({Event(i)})) {
            ++failed;
            return;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    client->FinalDestroy();
    publishers.clear();  // joins
    EXPECT_FALSE(client->IsSocketOpen());
    auto after = client->PublishEventsA({Event(1)});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "Connection not open");
    // FinalDestroy leaves the pool entry in place; this gives back the reference it still counts.
    client->Destroy();
  }
}

TEST(GatewayEncodingTest, ExampleBlockBytes) {
  auto e = std::make_shared<types::ZenthraEvent>();
  e->LenelObjId = "12";
  e->Msg = "x";
  e->Properties = std::make_shared<types::ParamMap>(types::ParamMap{{"k", "v"}});
  e->EventType = 1;     // not carried
  e->Timestamp = 1000;  // not carried
  e->ExternalID = "ignored";
  const std::string expected =
      "\x0A\x0F"
      "\x0A\x02\x31\x32"
      "\x32\x01\x78"
      "\x3A\x06\x0A\x01\x6B\x12\x01\x76";
  EXPECT_EQ(EncodeEventBlock({e}), expected);

  auto blank = std::make_shared<types::ZenthraEvent>();
  blank->Properties = std::make_shared<types::ParamMap>();
  EXPECT_EQ(EncodeEventBlock({blank}), std::string("\x0A\x00", 2));
  EXPECT_EQ(EncodeEventBlock({}), "");
}

// The hand-written block is byte for byte what the generated classes write
// for the same events (map entries in key order, as protobuf's
// deterministic form puts them), for fields empty or not, long values
// (lengths of two varint bytes) and events without properties.
TEST(GatewayEncodingTest, SameBytesAsTheGeneratedClasses) {
  auto full = Event(7, 2, {{"b", "2"}, {"a", ""}, {"", "no key"}, {"long", std::string(300, 'x')}});
  auto bare = std::make_shared<types::ZenthraEvent>();
  auto no_properties = Event(8);
  no_properties->Properties = nullptr;
  auto long_msg = Event(9);
  long_msg->Msg = std::string(20000, 'm');
  long_msg->Objid = "";
  const std::vector<EventBatch> cases = {
      {}, {full}, {bare}, {no_properties}, {long_msg}, {full, bare, no_properties, long_msg}};
  for (const EventBatch& batch : cases) {
    lenelGateway::EventBlock block;
    for (const auto& event : batch) {
      lenelGateway::Event* e = block.add_events();
      e->set_lenelobjid(event->LenelObjId);
      e->set_zenthraobjid(event->Objid);
      e->set_leneleventtype(event->LenelEventType);
      e->set_msg(event->Msg);
      if (event->Properties != nullptr) {
        e->mutable_properties()->insert(event->Properties->begin(), event->Properties->end());
      }
    }
    std::string generated;
    {
      google::protobuf::io::StringOutputStream stream(&generated);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      ASSERT_TRUE(block.SerializeToCodedStream(&coded));
    }
    const std::string encoded = EncodeEventBlock(batch);
    EXPECT_EQ(encoded, generated) << batch.size() << " events";
    lenelGateway::EventBlock parsed;
    ASSERT_TRUE(parsed.ParseFromString(encoded));
    EXPECT_EQ(parsed.events_size(), static_cast<int>(batch.size()));
  }
}

TEST_F(ZenthraClientTest, GatewayReceivesTheBlock) {
  auto client = Connect(sim_.GatewayUrl());
  auto e = Event(100, 1, {{"k", "v"}, {"empty", ""}});
  ASSERT_TRUE(client->PublishEvents({e, Event(101)}));
  auto blocks = sim_.Gateway().Blocks();
  // Both events arrive in a single call, where Thrift would have made two.
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].events_size(), 2);
  const auto& got = blocks[0].events(0);
  EXPECT_EQ(got.lenelobjid(), "005/002/000");
  EXPECT_EQ(got.zenthraobjid(), "cam-7");
  EXPECT_EQ(got.leneleventtype(), "019/000");
  EXPECT_EQ(got.msg(), "Access Granted [Cardholder: Ann Lee]");
  // The two names and the timestamp stay at their protobuf defaults: the event's time of 100 is
  // not carried.
  EXPECT_EQ(got.lenelobjname(), "");
  EXPECT_EQ(got.leneleventname(), "");
  EXPECT_EQ(got.timestamp(), 0);
  ASSERT_EQ(got.properties_size(), 2);
  // A property with an empty value is sent, not dropped.
  EXPECT_EQ(got.properties().at("empty"), "");
  // No "ack_status" on this path, and the map is left as it was.
  EXPECT_EQ(got.properties().count("ack_status"), 0u);
  EXPECT_EQ(e->Properties->size(), 2u);
  EXPECT_EQ(blocks[0].events(1).properties_size(), 0);
}

TEST_F(ZenthraClientTest, GatewayErrorsAreTheCallStatus) {
  auto client = Connect(sim_.GatewayUrl());
  // Calls count from 1, so the first publish succeeds and the second fails. The gRPC status number
  // turns into its name in the error: 14 reads "Unavailable", and 13 below reads "Internal".
  sim_.Gateway().FailCall(2, 14, "platform busy");
  ASSERT_TRUE(client->PublishEvents({Event(1)}));
  auto failed = client->PublishEvents({Event(2)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "rpc error: code = Unavailable desc = platform busy");
  sim_.Gateway().FailAll(13, "broken");
  // The earlier failure did not close the client: this call still reaches the gateway and brings
  // back its new status.
  auto all = client->PublishEventsA({Event(3)});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "rpc error: code = Internal desc = broken");
}

TEST_F(ZenthraClientTest, GatewayNotListeningFailsAtOnce) {
  sim::ZenthraSim::Options options;
  options.gateway_listens = false;
  sim::ZenthraSim closed(options);
  ASSERT_TRUE(closed.Start().has_value());
  auto client = Connect(closed.GatewayUrl());  // opening does not wait
  ASSERT_NE(client, nullptr);
  auto sent = client->PublishEvents({Event(1)});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message().rfind("rpc error: code = Unavailable", 0), 0u)
      << sent.error().message();
  const std::string who = " (Zenthra's gateway at " + closed.GatewayUrl().substr(5) + ")";
  EXPECT_TRUE(sent.error().message().ends_with(who)) << sent.error().message();
}

// A peer for each way a gateway can take a call and never answer it.
struct SilentGateway {
  const char* name;
  // Starts the peer and returns its "grpc:" URL.
  std::function<std::string(sim::ZenthraSim&, std::unique_ptr<zenthra_test::RawPeer>&)> start;
};

TEST_F(ZenthraClientTest, GatewayCallEndsAtTheReplyLimit) {
  const SilentGateway peers[] = {
      {"the service takes the call and never answers",
       [](sim::ZenthraSim& sim, std::unique_ptr<zenthra_test::RawPeer>&) {
         sim.Gateway().SetNeverAnswer(true);
         return sim.GatewayUrl();
       }},
      {"a TCP peer accepts and never speaks HTTP/2",
       [](sim::ZenthraSim&, std::unique_ptr<zenthra_test::RawPeer>& raw) {
         // The peer goes into the caller's slot; a local one would be gone, with its port, before
         // the publish.
         raw = std::make_unique<zenthra_test::RawPeer>(std::vector<zenthra_test::RawPeer::Step>{});
         return "grpc:" + raw->address();
       }},
  };
  // This limit also bounds gRPC calls, despite its name.
  timings_.thrift_reply_timeout = 200ms;
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    // Declared before the client, so the peer is destroyed after it.
    std::unique_ptr<zenthra_test::RawPeer> raw;
    auto client = Connect(peer.start(sim_, raw));
    ASSERT_NE(client, nullptr);
    auto sent = client->PublishEvents({Event(1)});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(),
              "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
    client->Destroy();
  }
  // Only the first peer is the simulator's gateway; the second case talks to the raw socket and
  // adds no call.
  EXPECT_EQ(sim_.Gateway().CallCount(), 1u);  // the call did reach the sim
}

TEST_F(ZenthraClientTest, DestroyingEndsAGatewayCallInFlight) {
  // The default reply limit is a minute: only the cancel ends the call now.
  sim_.Gateway().SetNeverAnswer(true);
  // Both ways of destroying have to end the running call.
  for (bool final_destroy : {true, false}) {
    SCOPED_TRACE(final_destroy ? "FinalDestroy" : "Destroy");
    // Starts the call count at zero for each round, so that the wait below can't be met by the
    // previous round's call. The silent mode is set again afterwards.
    sim_.Gateway().Clear();
    sim_.Gateway().SetNeverAnswer(true);
    auto client = Connect(sim_.GatewayUrl());
    base::Status result;
    std::jthread publisher([&] { result = client->PublishEvents({Event(1), Event(2)}); });
    // Without this wait the destroy could come before the call starts, and the publish would then
    // fail with "Zenthra API is destroyed" instead of the cancelled status.
    ASSERT_TRUE(sim_.Gateway().WaitForCalls(1, 30s));
    if (final_destroy) {
      client->FinalDestroy();
    } else {
      client->Destroy();
    }
    publisher.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "rpc error: code = Canceled desc = CANCELLED");
    EXPECT_TRUE(client->IsDestroyed());
    auto after = client->PublishEvents({Event(3)});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "Zenthra API is destroyed");
    EXPECT_EQ(sim_.Gateway().CallCount(), 1u);
  }
}

TEST_F(ZenthraClientTest, CallersOfOneUrlShareOneConnection) {
  const std::string url = sim_.ElogUrl();
  constexpr int kCallers = 8;
  // Sized up front so that each thread writes only its own slot and no lock is needed.
  std::vector<std::shared_ptr<ZenthraClient>> got(kCallers);
  {
    // Leaving this block joins the threads, so the slots are complete when they are read below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      callers.emplace_back([&, i] {
        auto client = NewZenthraClient(url, timings_);
        if (client) got[i] = *client;
      });
    }
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& client : got) EXPECT_EQ(client, got[0]);
  // Eight callers make eight references to one client, even when they all ask before the first
  // connect is done.
  EXPECT_EQ(ZenthraPoolRefs(url), kCallers);
  ASSERT_TRUE(sim_.Elog().WaitForConnections(1, 5s));
  EXPECT_EQ(sim_.Elog().ConnectionCount(), 1);
  // The slots hold the same object, and each Destroy gives back one reference; the eighth closes
  // it.
  for (int i = 0; i < kCallers; ++i) got[i]->Destroy();
  EXPECT_EQ(ZenthraPoolRefs(url), std::nullopt);
  EXPECT_TRUE(got[0]->IsDestroyed());
}

// A listening socket whose accept queue is full, so that a connect to it
// stays unanswered until it is closed (then the connect is refused).
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the system pick a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fills the queue (of one) for good.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~StalledListener() {
    Close();
    ::close(filler_);
  }
  // Setting fd_ to -1 makes a second call harmless: the destructor calls Close again after a test
  // has done so, and by then the number could belong to another descriptor.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

  // True while a connect to this port waits for its answer (SYN sent).
  bool ConnectPending() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The kernel's table lists the remote address as hex with a four-digit upper-case port,
    // followed by the state, where 02 is SYN sent. For port 8080 the text looked for is ":1F90
    // 02".
    const std::string remote = fmt::format(":{:04X} 02", port_);
    while (std::getline(tcp, line)) {
      if (line.find(remote) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

TEST_F(ZenthraClientTest, SlowConnectHoldsUpOnlyItsOwnAddress) {
  StalledListener stalled;
  const std::string slow_url = "thrift:127.0.0.1:" + std::to_string(stalled.port());
  // Longer than the waits below, so the slow connect can't time out while the other addresses are
  // tried.
  timings_.thrift_connect_timeout = 120s;
  auto slow = std::async(std::launch::async, [&] { return NewZenthraClient(slow_url, timings_); });
  // Checking the kernel's table proves that the connect is really under way, which a fixed sleep
  // would not.
  ASSERT_TRUE(WaitUntil([&] { return stalled.ConnectPending(); }, 30s));
  // Both pools serve other addresses while that connect waits.
  auto others = std::async(std::launch::async, [&] {
    auto client = NewZenthraClient(sim_.ElogUrl(), timings_);
    auto helper = NewQorvLenelHelper(sim_.HelperAddress(), timings_);
    const bool ok = client.has_value() && helper.has_value() &&
                    ZenthraPoolRefs(sim_.ElogUrl()) == 1 &&
                    HelperPoolRefs(sim_.HelperAddress()) == 1;
    if (client) (*client)->Destroy();
    if (helper) (*helper)->Destroy();
    // Freeing the slow URL must not wait for its connect either.
    FreeClient(slow_url);  // nothing pooled there yet
    return ok;
  });
  ASSERT_EQ(others.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(others.get());
  // If the slow connect had already ended, the steps above would prove nothing about waiting
  // behind it.
  EXPECT_NE(slow.wait_for(0s), std::future_status::ready);
  stalled.Close();  // the waiting connect is refused at its next try
  auto refused = slow.get();
  ASSERT_FALSE(refused.has_value());
  // Neither the refused connect nor the earlier FreeClient leaves a reference for this URL.
  EXPECT_EQ(ZenthraPoolRefs(slow_url), std::nullopt);
}

}  // namespace
}  // namespace zenthra

namespace zenthra {
namespace {

// ProbeZenthra: whether a publisher answers, with nothing published and
// nothing left in the pool.
TEST(ProbeZenthraTest, AnswersWithoutPublishing) {
  sim::ZenthraSim sim;
  ASSERT_TRUE(sim.Start().has_value());
  zenthra::Timings timings;
  timings.thrift_connect_timeout = std::chrono::seconds(3);
  for (const std::string& url : {sim.ElogUrl(), sim.GatewayUrl()}) {
    auto st = ProbeZenthra(url, timings);
    EXPECT_TRUE(st.has_value()) << url << ": " << st.error().message();
    // The probe must not leave behind a reference that no one would release.
    EXPECT_EQ(ZenthraPoolRefs(url), std::nullopt) << url;
  }
  // The Thrift probe makes a real connection, which the simulator may notice only after the probe
  // has returned. The counts below then show that no call was made on either path.
  EXPECT_TRUE(test_support::WaitUntil([&] { return sim.Elog().ConnectionCount() == 1; },
                                      std::chrono::seconds(5)));
  EXPECT_EQ(sim.Elog().CallCount(), 0u);
  EXPECT_EQ(sim.Gateway().CallCount(), 0u);
}

TEST(ProbeZenthraTest, NamesWhatDoesNotAnswer) {
  sim::ZenthraSim::Options options;
  options.elog_listens = false;
  options.gateway_listens = false;
  sim::ZenthraSim closed(options);
  ASSERT_TRUE(closed.Start().has_value());
  zenthra::Timings timings;
  timings.thrift_connect_timeout = std::chrono::milliseconds(300);
  auto thrift = ProbeZenthra(closed.ElogUrl(), timings);
  ASSERT_FALSE(thrift.has_value());
  EXPECT_EQ(thrift.error().message(),
            "socket open() error: Connection refused (Zenthra's ELog at " +
                closed.ElogUrl().substr(7) + ")");
  auto grpc = ProbeZenthra(closed.GatewayUrl(), timings);
  ASSERT_FALSE(grpc.has_value());
  EXPECT_EQ(grpc.error().message().rfind("not connected within 300 ms (channel state ", 0), 0u)
      << grpc.error().message();
  EXPECT_EQ(ProbeZenthra("http://x:1", timings).error().message(),
            "Unknown zenthra connection type");
}

}  // namespace
}  // namespace zenthra
