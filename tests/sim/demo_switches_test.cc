// The onguard-sim switches the demo relies on: the lines of --sent-log and
// --feed, the feed written from what ELog receives over a real Thrift
// connection, the dropped event bridge connection that a daemon must
// subscribe afresh after, and the program refusing unusable values.
#include "app/demo_switches.h"

#include <time.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/event_rounds.h"
#include "common/run_binary.h"
#include "daemon_fixture.h"
#include "types/records.h"
#include "zenthra/zenthra.h"

namespace {

using namespace daemon_test;

std::string LocalHms(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

simapp::Site SmallSite() {
  simapp::Site site;
  site.devices = {{simapp::SiteDevice::Kind::kReader, 1, 2, 0, "Front door"},
                  {simapp::SiteDevice::Kind::kReader, 1, 20, 0, "Side door"}};
  site.event_types = {{4, 1, "Access Granted", false}, {19, 0, "Door Forced Open", true}};
  return site;
}

TEST(SimDemoSwitches, SentLineCarriesTheBridgesExternalId) {
  const simapp::Site site = SmallSite();
  EXPECT_EQ(simapp::SentLine(site.devices[0], site.event_types[1], 1700000000999),
            "1700000000\t001/002/000\t019/000\t" +
                types::MakeInternalID("001/002/000", "019/000", 1700000000));
}

TEST(SimDemoSwitches, FeedLineNamesDeviceTypeAndLevel) {
  const simapp::Site site = SmallSite();
  const std::string when = "1700000000";
  struct Case {
    std::map<std::string, std::string> parameters;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"when", when},
        {"objid", "camera-1"},
        {"eventtype", "0"},
        {"msg", "Access Granted"},
        {"externalid", "001/002/000004/0011700000000"}},
       LocalHms(1700000000) +
           "\t001/002/000004/0011700000000\tcamera-1\t001/002/000\tFront door\t004/001\tINFO\t"
           "Access Granted"},
      // "001/020/000" must not be read as "001/002/000" followed by more.
      {{{"when", when},
        {"objid", "camera-2"},
        {"eventtype", "1"},
        {"msg", "Door Forced Open [Cardholder: A\tB]"},
        {"externalid", "001/020/000019/0001700000000"}},
       LocalHms(1700000000) +
           "\t001/020/000019/0001700000000\tcamera-2\t001/020/000\tSide door\t019/000\tALERT\t"
           "Door Forced Open [Cardholder: A B]"},
      // No level, an id the site does not know, a time that is no number.
      {{{"when", "soon"}, {"objid", "x"}, {"msg", "m"}, {"externalid", "009/009/009004/0011"}},
       "?\t009/009/009004/0011\tx\t?\t?\t?\t-\tm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simapp::FeedLine(c.parameters, site), c.line);
  }
}

TEST(SimDemoSwitches, FeedWritesEveryEventElogReceivesInOrder) {
  TempDir dir;
  sim::ZenthraSim zenthra;
  ASSERT_TRUE(zenthra.Start());
  const simapp::Site site = SmallSite();
  auto out = simapp::LineFile::Open(dir.path() + "/feed.tsv");
  ASSERT_TRUE(out) << out.error().message();
  simapp::ElogFeed feed(zenthra.Elog(), site, std::move(*out), std::chrono::milliseconds(20));

  auto client = zenthra::NewZenthraClient(zenthra.ElogUrl(), test_support::ShortZenthraTimings());
  ASSERT_TRUE(client) << client.error().message();
  const std::int64_t t = 1700000000;
  auto event = [&](std::int64_t i, const std::string& device, const std::string& type) {
    auto e = std::make_shared<types::ZenthraEvent>();
    e->Msg = "event " + std::to_string(i);
    e->EventType = i % 2;
    e->Objid = "camera-" + std::to_string(i);
    e->Properties = std::make_shared<types::ParamMap>();
    e->Timestamp = t + i;
    e->ExternalID = types::MakeInternalID(device, type, t + i);
    return e;
  };
  ASSERT_TRUE((*client)->PublishEvents(
      {event(1, "001/002/000", "004/001"), event(2, "001/020/000", "019/000")}));
  ASSERT_TRUE((*client)->PublishEventsA({event(3, "001/002/000", "019/000")}));
  ASSERT_TRUE(zenthra.Elog().WaitForCalls(3, std::chrono::seconds(10)));
  feed.Stop();  // writes what the last tick left
  (*client)->Destroy();

  const auto lines = Lines(test_support::ReadFile(dir.path() + "/feed.tsv"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], LocalHms(t + 1) + "\t" +
                          types::MakeInternalID("001/002/000", "004/001", t + 1) +
                          "\tcamera-1\t001/002/000\tFront door\t004/001\tALERT\tevent 1");
  EXPECT_NE(lines[1].find("\tcamera-2\t001/020/000\tSide door\t019/000\tINFO\tevent 2"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\tcamera-3\t001/002/000\tFront door\t019/000\tALERT\tevent 3"),
            std::string::npos)
      << lines[2];
  // The external ids stay for the helper's answers.
  EXPECT_TRUE(zenthra.Elog().HasExternalId(types::MakeInternalID("001/002/000", "004/001", t + 1)));
  EXPECT_TRUE(zenthra.Elog().TakeCalls().empty());
}

// A daemon loses its event bridge connection, may not resume it, subscribes
// afresh and recovers what OnGuard logged meanwhile; after that a drop is
// resumed as usual.
TEST(SimDemoSwitches, DroppedBridgeMakesTheDaemonSubscribeAfresh) {
  Site site;
  site.Start();
  site.SkipMessageSync(false);
  LogCapture sim_log;
  auto daemon = site.MakeDaemon();
  daemon->StartInBackground();
  simapp::BridgeDrop drop(site.onguard().bridge(), std::chrono::milliseconds(300), sim_log.logger(),
                          std::chrono::milliseconds(20));
  ASSERT_TRUE(site.WaitSubscribed(*daemon, 1));
  // A first event sets the time the recovery starts from.
  const std::int64_t t0 = NowSeconds() - 30;
  const std::string live = types::MakeInternalID("001/002/000", "004/012", t0);
  ASSERT_TRUE(WaitUntil([&] {
    site.Happen(1, 2, 0, 4, 12, t0);
    return site.zenthra().Elog().WaitForCalls(1, std::chrono::milliseconds(500));
  }));
  // (The daemon may be connected again by the time this thread looks, so
  // the socket's state right after the drop is not checked.)
  ASSERT_TRUE(WaitUntil([&] { return drop.Dropped(); }));
  // Made while the daemon is away: only logged.
  const std::string missed = types::MakeInternalID("003/001/000", "004/013", t0 + 1);
  site.LogOnly(3, 1, 0, 4, 13, t0 + 1);

  ASSERT_TRUE(site.WaitSubscribed(*daemon, 2));
  ASSERT_TRUE(WaitUntil([&] { return drop.Reconnected(); }));
  EXPECT_EQ(site.onguard().bridge().Reconnects(), 0);  // the resumption was refused
  EXPECT_EQ(site.onguard().bridge().Connects(), 2);
  ASSERT_TRUE(WaitUntil([&] { return site.Arrivals(missed) == 1; }));
  EXPECT_EQ(site.Arrivals(live), 1);
  EXPECT_EQ(
      sim_log.Count("onguard: dropped the event bridge connection (its resumption is refused)"), 1);
  EXPECT_EQ(sim_log.Count("onguard: the event bridge client connected afresh"), 1);

  // The refusal is over: the next drop is resumed on the same subscription.
  ASSERT_TRUE(
      site.onguard().bridge().WaitFor([&] { return site.onguard().bridge().SocketOpen(); }));
  site.onguard().bridge().DropSocket();
  ASSERT_TRUE(WaitUntil([&] { return site.onguard().bridge().Reconnects() == 1; }));
  EXPECT_EQ(site.onguard().bridge().Connects(), 2);
  daemon->Destroy();
}

TEST(SimDemoSwitches, ProgramRefusesUnusableValues) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"--burst-size", "0"}, 2, "invalid value \"0\" for -burst-size: a number from 1 to 10000"},
      {{"--burst-every-ms", "-5"}, 2, "for -burst-every-ms: a number from 0"},
      {{"--drop-bridge-after-ms", "later"}, 2, "invalid value \"later\" for -drop-bridge-after-ms"},
      {{"--feed", dir.path() + "/no/such/feed.tsv", "--onguard=false"},
       1,
       "cannot write \"" + dir.path() + "/no/such/feed.tsv\""},
      {{"--sent-log", dir.path() + "/no/such/sent.tsv", "--zenthra=false"},
       1,
       "cannot write \"" + dir.path() + "/no/such/sent.tsv\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = test_support::RunBinary(
        c.args, {.program = test_support::SimPath(), .limit = std::chrono::seconds(20)});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

}  // namespace
