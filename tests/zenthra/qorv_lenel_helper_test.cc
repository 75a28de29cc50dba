// QorvLenelHelper and its pool against the simulated helper service.
#include "zenthra/qorv_lenel_helper.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "zenthra/zenthra.h"
#include "zenthra/zenthra_sim.h"

namespace zenthra {
namespace {

using namespace std::chrono_literals;

// Checks the pooled connection to the helper service: what it answers, how it fails, and who may
// close it. Connect takes one reference on the entry for address_, and HelperPoolRefs reads that
// count, or nullopt once the entry is gone. Destroy and FreeHelper give one reference back and the
// last one closes the socket, while FinalDestroy closes at once and leaves the entry alone.
// Faults, delays and fixed answers are set on the simulator before the call they are meant for.
class HelperTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no test runs against a
  // simulator that did not start.
  void SetUp() override {
    ASSERT_TRUE(sim_.Start().has_value());
    address_ = sim_.HelperAddress();
  }

  // Uses EXPECT because ASSERT needs a function that returns void. A failed connect is recorded as
  // a test failure and gives null.
  std::shared_ptr<QorvLenelHelper> Connect() {
    auto helper = NewQorvLenelHelper(address_, timings_);
    EXPECT_TRUE(helper.has_value()) << helper.error().message();
    return helper.has_value() ? *helper : nullptr;
  }

  sim::ZenthraSim sim_;
  // Passed on by Connect, so a test that wants another limit sets it before connecting.
  zenthra::Timings timings_;
  std::string address_;
};

TEST_F(HelperTest, AnswersWithTheIdsElogHolds) {
  // Publish two events to ELog, then ask about three ids.
  auto client = NewZenthraClient(sim_.ElogUrl(), timings_);
  ASSERT_TRUE(client.has_value());
  std::vector<std::shared_ptr<types::ZenthraEvent>> events;
  for (int64_t ts : {100, 300}) {
    auto e = std::make_shared<types::ZenthraEvent>();
    e->Properties = std::make_shared<types::ParamMap>();
    e->Timestamp = ts;
    // The three parts are joined as they stand: "005/002/000", "019/000" and 300 give
    // "005/002/000019/000300", the form asked for below.
    e->ExternalID = types::MakeInternalID("005/002/000", "019/000", ts);
    events.push_back(e);
  }
  ASSERT_TRUE((*client)->PublishEvents(events));
  (*client)->Destroy();

  auto helper = Connect();
  const std::vector<std::string> asked = {"005/002/000019/000300", "005/002/000019/000200",
                                          "005/002/000019/000100"};
  auto present = helper->GetPresentExternalIDs(100000, asked);
  ASSERT_TRUE(present.has_value()) << present.error().message();
  // The id ending in 200 was never published and drops out. The other two come back in the order
  // of the question, not in the order of publishing, which was 100 and then 300.
  EXPECT_EQ(*present, (std::vector<std::string>{"005/002/000019/000300", "005/002/000019/000100"}));
  // An empty list is still asked about.
  auto none = helper->GetPresentExternalIDs(100000, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto calls = sim_.Helper().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fromMS, 100000);
  EXPECT_EQ(calls[0].ids, asked);
  // Sequence numbers start at 1 and go up by one for each call on the connection, so 1 and 2 also
  // show that both calls used the same one.
  EXPECT_EQ(calls[0].seqid, 1);
  EXPECT_TRUE(calls[1].ids.empty());
  EXPECT_EQ(calls[1].seqid, 2);
  helper->Destroy();
}

TEST_F(HelperTest, FixedAnswerIsPassedOnInOrder) {
  // "z" and "other" are not asked for below: the helper hands on the service's list without
  // filtering or sorting it.
  sim_.Helper().SetFixedAnswer(std::vector<std::string>{"z", "a", "other"});
  auto helper = Connect();
  auto present = helper->GetPresentExternalIDs(1, {"a"});
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, (std::vector<std::string>{"z", "a", "other"}));
  helper->Destroy();
}

TEST_F(HelperTest, FailedCallsReturnTheirErrorAndKeepTheHelper) {
  // The first argument is the number of the call, counted from 1, so the three faults meet the
  // three rounds of the loop in the order of `expected`. The last one has an empty message and
  // type 1, for which the client puts in the text "unknown method".
  sim_.Helper().FailCall(1, {sim::ThriftFault::Kind::kPlatformException, "store offline", "", 0});
  sim_.Helper().FailCall(2, {sim::ThriftFault::Kind::kNoResult, "", "", 0});
  sim_.Helper().FailCall(3, {sim::ThriftFault::Kind::kApplicationException, "", "", 1});
  auto helper = Connect();
  const std::string expected[] = {
      "QORVException({Message:store offline})",
      "getPresentExternalIDs failed: unknown result",
      "unknown method",
  };
  for (const auto& text : expected) {
    auto present = helper->GetPresentExternalIDs(1, {"a"});
    ASSERT_FALSE(present.has_value()) << text;
    EXPECT_EQ(present.error().message(), text);
  }
  // Neither closed nor destroyed: the next call works.
  EXPECT_TRUE(helper->IsSocketOpen());
  EXPECT_FALSE(helper->IsDestroyed());
  // The fourth call has no fault set for it and goes over the same connection.
  EXPECT_TRUE(helper->GetPresentExternalIDs(1, {"a"}).has_value());
  helper->Destroy();
}

TEST_F(HelperTest, PoolSharesCountsAndCloses) {
  auto first = Connect();
  auto second = Connect();
  EXPECT_EQ(first, second);
  EXPECT_EQ(HelperPoolRefs(address_), 2);
  // Releasing by address takes the count from 2 to 1, so the socket that both pointers share stays
  // open.
  FreeHelper(address_);
  EXPECT_TRUE(first->IsSocketOpen());
  EXPECT_FALSE(first->IsDestroyed());
  first->Destroy();  // the last reference
  EXPECT_FALSE(first->IsSocketOpen());
  EXPECT_TRUE(first->IsDestroyed());
  // The entry is removed with its last reference: the answer is nullopt, not a count of 0.
  EXPECT_EQ(HelperPoolRefs(address_), std::nullopt);
  // Nothing more to release: no change.
  FreeHelper(address_);
  FreeHelper("127.0.0.1:1");
  EXPECT_EQ(HelperPoolRefs(address_), std::nullopt);
  EXPECT_EQ(HelperPoolRefs("127.0.0.1:1"), std::nullopt);

  auto fresh = Connect();
  // `first` still keeps the old object alive, so the new one cannot have been given the same
  // address by chance.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(HelperPoolRefs(address_), 1);
  // The service accepts on its own side and may count a connection later than the client sees it
  // open, hence the wait.
  ASSERT_TRUE(sim_.Helper().WaitForConnections(2, 5s));
  fresh->Destroy();
}

// A helper closed while two daemons held it: the one that connects again
// gets a new helper, and the other's release of the old one leaves the new
// one's reference alone.
TEST_F(HelperTest, ReleasingAReplacedHelperLeavesItsSuccessor) {
  auto old = Connect();
  // Takes a second reference without keeping the pointer. The two Destroy calls on `old` further
  // down stand for these two holders.
  ASSERT_EQ(Connect(), old);
  old->FinalDestroy();
  auto fresh = Connect();
  ASSERT_NE(fresh, old);
  // The closed helper is replaced and the count starts again at 1; the two old references are not
  // carried over.
  EXPECT_EQ(HelperPoolRefs(address_), 1);
  old->Destroy();
  old->Destroy();
  // A release that went by address alone would have taken the count from 1 to 0 and closed `fresh`
  // under its user.
  EXPECT_EQ(HelperPoolRefs(address_), 1);
  EXPECT_FALSE(fresh->IsDestroyed());
  EXPECT_TRUE(fresh->IsSocketOpen());
  fresh->Destroy();
  EXPECT_TRUE(fresh->IsDestroyed());
  EXPECT_EQ(HelperPoolRefs(address_), std::nullopt);
}

TEST_F(HelperTest, DestroyedHelperSendsNothing) {
  auto helper = Connect();
  helper->FinalDestroy();
  EXPECT_TRUE(helper->IsDestroyed());
  EXPECT_EQ(HelperPoolRefs(address_), 1);  // the entry is not touched
  auto present = helper->GetPresentExternalIDs(1, {"a"});
  ASSERT_FALSE(present.has_value());
  EXPECT_EQ(present.error().message(), "Helper is destroyed");
  EXPECT_TRUE(sim_.Helper().Calls().empty());

  auto fresh = Connect();
  EXPECT_NE(fresh, helper);
  EXPECT_EQ(HelperPoolRefs(address_), 1);
  EXPECT_TRUE(fresh->GetPresentExternalIDs(1, {"a"}).has_value());
  fresh->Destroy();
}

TEST_F(HelperTest, ServiceRestartMakesTheNextConnectFresh) {
  auto helper = Connect();
  ASSERT_TRUE(helper->GetPresentExternalIDs(1, {"a"}).has_value());
  ASSERT_TRUE(sim_.RestartHelper().has_value());
  // The old connection went with the service: the call fails at the
  // transport level, and the helper closes its end.
  auto failed = helper->GetPresentExternalIDs(1, {"a"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(helper->IsSocketOpen());
  // Closed and destroyed are separate states: a transport failure closes the socket, but the
  // helper counts as destroyed only after a release or FinalDestroy.
  EXPECT_FALSE(helper->IsDestroyed());
  // The pool no longer hands it out: a new connection replaces the entry.
  auto again = Connect();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, helper);
  EXPECT_EQ(HelperPoolRefs(address_), 1);
  auto answered = again->GetPresentExternalIDs(1, {"a"});
  EXPECT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(sim_.Helper().ConnectionCount(), 2);
  // The stale helper sends nothing more.
  auto stale = helper->GetPresentExternalIDs(1, {"a"});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "Connection not open");
  again->Destroy();
}

TEST_F(HelperTest, NotListeningFailsAndPoolsNothing) {
  sim::ZenthraSim::Options options;
  options.helper_listens = false;
  sim::ZenthraSim closed(options);
  ASSERT_TRUE(closed.Start().has_value());
  auto helper = NewQorvLenelHelper(closed.HelperAddress(), timings_);
  ASSERT_FALSE(helper.has_value());
  EXPECT_EQ(helper.error().message(),
            "socket open() error: Connection refused (the de-duplication helper at " +
                closed.HelperAddress() + ")");
  // A failed connect must leave no entry, or the next caller would find a count with no usable
  // helper behind it.
  EXPECT_EQ(HelperPoolRefs(closed.HelperAddress()), std::nullopt);
}

TEST_F(HelperTest, FinalDestroyDuringACallWhileOthersReadTheFlag) {
  // Much longer than the test needs, so the call is still waiting for its reply when FinalDestroy
  // comes.
  sim_.Helper().SetDelay(10s);
  auto helper = Connect();
  std::atomic<bool> seen_destroyed{false};
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (helper->IsDestroyed()) seen_destroyed = true;
    }
  });
  // Declared before the thread that writes it, and read only after the join.
  base::Result<std::vector<std::string>> result;
  std::jthread caller([&] { result = helper->GetPresentExternalIDs(1, {"a", "b"}); });
  // Without this wait FinalDestroy could come before the call was sent, and the error would be
  // "Helper is destroyed" instead.
  ASSERT_TRUE(sim_.Helper().WaitForCalls(1, 5s));
  helper->FinalDestroy();
  caller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Connection not open");
  while (!seen_destroyed) std::this_thread::yield();
  reader.request_stop();
}

TEST(HelperAddressTest, JoinsHostAndPort) {
  EXPECT_EQ(HelperAddress(kDefaultHelperHost, kDefaultHelperPort), "127.0.0.1:50056");
  EXPECT_EQ(HelperAddress("[::1]", 9), "[::1]:9");
}

TEST_F(HelperTest, ReplyWaitIsBoundedAndALateReplyIsNeverRead) {
  // Far below the 2 s delay set next, so the limit is what ends the call.
  timings_.thrift_reply_timeout = 100ms;
  sim_.Helper().SetFixedAnswer(std::vector<std::string>{"late"});
  sim_.Helper().SetDelay(2s);
  auto helper = Connect();
  // Waiting out the delay would give the answer "late".
  auto present = helper->GetPresentExternalIDs(1, {"a"});
  ASSERT_FALSE(present.has_value());
  // The reply may still come on that connection, where the next call would
  // take it for its own: the helper has closed it.
  EXPECT_FALSE(helper->IsSocketOpen());
  sim_.Helper().SetDelay(0ms);
  sim_.Helper().SetFixedAnswer(std::vector<std::string>{"fresh"});
  auto fresh = Connect();
  ASSERT_NE(fresh, helper);
  auto answer = fresh->GetPresentExternalIDs(2, {"a"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, std::vector<std::string>{"fresh"});
  fresh->FinalDestroy();
}

TEST_F(HelperTest, CallersOfOneAddressShareOneConnection) {
  constexpr int kCallers = 8;
  // Sized beforehand so that each thread writes only its own element and no lock is needed.
  std::vector<std::shared_ptr<QorvLenelHelper>> got(kCallers);
  {
    // The threads are joined when this vector goes at the end of the block, so `got` is complete
    // before it is read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto helper = NewQorvLenelHelper(address_, timings_);
        if (helper) got[i] = *helper;
      });
    }
  }
  for (const auto& helper : got) EXPECT_EQ(helper, got[0]);
  // Needed beside the loop above, which would also pass if every connect had failed and left null.
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(HelperPoolRefs(address_), kCallers);
  for (int i = 0; i < kCallers; ++i) got[i]->Destroy();
  EXPECT_EQ(HelperPoolRefs(address_), std::nullopt);
  EXPECT_TRUE(got[0]->IsDestroyed());
  ASSERT_TRUE(sim_.Helper().WaitForConnections(1, 5s));
  // Eight callers hold eight references but opened one connection between them.
  EXPECT_EQ(sim_.Helper().ConnectionCount(), 1);
}

}  // namespace
}  // namespace zenthra
