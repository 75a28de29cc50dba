// The recovery of missed events where it used to lose them: a daemon
// without a last message time whose publishes all fail, two logged events
// that share their id, and OnGuard's clock ahead of or behind the bridge's;
// and the one-way window against a step of the bridge's own clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

using namespace daemon_test;
using daemons::State;

std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class RecoveryTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    site_.SkipMessageSync(false);
  }
  // OnGuard's present second (its clock may be set off).
  std::int64_t OnGuardNow() { return Seconds(site_.onguard().server().Now()); }

  // The recovery lines of the log from the first "Getting missed Events
  // since" on.
  std::vector<std::string> RecoveryLines() {
    std::vector<std::string> got;
    bool in = false;
    for (const auto& m : site_.log().Messages()) {
      in = in || m.rfind("Getting missed Events since", 0) == 0;
      if (!in) continue;
      for (const char* p : {"Got ", "Alarm #", "Getting missed", "Last message time"}) {
        if (m.rfind(p, 0) == 0) got.push_back(m);
      }
    }
    return got;
  }

  // A fresh state directory, Zenthra refusing every publish, OnGuard's
  // clock `offset` from ours: the first subscription recovers nothing but
  // records when it began; an event delivered live then and refused is
  // published by a later recovery once Zenthra takes events again.
  void FreshStateWithZenthraFailing(std::chrono::seconds offset) {
    site_.onguard().server().SetClockOffset(offset);
    const std::int64_t before = OnGuardNow();
    // Logged before the subscription: a fresh daemon does not recover it.
    site_.LogOnly(3, 1, 0, 4, 13, before - 60);
    site_.zenthra().Elog().RefuseAll("platform unavailable");
    daemons::Daemon& d = Run();
    ASSERT_TRUE(site_.WaitSubscribed(d, 1));
    const std::int64_t margin = std::chrono::duration_cast<std::chrono::seconds>(
                                    site_.options().timings.server_clock_margin)
                                    .count();
    ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp != 0; }));
    const std::int64_t recorded = d.Data().LastMessageTimestamp;
    // OnGuard's second when the subscription began, less the margin.
    EXPECT_GE(recorded, before - margin - 1);
    EXPECT_LE(recorded, OnGuardNow() - margin);

    const std::int64_t t = OnGuardNow();
    const std::string id = Id("001/002/000", "004/012", t);
    site_.Happen(1, 2, 0, 4, 12, t);
    // Refused live, and by at least one recovery after it.
    ASSERT_TRUE(WaitUntil([&] {
      return site_.log().CountPrefix("Getting missed Events since") >= 1;
    })) << site_.log().Text();
    ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(2, 20s));
    EXPECT_EQ(site_.Arrivals(id), 0);
    site_.zenthra().Elog().RefuseAll(std::nullopt);
    ASSERT_TRUE(WaitUntil([&] { return site_.Arrivals(id) >= 1; })) << site_.log().Text();
    EXPECT_EQ(site_.Arrivals(Id("003/001/000", "004/013", before - 60)), 0);
    // Each recovery started at the recorded second.
    EXPECT_EQ(
        site_.log().CountPrefix("Getting missed Events since " + daemons::FormatUtc(recorded)),
        site_.log().CountPrefix("Getting missed Events since "));
    for (const auto& call : site_.zenthra().Helper().Calls()) {
      EXPECT_EQ(call.fromMS, recorded * 1000);
    }
    // The recorded time is saved with the state.
    daemon_->Destroy();
    EXPECT_GE(site_.StoredState().LastMessageTimestamp, recorded);
  }
};

TEST_F(RecoveryTest, FreshStateWithZenthraFailingLosesNothing) {
  FreshStateWithZenthraFailing(std::chrono::seconds(0));
}

TEST_F(RecoveryTest, FreshStateWithOnGuardClockBehind) {
  FreshStateWithZenthraFailing(std::chrono::seconds(-30));
}

TEST_F(RecoveryTest, FreshStateWithOnGuardClockAhead) {
  FreshStateWithZenthraFailing(std::chrono::seconds(30));
}

// Two logged events of one device, event type and second: the helper
// reports the id present once the recovery has published the first, and
// the second is published all the same. The lines stay as they were.
TEST_F(RecoveryTest, LoggedEventsSharingAnIdAreAllPublished) {
  const std::int64_t t0 = NowSeconds() - 100;
  site_.StoreState({site_.onguard().IssueSession(), 0, t0});
  const std::string twice = Id("001/002/000", "004/012", t0 + 1);
  const std::string once = Id("003/001/000", "004/013", t0 + 2);
  site_.LogOnly(1, 2, 0, 4, 12, t0 + 1);
  site_.LogOnly(1, 2, 0, 4, 12, t0 + 1);
  site_.LogOnly(3, 1, 0, 4, 13, t0 + 2);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return site_.log().CountPrefix("Last message time: ") == 1; }));
  // The first publish opens the one-way window: the later ones are sent
  // without a reply, so the recovery's end does not mean they arrived.
  EXPECT_TRUE(WaitUntil([&] { return site_.Arrivals(twice) >= 2 && site_.Arrivals(once) >= 1; }));
  EXPECT_EQ(site_.Arrivals(twice), 2);
  EXPECT_EQ(site_.Arrivals(once), 1);
  const auto calls = site_.zenthra().Helper().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ids, std::vector<std::string>{twice});
  EXPECT_EQ(calls[1].ids, std::vector<std::string>{twice});
  EXPECT_EQ(calls[2].ids, std::vector<std::string>{once});
  const std::vector<std::string> want = {
      "Getting missed Events since " + daemons::FormatUtc(t0),
      "Got 1 events. 0 of them are already saved",
      "Alarm #" + twice + " - saved",
      "Alarm #" + twice + " - unsaved",
      "Got 1 events. 1 of them are already saved",
      "Alarm #" + twice + " - saved",
      "Alarm #" + twice + " - unsaved",
      "Got 1 events. 0 of them are already saved",
      "Alarm #" + once + " - saved",
      "Alarm #" + once + " - unsaved",
      "Getting missed Events ok",
  };
  std::vector<std::string> got = RecoveryLines();
  ASSERT_GE(got.size(), want.size()) << site_.log().Text();
  got.resize(want.size());
  EXPECT_EQ(got, want);
}

// Zenthra holds one event of a pair that shares its id (published before a
// kill cut the earlier recovery short): the first copy is skipped as
// present, the second published, since the helper cannot say how many
// copies Zenthra holds. A duplicate at worst, never a loss.
TEST_F(RecoveryTest, LaterCopiesOfAPresentIdArePublished) {
  const std::int64_t t0 = NowSeconds() - 100;
  site_.StoreState({site_.onguard().IssueSession(), 0, t0});
  const std::string twice = Id("001/002/000", "004/012", t0);
  site_.LogOnly(1, 2, 0, 4, 12, t0);
  site_.LogOnly(1, 2, 0, 4, 12, t0);
  site_.zenthra().Helper().SetFixedAnswer(std::vector<std::string>{twice});
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return site_.log().CountPrefix("Last message time: ") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return site_.Arrivals(twice) >= 1; }));
  EXPECT_EQ(site_.Arrivals(twice), 1);
  const std::vector<std::string> want = {
      "Getting missed Events since " + daemons::FormatUtc(t0),
      "Got 1 events. 1 of them are already saved",
      "Alarm #" + twice + " - unsaved",
      "Got 1 events. 1 of them are already saved",
      "Alarm #" + twice + " - saved",
      "Alarm #" + twice + " - unsaved",
      "Getting missed Events ok",
  };
  std::vector<std::string> got = RecoveryLines();
  ASSERT_GE(got.size(), want.size()) << site_.log().Text();
  got.resize(want.size());
  EXPECT_EQ(got, want);
}

// OnGuard's clock 30 s ahead of ours: what it logged while the daemon was
// away carries times in our future; the window reaches them, by the Date of
// OnGuard's answers when it sends one, by the allowance when it does not.
TEST_F(RecoveryTest, OnGuardClockAheadIsInsideTheWindow) {
  struct Case {
    const char* name;
    bool send_date;
  };
  for (const Case& c : {Case{"Date headers", true}, Case{"no Date header", false}}) {
    SCOPED_TRACE(c.name);
    site_.onguard().server().SetClockOffset(std::chrono::seconds(30));
    site_.onguard().server().SetSendDate(c.send_date);
    const std::int64_t t0 = OnGuardNow() - 100;
    site_.StoreState({site_.onguard().IssueSession(), 0, t0});
    const std::int64_t t = OnGuardNow();
    site_.LogOnly(3, 1, 0, 4, 13, t);
    const int recoveries = site_.log().CountPrefix("Last message time: ");
    Run();
    // The recovery after subscribing has run.
    ASSERT_TRUE(WaitUntil(
        [&] { return site_.log().CountPrefix("Last message time: ") == recoveries + 1; }));
    EXPECT_EQ(site_.Arrivals(Id("003/001/000", "004/013", t)), 1) << site_.log().Text();
    auto window = site_.onguard().event_log().LastWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->first, t0);
    if (c.send_date) {
      // OnGuard's present second and the margin.
      EXPECT_GE(window->second, t + 10);
      EXPECT_LE(window->second, OnGuardNow() + 10);
    } else {
      // Our present second and the allowance.
      EXPECT_GE(window->second, NowSeconds() - 1 + 300);
      EXPECT_LE(window->second, NowSeconds() + 300);
    }
    daemon_->Destroy();
    daemon_.reset();
    site_.zenthra().Elog().Clear();
    site_.zenthra().Helper().Clear();
    site_.onguard().event_log().ClearEvents();
  }
}

// A step of the bridge's clock backwards while a one-way window is open
// does not freeze it: the window is timed on the monotonic clock, and the
// batch after it is confirmed again.
TEST_F(RecoveryTest, OneWayWindowOutlastsNoStepOfTheClock) {
  site_.SkipMessageSync(true);
  auto step = std::make_shared<std::atomic<std::int64_t>>(0);
  site_.options().wall_clock = [step] {
    return std::chrono::system_clock::now() - std::chrono::hours(*step);
  };
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t = NowSeconds() - 50;
  site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(1, 10s));
  ASSERT_TRUE(WaitUntil([&] { return d.state() == State::kRecievingA; }));
  step->store(1);  // an hour back
  // One-way batches until one closes the window (after a whole second).
  std::int64_t next = t;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (d.state() == State::kRecieving) return true;
        const std::size_t calls = site_.zenthra().Elog().CallCount();
        site_.onguard().bridge().PushEvents(
            {HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(++next))});
        site_.zenthra().Elog().WaitForCalls(calls + 1, 2s);
        return false;
      },
      10s));
  const std::size_t calls = site_.zenthra().Elog().CallCount();
  site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(++next))});
  ASSERT_TRUE(site_.zenthra().Elog().WaitForCalls(calls + 1, 10s));
  const auto all = site_.zenthra().Elog().Calls();
  EXPECT_EQ(all.back().method, "submitAction");
  for (std::size_t i = 1; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].method, "submitActionA");
  ASSERT_TRUE(WaitUntil([&] { return d.Data().LastMessageTimestamp == next; }));
}

}  // namespace
