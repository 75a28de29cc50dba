// The daemon end to end in this process: live events reaching ELog and the
// gateway, the state directory, resuming and renewing sessions, the
// recovery of missed events, every failure leading to one teardown and a
// reconnection, and Destroy at awkward moments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "ack_test_support.h"
#include "common/temp_dir.h"
#include "config/config.h"
#include "daemon_fixture.h"
#include "oaapi/api.h"
#include "zenthra/zenthra.h"

namespace {

using namespace daemon_test;
using daemons::State;

// Sleeps into the first quarter of the next wall-clock second, so that a few
// quick publishes fall into one whole second.
void StartOfNextSecond() {
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::ceil<std::chrono::seconds>(now);
  std::this_thread::sleep_until(next + 20ms);
}

using DaemonTest = DaemonFixture;

TEST_F(DaemonTest, LoadFailuresEndStart) {
  struct Case {
    std::string state_url, devices_url, want;
  };
  const std::string devices = site_.config().DevicesUrl;
  const Case cases[] = {
      {"db:/var/lib/bridge", devices, "file source db:/ is unsupported"},
      {"fil", devices, "file source fil is unsupported"},
      {"file", devices, "file source file is unsupported"},
      {"file:" + site_.StatePath(), "file:" + site_.dir().path() + "/none.tsv", ""},
      {"file:" + site_.StatePath(), "http://x", "Unsupported path type"},
  };
  for (const Case& c : cases) {
    config::Config config = site_.config();
    config.StateUrl = c.state_url;
    config.DevicesUrl = c.devices_url;
    daemons::Daemon d(config, site_.options());
    auto st = d.Start();
    ASSERT_FALSE(st) << c.state_url;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(d.state(), State::kConnecting);
  }
  EXPECT_EQ(site_.onguard().Requests().size(), 0u);
  // Given up as they stood, not destroyed: the load error is their last
  // word.
  EXPECT_EQ(site_.log().Count("State = StateDestroyed"), 0);
  EXPECT_EQ(site_.log().Count("State = StateConnecting"), 5);
}

TEST_F(DaemonTest, StartOnDestroyedDaemonReturnsAtOnce) {
  daemons::Daemon d(site_.config(), site_.options());
  d.Destroy();
  d.Destroy();
  EXPECT_TRUE(d.Start());
  EXPECT_EQ(d.state(), State::kDestroyed);
  EXPECT_EQ(site_.log().Count("State = StateDestroyed"), 1);
}

// A fresh state directory: no session, so a fresh log-in after a second
// wait; events then go out confirmed, one-way inside the window, and
// confirmed again after it.
TEST_F(DaemonTest, LiveEventsConfirmedThenOneWay) {
  site_.SkipMessageSync(true);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), 2);

  const std::int64_t t = NowSeconds() - 50;
  StartOfNextSecond();
  // Two blocks at one dispatch: confirmed, then one-way.
  site_.onguard().bridge().PushEvents(
      {HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t),
                {{"cardholder_first_name", "Ann"}, {"serial_number", 77}}),
       HubEvent(3, 1, 0, 4, 13, std::chrono::seconds(t + 1))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(2, 10s));
  EXPECT_EQ(d.state(), State::kRecievingA);
  EXPECT_EQ(d.Data().LastMessageTimestamp, t);
  auto calls = site_.zenthra().Elog().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "submitAction");
  EXPECT_EQ(calls[1].method, "submitActionA");
  const auto& p = calls[0].action.parameters;
  EXPECT_EQ(p.at("objid"), "cam-1");
  EXPECT_EQ(p.at("msg"), "Granted [Cardholder: Ann ]");
  EXPECT_EQ(p.at("eventtype"), "0");
  EXPECT_EQ(p.at("when"), std::to_string(t));
  EXPECT_EQ(p.at("externalid"), Id("001/002/000", "004/012", t));
  EXPECT_EQ(p.at("property.serial_number"), "77");
  EXPECT_EQ(p.at("property.ack_status"), "0");
  EXPECT_EQ(calls[1].action.parameters.at("eventtype"), "1");
  EXPECT_EQ(calls[1].action.parameters.at("objid"), "cam-2");

  // A later second: the one-way batch closes the window, the next one is
  // confirmed and moves the time.
  StartOfNextSecond();
  site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 19, 0, std::chrono::seconds(t + 2))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(3, 10s));
  ASSERT_TRUE(WaitUntil([&] { return d.state() == State::kRecieving; }));
  EXPECT_EQ(d.Data().LastMessageTimestamp, t);
  site_.onguard().bridge().PushEvents({HubEvent(3, 1, 0, 4, 12, std::chrono::seconds(t + 3))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(4, 10s));
  calls = site_.zenthra().Elog().Calls();
  EXPECT_EQ(calls[2].method, "submitActionA");
  EXPECT_EQ(calls[2].action.parameters.count("eventtype"), 0u);  // no level
  EXPECT_EQ(calls[3].method, "submitAction");
  ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp == t + 3; }));

  const auto m = site_.log().Messages();
  auto pos = [&](const std::string& s, std::size_t from = 0) {
    return std::find(m.begin() + from, m.end(), s) - m.begin();
  };
  const std::size_t a = pos("State = StateRecievingA");
  const std::size_t back = pos("State = StateRecieving", a);
  EXPECT_LT(a, m.size());
  EXPECT_LT(back, m.size());
  EXPECT_LT(pos("State = StateRecievingA", back), m.size());
}

// OnGuard sends an event older than the one before it. The confirmed
// publish of the later one must not move the last message time past the
// older one, which is still on its way and goes out one-way after it: the
// next recovery starts from the older one's time.
TEST_F(DaemonTest, LastMessageTimeStopsAtAnOlderEventStillOnItsWay) {
  site_.SkipMessageSync(true);
  site_.options().timings.oneway_window = 10s;  // the second publish is one-way
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  // Both are dispatched while ELog still holds the first answer.
  site_.zenthra().Elog().SetDelay(300ms);
  const std::int64_t later = NowSeconds() - 50, older = later - 20;
  site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(later)),
                                       HubEvent(3, 1, 0, 4, 13, std::chrono::seconds(older))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(2, 10s));
  site_.zenthra().Elog().SetDelay(0ms);
  const auto calls = site_.zenthra().Elog().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "submitAction");
  EXPECT_EQ(calls[0].action.parameters.at("externalid"), Id("001/002/000", "004/012", later));
  EXPECT_EQ(calls[1].method, "submitActionA");
  EXPECT_EQ(calls[1].action.parameters.at("externalid"), Id("003/001/000", "004/013", older));
  EXPECT_EQ(d.Data().LastMessageTimestamp, older);

  // The connection breaks: the recovery fetches from the older event on.
  site_.SkipMessageSync(false);
  site_.onguard().bridge().SetReconnectRefusal(Reply(403, "no"));
  site_.onguard().bridge().DropSocket();
  ASSERT_TRUE(
      WaitUntil([&] { return site_.log().CountPrefix("Getting missed Events since ") == 1; }, 20s));
  EXPECT_EQ(site_.log().CountPrefix("Getting missed Events since " + daemons::FormatUtc(older)), 1);
}

// A burst dispatched at once is one block per alarm: inside the window they
// go out one-way, back to back, every one of them and in the hub's order.
TEST_F(DaemonTest, BurstInsideTheWindowArrivesWholeAndInOrder) {
  site_.SkipMessageSync(true);
  site_.options().timings.oneway_window = 10s;
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t = NowSeconds() - 50;
  site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(1, 10s));
  constexpr int kBurst = 300;
  std::vector<nlohmann::json> burst;
  for (int i = 1; i <= kBurst; ++i) {
    burst.push_back(HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t + i)));
  }
  site_.onguard().bridge().PushEvents(burst);
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(kBurst + 1, 10s));
  const auto calls = site_.zenthra().Elog().Calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kBurst + 1));
  EXPECT_EQ(calls[0].method, "submitAction");
  for (int i = 1; i <= kBurst; ++i) {
    EXPECT_EQ(calls[i].method, "submitActionA") << i;
    EXPECT_EQ(calls[i].action.parameters.at("externalid"), Id("001/002/000", "004/012", t + i))
        << i;
  }
  EXPECT_EQ(d.state(), State::kRecievingA);
}

// Without one-way windows every batch is confirmed, and each one moves the
// last message time, however long the window would have lasted.
TEST_F(DaemonTest, WithoutOneWayWindowsEveryBatchIsConfirmed) {
  site_.SkipMessageSync(true);
  site_.options().timings.oneway_window = 10s;
  site_.options().timings.oneway_windows = false;
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t = NowSeconds() - 50;
  for (int i = 0; i < 3; ++i) {
    site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t + i))});
    ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(i + 1, 10s));
    ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp == t + i; }));
  }
  for (const auto& call : site_.zenthra().Elog().Calls()) EXPECT_EQ(call.method, "submitAction");
  EXPECT_EQ(site_.log().Count("State = StateRecievingA"), 0);
  EXPECT_EQ(d.state(), daemons::State::kRecieving);
}

TEST_F(DaemonTest, UnmappedEventsAreNotPublished) {
  site_.SkipMessageSync(true);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t = NowSeconds() - 50;
  site_.onguard().bridge().PushEvents({HubEvent(9, 9, 9, 4, 12, std::chrono::seconds(t)),
                                       HubEvent(1, 2, 0, 4, 99, std::chrono::seconds(t)),
                                       HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(1, 10s));
  // The statistics report counts what the subscription kept and filtered.
  ASSERT_TRUE(WaitUntil([&] { return site_.log().Count("Handled 1 Events") == 1; }));
  std::vector<std::string> m;
  for (auto& line : site_.log().Messages()) {
    if (line.rfind("State = ", 0) != 0) m.push_back(line);
  }
  auto stat = std::find(m.begin(), m.end(), "============STAT============");
  ASSERT_NE(stat, m.end());
  ASSERT_GE(m.end() - stat, 6);
  EXPECT_EQ(stat[1].rfind("Recieved ", 0), 0u);
  EXPECT_EQ(stat[2].rfind("Filtered ", 0), 0u);
  EXPECT_EQ(stat[3], "0 Non-Hardware Events");
  EXPECT_EQ(stat[4].rfind("Internal events queue size: ", 0), 0u);
  EXPECT_EQ(stat[5].rfind("Handled ", 0), 0u);
  EXPECT_EQ(site_.zenthra().Elog().CallCount(), 1u);
}

TEST(DaemonGrpcTest, EventsReachTheGateway) {
  Site site;
  site.Start(/*grpc=*/true);
  site.SkipMessageSync(true);
  auto d = site.MakeDaemon();
  d->StartInBackground();
  ASSERT_TRUE(site.WaitSubscribed(*d, 1));
  const std::int64_t t = NowSeconds() - 50;
  site.onguard().bridge().PushEvents({HubEvent(3, 1, 0, 4, 13, std::chrono::seconds(t))});
  ASSERT_TRUE(site.zenthra().Gateway().WaitForCalls(1, 10s));
  auto blocks = site.zenthra().Gateway().Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].events_size(), 1);
  const auto& e = blocks[0].events(0);
  EXPECT_EQ(e.lenelobjid(), "003/001/000");
  EXPECT_EQ(e.zenthraobjid(), "cam-2");
  EXPECT_EQ(e.leneleventtype(), "004/013");
  EXPECT_EQ(e.msg(), "Denied");
  EXPECT_EQ(e.properties().at("controller_id"), "3");
  ASSERT_TRUE(WaitUntil([&] { return d->Data().LastMessageTimestamp == t; }));
  d->Destroy();
}

// After a run the state directory holds the session, the subscription and
// the last confirmed time; a daemon destroyed saves one last time.
TEST_F(DaemonTest, StateKeysAfterRun) {
  site_.SkipMessageSync(true);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t = NowSeconds() - 50;
  site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
  ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp == t; }));
  const state::DaemonState data = d.Data();
  d.Destroy();
  EXPECT_TRUE(d.Wait());
  const state::DaemonState stored = site_.StoredState();
  EXPECT_FALSE(stored.ApiSessionID.empty());
  EXPECT_TRUE(site_.onguard().HasSession(stored.ApiSessionID));
  EXPECT_EQ(stored.ApiSessionID, data.ApiSessionID);
  // The id the subscription call gave, when its reply had been read by the
  // time the call returned; 0 otherwise.
  EXPECT_EQ(stored.ApiSubscriptionID, data.ApiSubscriptionID);
  EXPECT_TRUE(stored.ApiSubscriptionID == 1001 || stored.ApiSubscriptionID == 0)
      << stored.ApiSubscriptionID;
  EXPECT_EQ(stored.LastMessageTimestamp, t);
}

// The periodic save writes only what changed: an idle bridge leaves its
// state directory alone, a confirmed event is written at the next tick.
TEST_F(DaemonTest, PeriodicSaveWritesOnlyChanges) {
  site_.SkipMessageSync(true);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  // LevelDB appends every write to its log file.
  auto log_bytes = [&] {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(site_.StatePath(), ec)) {
      if (e.path().extension() == ".log") n += e.file_size(ec);
    }
    return n;
  };
  // Once the subscription's state is written, ten periods (50 ms) add nothing.
  std::uintmax_t before = 0;
  ASSERT_TRUE(WaitUntil([&] {
    before = log_bytes();
    std::this_thread::sleep_for(150ms);  // three periods without a write: settled
    return log_bytes() == before;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_bytes(), before);
  const std::int64_t t = NowSeconds() - 50;
  site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
  ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp == t; }));
  EXPECT_TRUE(WaitUntil([&] { return log_bytes() > before; }));
}

TEST_F(DaemonTest, ResumesValidStoredSession) {
  site_.SkipMessageSync(true);
  const std::string session = site_.onguard().IssueSession();
  site_.StoreState({session, 0, 0});
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), 1);
  EXPECT_EQ(d.Data().ApiSessionID, session);
  for (const auto& r : site_.onguard().Requests()) {
    EXPECT_EQ(r.path.find("/authentication"), std::string::npos) << r.path;
  }
  EXPECT_EQ(site_.onguard().bridge().Invocations()[0].A[0]["SessionToken"], session);
}

TEST_F(DaemonTest, FreshLoginAfterInvalidSession) {
  site_.SkipMessageSync(true);
  site_.StoreState({"stale-session", 0, 0});
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  EXPECT_EQ(site_.log().Count("Invalid Session"), 1);
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), 2);
  const std::string session = d.Data().ApiSessionID;
  EXPECT_NE(session, "stale-session");
  EXPECT_TRUE(site_.onguard().HasSession(session));
}

TEST_F(DaemonTest, FailedLoginIsRetried) {
  site_.SkipMessageSync(true);
  site_.config().Credentials->Password = "wrong";
  daemons::Daemon& d = Run();
  // Resume (no session) -> fresh login fails -> resume -> fresh ...
  ASSERT_TRUE(WaitUntil([&] { return site_.log().Count("Waiting 5s before connect") >= 5; }));
  EXPECT_EQ(d.state(), State::kConnecting);
  EXPECT_EQ(site_.onguard().bridge().Invocations().size(), 0u);
  EXPECT_EQ(site_.zenthra().Elog().CallCount(), 0u);
}

TEST_F(DaemonTest, UnknownZenthraUrlFailsEveryAttempt) {
  site_.config().ZenthraUrl = "kafka:127.0.0.1:1";
  daemons::Daemon& d = Run();
  ASSERT_TRUE(WaitUntil([&] { return site_.log().Count("Unknown zenthra connection type") >= 3; }));
  EXPECT_EQ(d.state(), State::kConnecting);
  EXPECT_EQ(site_.onguard().Requests().size(), 0u);
}

TEST_F(DaemonTest, MissingGlobalSettingsIsLoggedAndRecoveryRuns) {
  const std::int64_t t0 = NowSeconds() - 100;
  site_.StoreState({site_.onguard().IssueSession(), 0, t0});
  site_.LogOnly(1, 2, 0, 4, 12, t0 + 1);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return site_.Arrivals(Id("001/002/000", "004/012", t0 + 1)) == 1; }));
  const std::string missing = site_.options().settings.global_conf_path;
  EXPECT_EQ(site_.log().CountPrefix("open " + missing + ":"), 1) << site_.log().Text();
}

TEST_F(DaemonTest, SkipMessageSyncSkipsRecovery) {
  site_.SkipMessageSync(true);
  const std::int64_t t0 = NowSeconds() - 100;
  site_.StoreState({site_.onguard().IssueSession(), 0, t0});
  site_.LogOnly(1, 2, 0, 4, 12, t0 + 1);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  site_.onguard().bridge().PushEvents({HubEvent(3, 1, 0, 4, 12, std::chrono::seconds(t0 + 5))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(1, 10s));
  EXPECT_EQ(site_.zenthra().Elog().CallCount(), 1u);
  EXPECT_EQ(site_.zenthra().Helper().Calls().size(), 0u);
  EXPECT_EQ(site_.log().CountPrefix("Getting missed Events"), 0);
}

// The helper's answer decides: a present event is skipped, an absent one
// published; the helper is asked with the window's start in milliseconds.
TEST_F(DaemonTest, RecoveryHonoursTheHelper) {
  site_.SkipMessageSync(false);
  const std::int64_t t0 = NowSeconds() - 100;
  site_.StoreState({site_.onguard().IssueSession(), 0, t0});
  const std::string present = Id("001/002/000", "004/012", t0);
  const std::string absent = Id("003/001/000", "004/013", t0 + 1);
  site_.LogOnly(1, 2, 0, 4, 12, t0);
  site_.LogOnly(3, 1, 0, 4, 13, t0 + 1);
  site_.LogOnly(7, 7, 7, 4, 13, t0 + 2);  // an unmapped device: not delivered
  site_.zenthra().Helper().SetFixedAnswer(std::vector<std::string>{present, "other-id"});
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp == t0 + 1; }));
  EXPECT_EQ(site_.Arrivals(present), 0);
  EXPECT_EQ(site_.Arrivals(absent), 1);
  const auto calls = site_.zenthra().Helper().Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.fromMS, t0 * 1000);
  EXPECT_EQ(calls[0].ids, std::vector<std::string>{present});
  ASSERT_TRUE(WaitUntil([&] { return site_.log().CountPrefix("Last message time: ") == 1; }));
  const auto m = site_.log().Messages();
  auto at = std::find(m.begin(), m.end(), "Getting missed Events since " + daemons::FormatUtc(t0));
  ASSERT_NE(at, m.end()) << site_.log().Text();
  const std::vector<std::string> want = {
      "Getting missed Events since " + daemons::FormatUtc(t0),
      "Got 1 events. 2 of them are already saved",
      "Alarm #" + present + " - unsaved",
      "Got 1 events. 2 of them are already saved",
      "Alarm #" + absent + " - saved",
      "Alarm #" + absent + " - unsaved",
      "Getting missed Events ok",
      "Last message time: " + daemons::FormatUtc(t0 + 1),
  };
  std::vector<std::string> got;
  for (auto it = at; it != m.end() && got.size() < want.size(); ++it) {
    for (const char* p : {"Got ", "Alarm #", "Getting missed", "Last message time"}) {
      if (it->rfind(p, 0) == 0) got.push_back(*it);
    }
  }
  EXPECT_EQ(got, want);
}

// A block the recovery sends one-way is not confirmed: when it dies with
// its connection (and the next block is written into the dead socket
// unnoticed), the next recovery fetches both again. Only a confirmed block
// moves the last confirmed time.
TEST_F(DaemonTest, RecoveryKeepsBlocksLostOneWay) {
  site_.SkipMessageSync(false);
  const std::int64_t t0 = NowSeconds() - 100;
  site_.StoreState({site_.onguard().IssueSession(), 0, t0});
  std::vector<std::string> ids;
  for (int i = 1; i <= 6; ++i) {
    site_.LogOnly(1, 2, 0, 4, 12, t0 + i);
    ids.push_back(Id("001/002/000", "004/012", t0 + i));
  }
  // Call 1 is confirmed; call 2, one-way, is lost with its connection.
  sim::ThriftFault lose;
  lose.kind = sim::ThriftFault::Kind::kLose;
  site_.zenthra().Elog().FailCall(2, lose);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  // A live event now and then makes a publish that notices a dead
  // connection, should the recovery's writes all have passed unnoticed.
  std::int64_t live = t0 + 50;
  ASSERT_TRUE(WaitUntil(
      [&] {
        int missing = 0;
        for (const auto& id : ids) missing += site_.Arrivals(id) == 0;
        if (missing == 0) return true;
        site_.onguard().bridge().PushEvents(
            {HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(++live))});
        std::this_thread::sleep_for(50ms);  // the pace of the live events
        return false;
      },
      30s))
      << site_.log().Text();
  EXPECT_GE(site_.log().CountPrefix("Getting missed Events since"), 2);
}

TEST_F(DaemonTest, NoLoggedEventsLeavesTheTime) {
  site_.SkipMessageSync(false);
  const std::int64_t t0 = NowSeconds() - 100;
  site_.StoreState({site_.onguard().IssueSession(), 0, t0});
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return site_.log().CountPrefix("Last message time: ") == 1; }));
  EXPECT_EQ(site_.log().Count("Last message time: " + daemons::FormatUtc(t0)), 1);
  EXPECT_EQ(d.Data().LastMessageTimestamp, t0);
}

// Each failure while subscribed: one teardown, one reconnection, and the
// events missed meanwhile recovered, without those ELog already holds.
TEST_F(DaemonTest, FailuresTearDownOnceAndRecover) {
  struct Case {
    const char* name;
    std::function<void(Site&)> arm;
    bool live_event;    // a live event triggers the failure
    int waits;          // connection attempts until it runs again
    int subscriptions;  // subscriptions made until it runs again
    std::string error;  // a substring of the ERROR line
    // Called once that ERROR line is logged: ends a lasting fault.
    std::function<void(Site&)> clear = nullptr;
  };
  auto hub_error = [](Site& s) { s.onguard().bridge().PushRaw(R"({"I":"9","E":"hub failed"})"); };
  const Case cases[] = {
      {"hub error", hub_error, false, 1, 1, "hub failed"},
      {"socket dropped",
       [](Site& s) {
         s.onguard().bridge().SetReconnectRefusal(Reply(403, "no"));
         s.onguard().bridge().DropSocket();
       },
       false, 1, 1, ""},
      {"elog exception",
       [](Site& s) {
         sim::ThriftFault f;
         f.message = "elog refused";
         s.zenthra().Elog().FailCall(static_cast<int>(s.zenthra().Elog().CallCount()) + 1, f);
       },
       true, 1, 1, "elog refused"},
      {"elog closed",
       [](Site& s) {
         sim::ThriftFault f;
         f.kind = sim::ThriftFault::Kind::kCloseConnection;
         s.zenthra().Elog().FailCall(static_cast<int>(s.zenthra().Elog().CallCount()) + 1, f);
       },
       true, 1, 1, ""},
      {"event log 500",
       [&](Site& s) {
         s.onguard().event_log().SetPageReply(1, Reply(500, "busy"));
         hub_error(s);
       },
       false, 2, 2, "logged_events request failer [Code: 500] busy",
       [](Site& s) { s.onguard().event_log().ClearPageReplies(); }},
      {"helper down",
       [&](Site& s) {
         sim::ThriftFault f;
         f.kind = sim::ThriftFault::Kind::kCloseConnection;
         s.zenthra().Helper().FailCall(static_cast<int>(s.zenthra().Helper().Calls().size()) + 1,
                                       f);
         hub_error(s);
       },
       false, 2, 2, ""},
      {"session check 500",
       [&](Site& s) {
         s.onguard().AddFault({"GET", "/session", Reply(500, "down"), 0, 1});
         hub_error(s);
       },
       false, 2, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Start();
    site.SkipMessageSync(false);
    auto d = site.MakeDaemon();
    d->StartInBackground();
    ASSERT_TRUE(site.WaitSubscribed(*d, 1));
    const std::int64_t t0 = NowSeconds() - 100;
    const std::string id0 = Id("001/002/000", "004/012", t0);
    const std::string id1 = Id("003/001/000", "004/013", t0 + 1);
    const std::string id2 = Id("001/002/000", "004/013", t0 + 2);
    site.Happen(1, 2, 0, 4, 12, t0);
    ASSERT_TRUE(WaitUntil([&] { return d->Data().LastMessageTimestamp == t0; }));
    // A one-way batch in a later second closes the one-way window, so the
    // next publish is confirmed and its failure is seen.
    StartOfNextSecond();
    site.Happen(3, 1, 0, 4, 12, t0 + 3);
    ASSERT_TRUE(WaitUntil([&] { return d->state() == State::kRecieving; }));
    const int waits = site.log().Count("Waiting 5s before connect");

    c.arm(site);
    site.LogOnly(3, 1, 0, 4, 13, t0 + 1);  // missed while away
    if (c.live_event) site.Happen(1, 2, 0, 4, 13, t0 + 2);

    if (c.clear) {
      ASSERT_TRUE(WaitUntil([&] { return site.log().Text().find(c.error) != std::string::npos; }));
      c.clear(site);
    }
    ASSERT_TRUE(site.WaitSubscribed(*d, 1 + c.subscriptions)) << site.log().Text();
    site.onguard().bridge().SetReconnectRefusal(std::nullopt);
    ASSERT_TRUE(WaitUntil([&] {
      return site.Arrivals(id1) == 1 && (!c.live_event || site.Arrivals(id2) >= 1);
    })) << site.log().Text();
    EXPECT_EQ(site.Arrivals(id0), 1);  // held by ELog: not published again
    EXPECT_EQ(site.log().Count("Waiting 5s before connect"), waits + c.waits) << site.log().Text();
    if (!c.error.empty()) {
      int lines = 0;
      for (const auto& m : site.log().Messages()) lines += m.find(c.error) != std::string::npos;
      EXPECT_EQ(lines, 1) << site.log().Text();
    }
    d->Destroy();
    EXPECT_TRUE(d->Wait());
  }
}

// A failed acknowledgement call tears the subscription down once; a good
// one is answered 200.
TEST_F(DaemonTest, AcknowledgementFailureReconnects) {
  site_.SkipMessageSync(true);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return d.AckPort() != 0; }));
  const std::string body = R"({"serial_number":12,"ack_status":1,"controller_id":3,)"
                           R"("event_type":7,"timestamp":1557822600})";
  EXPECT_EQ(HttpStatus(d.AckPort(), "POST", "/acknowledge", body), 200);
  EXPECT_EQ(site_.log().Count("Acknowledged of event is SUCCESS, serial_number: 12"), 1);

  site_.onguard().SetExecuteMethodReply(500, "broken");
  EXPECT_EQ(HttpStatus(d.AckPort(), "POST", "/acknowledge", body), -1);  // closed, no answer
  ASSERT_TRUE(site_.WaitSubscribed(d, 2));
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), 3);
  // The new subscription has a new endpoint.
  site_.onguard().SetExecuteMethodReply(
      200, R"({"out_parameter_value_map":{"SimultaneousAckStatus":1}})");
  // (Port 0 may give the new endpoint the old one's port again.)
  EXPECT_TRUE(WaitUntil([&] {
    return d.AckPort() != 0 && HttpStatus(d.AckPort(), "GET", "/acknowledge", body) == 200;
  }));
}

// The configuration's acknowledge settings reach the endpoint; OnGuard
// refusing one acknowledgement (404 here) gets the requester 404 and
// leaves the subscription alone.
TEST_F(DaemonTest, AcknowledgeAccessFromTheConfiguration) {
  site_.SkipMessageSync(true);
  site_.config().AckAllowFrom = {"127.0.0.2", "::1"};
  site_.config().AckToken = "tok-1";
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return d.AckPort() != 0; }));
  const int waits = site_.log().Count("Waiting 5s before connect");
  const std::string bearer = "Authorization: Bearer tok-1\r\n";
  auto send = [&](const std::string& source, const std::string& headers) {
    ack_test::Client c(d.AckPort(), source);
    EXPECT_TRUE(c.Send(ack_test::RequestText("POST", "/acknowledge", ack_test::kFullBody,
                                             headers + "Connection: close\r\n")));
    return c.Read().status;
  };
  EXPECT_EQ(send("127.0.0.1", bearer), 0);  // not in the list: closed at accept, no answer
  EXPECT_EQ(send("127.0.0.2", ""), 401);
  EXPECT_EQ(send("127.0.0.2", bearer + "Origin: https://evil.example\r\n"), 403);
  const auto calls = [&] {
    int n = 0;
    for (const auto& r : site_.onguard().Requests())
      n += r.path.find("/execute_method") != std::string::npos;
    return n;
  };
  EXPECT_EQ(calls(), 0);
  EXPECT_EQ(send("127.0.0.2", bearer), 200);
  EXPECT_EQ(calls(), 1);

  const std::uint16_t port = d.AckPort();
  site_.onguard().SetExecuteMethodReply(404, "unknown alarm");
  EXPECT_EQ(send("127.0.0.2", bearer), 404);
  EXPECT_EQ(site_.log().Count("Acknowledged of event is FAILED, serial_number: 12, problem with "
                              "generate acknowledge"),
            1);
  site_.onguard().SetExecuteMethodReply(
      200, R"({"out_parameter_value_map":{"SimultaneousAckStatus":1}})");
  EXPECT_EQ(send("127.0.0.2", bearer), 200);
  EXPECT_EQ(d.AckPort(), port);
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), waits) << site_.log().Text();
  EXPECT_EQ(d.state(), State::kRecieving);
  EXPECT_EQ(site_.log().Text().find("tok-1"), std::string::npos);
}

// A token written in clear in the configuration file is the token Zenthra
// sends, even when its first characters read as base64 decipher to text
// under the key (as "s3cr" does under this one).
TEST_F(DaemonTest, AClearTokenFromTheFileIsTheOneToSend) {
  const std::string token = "s3cret-token-0123456789";
  config::PasswordKey key;
  key.fill(0x2a);
  TempDir files;
  auto loaded =
      config::LoadConfig("file:" + files.Write("c.json", R"({"AckToken": ")" + token + "\"}"), key);
  ASSERT_TRUE(loaded) << loaded.error().message();
  site_.SkipMessageSync(true);
  site_.config().AckToken = loaded->AckToken;
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return d.AckPort() != 0; }));
  auto send = [&](const std::string& headers) {
    ack_test::Client c(d.AckPort(), "127.0.0.1");
    EXPECT_TRUE(c.Send(ack_test::RequestText("POST", "/acknowledge", ack_test::kFullBody,
                                             headers + "Connection: close\r\n")));
    return c.Read().status;
  };
  EXPECT_EQ(send("Authorization: Bearer " + token + "\r\n"), 200);
  EXPECT_EQ(send("Authorization: Bearer " + token.substr(0, 4) + "\r\n"), 401);
  EXPECT_EQ(send(""), 401);
  EXPECT_EQ(site_.log().Text().find(token), std::string::npos);
}

// Reconnection after reconnection onto a fixed acknowledge port: each new
// subscription's endpoint finds the port free (the previous one has let
// go of it) and never logs a bind failure.
TEST_F(DaemonTest, ReconnectionsFindTheAckPortFree) {
  site_.SkipMessageSync(true);
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  ::close(probe);
  site_.config().AckAddress = "127.0.0.1:" + std::to_string(port);
  daemons::Daemon& d = Run();
  constexpr int kReconnections = 20;
  for (int i = 1; i <= kReconnections; ++i) {
    ASSERT_TRUE(site_.WaitSubscribed(d, i)) << site_.log().Text();
    ASSERT_TRUE(WaitUntil([&] { return d.AckPort() == port; })) << site_.log().Text();
    // A client of the old endpoint is connected while the daemon reconnects.
    ack_test::Client held(port);
    site_.onguard().bridge().PushRaw(R"({"I":"9","E":"hub failed"})");
    ASSERT_TRUE(site_.WaitSubscribed(d, i + 1)) << site_.log().Text();
  }
  ASSERT_TRUE(WaitUntil([&] { return d.AckPort() == port; }));
  EXPECT_EQ(site_.log().CountPrefix("HTTP server ListenAndServe"), 0) << site_.log().Text();
  // (The last subscription's endpoint may still be replacing the one
  // before it: a request in that moment is cut off.)
  EXPECT_TRUE(WaitUntil(
      [&] { return HttpStatus(port, "POST", "/acknowledge", ack_test::kFullBody) == 200; }));
}

// A broken subscription and a failed acknowledgement at the same moment:
// one teardown, one reconnection.
TEST_F(DaemonTest, TwoErrorsAtOnceTearDownOnce) {
  site_.SkipMessageSync(true);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return d.AckPort() != 0; }));
  const int waits = site_.log().Count("Waiting 5s before connect");
  site_.onguard().SetExecuteMethodReply(500, "broken");
  const std::uint16_t port = d.AckPort();
  std::thread ack([port] { HttpStatus(port, "POST", "/acknowledge", R"({"serial_number":5})"); });
  site_.onguard().bridge().PushRaw(R"({"I":"9","E":"hub failed"})");
  ack.join();
  ASSERT_TRUE(site_.WaitSubscribed(d, 2));
  // Give a second teardown every chance to show before counting.
  ASSERT_TRUE(WaitUntil([&] { return d.AckPort() != 0; }));
  site_.onguard().bridge().PushEvents(
      {HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(NowSeconds() - 5))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(1, 10s));
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), waits + 1) << site_.log().Text();
  int creates = 0;
  for (const auto& i : site_.onguard().bridge().Invocations())
    creates += i.M == "CreateSubscription";
  EXPECT_EQ(creates, 2);
}

TEST_F(DaemonTest, DestroyDuringTheConnectWait) {
  site_.options().timings.connect_wait = 60s;
  daemons::Daemon& d = Run();
  ASSERT_TRUE(WaitUntil([&] { return site_.log().Count("Waiting 5s before connect") == 1; }));
  const auto start = std::chrono::steady_clock::now();
  d.Destroy();
  EXPECT_TRUE(d.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(site_.onguard().Requests().size(), 0u);
  EXPECT_EQ(site_.zenthra().Elog().ConnectionCount(), 0);
}

// A site taken over connects at once: with a connect wait of an hour the
// daemon still subscribes, skipping the wait before its resume attempt and,
// with no session stored, the one before the fresh log-in. A later attempt
// waits as usual. Resumed, a stored session needs one attempt at once.
TEST_F(DaemonTest, ConnectAtOnceSkipsTheWaitsBeforeTheFirstAttemptOnly) {
  site_.SkipMessageSync(true);
  site_.options().timings.connect_wait = 1h;
  site_.options().connect_at_once = true;
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  EXPECT_EQ(site_.log().Count("Connecting at once"), 2);
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), 0);

  site_.onguard().bridge().PushRaw(R"({"I":"9","E":"hub failed"})");
  ASSERT_TRUE(WaitUntil([&] { return site_.log().Count("Waiting 5s before connect") == 1; }));
  EXPECT_EQ(d.state(), State::kConnecting);
  EXPECT_EQ(site_.log().Count("Connecting at once"), 2);
  d.Destroy();
  EXPECT_TRUE(d.Wait());
  ASSERT_FALSE(site_.StoredState().ApiSessionID.empty());

  daemons::Daemon& next = Run();
  ASSERT_TRUE(site_.WaitSubscribed(next, 2));
  EXPECT_EQ(site_.log().Count("Connecting at once"), 3);
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), 1);
}

TEST_F(DaemonTest, DestroyDuringAPublish) {
  site_.SkipMessageSync(true);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  // A fresh state: the second the subscription began.
  ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp != 0; }));
  const std::int64_t began = d.Data().LastMessageTimestamp;
  site_.zenthra().Elog().SetDelay(60s);
  site_.onguard().bridge().PushEvents(
      {HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(NowSeconds() - 100))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(1, 10s));
  const auto start = std::chrono::steady_clock::now();
  d.Destroy();
  EXPECT_TRUE(d.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(d.Data().LastMessageTimestamp, began);             // the cut publish is not confirmed
  EXPECT_EQ(site_.log().Count("State = StateConnecting"), 1);  // no teardown
}

// A Zenthra too slow for the stream: past the bound the daemon gives up the
// live events that wait, and its subscription, with one ERROR line;
// it reconnects, and the recovery publishes what was given up (the last
// confirmed time never passed it), so every event still reaches ELog.
TEST_F(DaemonTest, LiveEventsPastTheBoundAreRecovered) {
  site_.SkipMessageSync(false);
  site_.config().LiveEventsBound = 20;
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t0 = NowSeconds() - 100;
  site_.Happen(1, 2, 0, 4, 12, t0);
  ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp == t0; }));
  // A one-way batch in a later second closes the one-way window: the next
  // publish waits for its confirmation, and the stream piles up meanwhile.
  StartOfNextSecond();
  site_.Happen(3, 1, 0, 4, 12, t0 + 70);
  ASSERT_TRUE(WaitUntil([&] { return d.state() == State::kRecieving; }));

  site_.zenthra().Elog().SetDelay(1s);
  const std::size_t calls = site_.zenthra().Elog().CallCount();
  std::vector<std::string> ids;
  for (int m = 0; m < 6; ++m) {
    std::vector<nlohmann::json> events;
    for (int i = 0; i < 10; ++i) {
      const std::int64_t t = t0 + 1 + m * 10 + i;
      site_.LogOnly(1, 2, 0, 4, 12, t);
      events.push_back(HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t)));
      ids.push_back(Id("001/002/000", "004/012", t));
    }
    site_.onguard().bridge().PushEvents(events);
    // The rest comes while the first event's publish waits for Zenthra.
    if (m == 0) {
      ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(calls + 1, 10s));
    }
  }
  const std::string line =
      "Live events waiting exceed 20: dropping the subscription; the recovery will fetch them";
  ASSERT_TRUE(WaitUntil([&] { return site_.log().Count(line) == 1; })) << site_.log().Text();
  // None of those given up was confirmed; the first one's reply may still
  // have been on its way when the bound was passed (the teardown then
  // leaves the time where it was, t0, and the recovery fetches it again).
  const std::int64_t last = d.Data().LastMessageTimestamp;
  EXPECT_TRUE(last == t0 || last == t0 + 1) << last - t0;
  site_.zenthra().Elog().SetDelay(0ms);
  ASSERT_TRUE(site_.WaitSubscribed(d, 2));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::all_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return site_.Arrivals(id) >= 1; });
      },
      30s))
      << site_.log().Text();
  EXPECT_EQ(site_.log().Count(line), 1);
  EXPECT_EQ(site_.Arrivals(Id("001/002/000", "004/012", t0)), 1);
}

// Two daemons of one process name one Zenthra address and share its
// connection. Destroying one in the middle of its publish ends only its own
// call: the other keeps its subscription, and its events keep arriving on
// the same connection.
TEST_F(DaemonTest, DestroyingOneDaemonLeavesTheSharedConnectionToTheOther) {
  site_.SkipMessageSync(true);
  Site other;  // the second daemon's OnGuard; its Zenthra is not used
  other.Start();
  config::Config staying_conf = other.config();
  staying_conf.ZenthraUrl = site_.config().ZenthraUrl;
  auto leaving = site_.MakeDaemon();
  auto staying = std::make_unique<daemons::Daemon>(staying_conf, site_.options());
  leaving->StartInBackground();
  staying->StartInBackground();
  ASSERT_TRUE(site_.WaitSubscribed(*leaving, 1));
  ASSERT_TRUE(other.WaitSubscribed(*staying, 1));
  const std::string url = site_.config().ZenthraUrl;
  EXPECT_EQ(zenthra::ZenthraPoolRefs(url), 2);

  site_.zenthra().Elog().SetDelay(1s);
  const std::int64_t t = NowSeconds() - 10;
  site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(1, 10s));
  leaving->Destroy();
  EXPECT_TRUE(leaving->Wait());
  site_.zenthra().Elog().SetDelay(0ms);

  const std::string id = Id("003/001/000", "004/013", t + 1);
  other.onguard().bridge().PushEvents({HubEvent(3, 1, 0, 4, 13, std::chrono::seconds(t + 1))});
  ASSERT_TRUE(WaitUntil([&] { return site_.Arrivals(id) == 1; })) << site_.log().Text();
  EXPECT_EQ(site_.log().Text().find("Connection not open"), std::string::npos)
      << site_.log().Text();
  EXPECT_EQ(site_.log().Count("State = StateConnecting"), 2);  // each daemon's start only
  EXPECT_TRUE(staying->state() == State::kRecieving || staying->state() == State::kRecievingA);
  int creates = 0;
  for (const auto& i : other.onguard().bridge().Invocations()) {
    creates += i.M == "CreateSubscription";
  }
  EXPECT_EQ(creates, 1);  // no resubscription
  EXPECT_EQ(site_.zenthra().Elog().ConnectionCount(), 1);
  EXPECT_EQ(zenthra::ZenthraPoolRefs(url), 1);
  staying->Destroy();
  EXPECT_TRUE(staying->Wait());
}

}  // namespace
