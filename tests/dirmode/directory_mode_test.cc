// Directory mode: the walk that finds configuration files, and whole
// directories of configurations run in this process against the simulated
// OnGuard and Zenthra with short scan and check intervals: discovery,
// restarts on a changed mapping file, deprovisioning on a deleted
// configuration, configurations that cannot run, a shared state directory
// and several sites bridging at once. The last test runs the program.
#include "dirmode/directory_mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge_config.h"
#include "base/executor.h"
#include "base/log.h"
#include "base/mutex.h"
#include "common/run_binary.h"
#include "config/conf_files.h"
#include "config/config.h"
#include "daemon_fixture.h"
#include "metrics/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace daemon_test;
using dirmode::DirectoryMode;

const config::PasswordKey kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The configuration file as an installer writes it (enciphered password),
// with an acknowledge port of its own unless `ack_address` names one.
std::string ConfJson(const config::Config& c, const std::string& ack_address = "127.0.0.1:0") {
  nlohmann::json j = {
      {"Credentials",
       {{"Name", c.Credentials->Name},
        {"Password", simapp::EncipherPassword(c.Credentials->Password, kKey)},
        {"Directory_id", c.Credentials->Directory_id}}},
      {"Version", c.Version},
      {"LnlUrl", c.LnlUrl},
      {"ZenthraUrl", c.ZenthraUrl},
      {"DevicesUrl", c.DevicesUrl},
      {"AlarmsUrl", c.AlarmsUrl},
      {"StateUrl", c.StateUrl},
      {"LnlInsecure", c.LnlInsecure},
      {"ApplicationId", c.ApplicationId},
      {"AckAddress", ack_address},
  };
  return j.dump(1);
}

// A configuration that loads and never reaches a peer: its daemon runs,
// failing every connection attempt, and holds its state directory.
std::string OfflineConf(Site& site, const std::string& state_dir) {
  config::Config c = site.config();
  c.ZenthraUrl = "offline:nowhere";
  c.StateUrl = "file:" + state_dir;
  return ConfJson(c);
}

dirmode::WatchOptions Options(Site& site) {
  dirmode::WatchOptions o;
  o.timings = site.options().timings;
  o.timings.directory_scan = 100ms;
  o.timings.conf_check = 100ms;
  o.settings = site.options().settings;
  o.log = site.log().logger();
  o.oaapi_log = base::Logger::Discard("oaapi");
  o.password_key = kKey;
  return o;
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

// Rewrites a file and moves its modification time whole seconds away, so
// that a check in the same second still sees the change.
void Rewrite(const std::string& path, const std::string& content) {
  const auto before = fs::last_write_time(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::last_write_time(path, before + 3s);
}

std::string Path(const std::string& location) { return location.substr(5); }

int Logins(Site& site) {
  int n = 0;
  for (const auto& r : site.onguard().Requests()) {
    n += r.method == "POST" && r.path.ends_with("/authentication");
  }
  return n;
}

// Pushes one live event until it arrives (the first may come before the
// subscription is in place); the calls that carried it.
std::vector<sim::ElogCall> PushUntilArrived(Site& site, int controller, int device, int type,
                                            int subtype, std::int64_t t) {
  const std::string id = types::MakeInternalID(fmt::format("{:03}/{:03}/000", controller, device),
                                               fmt::format("{:03}/{:03}", type, subtype), t);
  WaitUntil(
      [&] {
        if (site.Arrivals(id) > 0) return true;
        site.onguard().bridge().PushEvents(
            {HubEvent(controller, device, 0, type, subtype, std::chrono::seconds(t))});
        std::this_thread::sleep_for(100ms);  // the pace of the pushes
        return site.Arrivals(id) > 0;
      },
      30s);
  std::vector<sim::ElogCall> out;
  for (const auto& c : site.zenthra().Elog().Calls()) {
    if (c.action.parameters.count("externalid") && c.action.parameters.at("externalid") == id) {
      out.push_back(c);
    }
  }
  return out;
}

// ---- The walk -----------------------------------------------------------------------

TEST(FindConfFiles, WalkOrderSuffixAndRoots) {
  TempDir t;
  const std::string r = t.path();
  for (const char* d : {"sub/z", "x.json", "empty"}) MakeDirs(r + "/" + d);
  for (const char* f : {"a.json", "b.txt", "A.JSON", "sub/c.json", "sub/b.json", "sub/z/d.json",
                        "x.json/y.json", "sub/c.json.bak", "sub/.json"}) {
    t.Write(f, "{}");
  }
  fs::create_symlink(r + "/sub", r + "/link");        // a directory link: not followed
  fs::create_symlink(r + "/a.json", r + "/l.json");   // a link that is a .json entry itself
  fs::create_symlink(r + "/gone", r + "/dead.json");  // dangling: still an entry

  const std::vector<std::string> all = {
      r + "/a.json",     r + "/dead.json",    r + "/l.json", r + "/sub/.json",    r + "/sub/b.json",
      r + "/sub/c.json", r + "/sub/z/d.json", r + "/x.json", r + "/x.json/y.json"};
  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {r, all},
      {r + "/", all},                    // the root as given, joined cleanly
      {r + "/a.json", {r + "/a.json"}},  // a root that is one file
      {r + "/b.txt", {}},                // ... and not a configuration
      {r + "/sub/z", {r + "/sub/z/d.json"}},
      {r + "/link", {}},     // a linked root is not followed
      {r + "/missing", {}},  // finds nothing, reports nothing
      {r + "/empty", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::FindConfFiles(c.root), c.want) << c.root;
  }
}

TEST(FindConfFiles, WhatCountsAsAConfiguration) {
  const std::pair<const char*, bool> cases[] = {
      {"a.json", true}, {".json", true},   {"/etc/x/site.json", true}, {"json", false},
      {"", false},      {"a.JSON", false}, {"a.Json", false},          {"a.json ", false},
      {"a.jso", false}, {"ajson", false},  {"a.json.bak", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(config::IsConfPath(path), want) << path;
}

// ---- Directories of configurations ------------------------------------------------------

class DirectoryModeTest : public testing::Test {
 protected:
  void SetUp() override {
    site_.Start();
    site_.SkipMessageSync(true);
  }
  void TearDown() override {
    if (mode_) mode_->Stop();
  }
  DirectoryMode& Run(const std::string& root) { return Run(root, Options(site_)); }
  DirectoryMode& Run(const std::string& root, const dirmode::WatchOptions& options) {
    mode_ = std::make_unique<DirectoryMode>(root, options);
    mode_->Start();
    return *mode_;
  }
  int Count(const std::string& message) { return site_.log().Count(message); }
  bool WaitCount(const std::string& message, int n, std::chrono::milliseconds limit = 30s) {
    return WaitUntil([&] { return Count(message) >= n; }, limit);
  }
  static std::string Ended(const std::string& path, const std::string& why) {
    return path + " is turned of because of " + why;
  }

  Site site_;
  TempDir confdir_;
  std::unique_ptr<DirectoryMode> mode_;
};

TEST_F(DirectoryModeTest, RunsTheConfigurationsTheWalkFinds) {
  const std::string r = confdir_.path();
  MakeDirs(r + "/sub");
  for (const char* f : {"a.json", "b.txt", "sub/c.json", "A.JSON"}) {
    confdir_.Write(f, OfflineConf(site_, r + "/" + std::string(f) + ".state"));
  }
  DirectoryMode& mode = Run(r);
  const std::vector<std::string> want = {r + "/a.json", r + "/sub/c.json"};
  ASSERT_TRUE(WaitUntil([&] { return mode.Watched() == want; }));
  // Both daemons loaded their state; later scans leave them alone.
  ASSERT_TRUE(WaitUntil(
      [&] { return fs::exists(r + "/a.json.state") && fs::exists(r + "/sub/c.json.state"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(mode.Watched(), want);
  EXPECT_EQ(Count("Found conf: " + r + "/a.json"), 1);
  EXPECT_EQ(Count("Found conf: " + r + "/sub/c.json"), 1);
  EXPECT_EQ(site_.log().CountPrefix("Found conf: "), 2);
  EXPECT_EQ(site_.log().CountPrefix(r + "/a.json is turned of"), 0);
  EXPECT_FALSE(fs::exists(r + "/b.txt.state"));
  EXPECT_FALSE(fs::exists(r + "/A.JSON.state"));

  // Stopping destroys, it does not deprovision.
  mode.Stop();
  EXPECT_EQ(mode.Watched(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(r + "/a.json.state"));

  // A root that is one configuration file runs that one.
  DirectoryMode& one = Run(r + "/sub/c.json");
  ASSERT_TRUE(WaitUntil([&] { return one.Watched().size() == 1; }));
  EXPECT_EQ(one.Watched(), std::vector<std::string>{r + "/sub/c.json"});
}

// Each configuration's start says how its secrets were written, naming
// the file and never a value.
TEST_F(DirectoryModeTest, SaysWhichFormEachConfigurationsSecretsWereReadIn) {
  const std::string r = confdir_.path();
  const std::string a = confdir_.Write("a.json", OfflineConf(site_, r + "/a.state"));
  nlohmann::json b = nlohmann::json::parse(OfflineConf(site_, r + "/b.state"));
  b["AckToken"] = "s3cret-token-0123456789";
  const std::string b_path = confdir_.Write("b.json", b.dump());
  Run(r);
  EXPECT_TRUE(WaitCount(a + ": Configuration secrets: Password enciphered", 1))
      << site_.log().Text();
  EXPECT_TRUE(
      WaitCount(b_path + ": Configuration secrets: Password enciphered, AckToken as written", 1))
      << site_.log().Text();
  EXPECT_EQ(site_.log().Text().find("s3cret-token"), std::string::npos);
}

TEST_F(DirectoryModeTest, ConfigurationsThatCannotRunAreRetriedEveryScan) {
  const std::string r = confdir_.path();
  config::Config c = site_.config();
  auto write = [&](const std::string& name, const std::function<void(config::Config&)>& change) {
    config::Config copy = c;
    change(copy);
    return confdir_.Write(name, ConfJson(copy));
  };
  const std::string bad = confdir_.Write("bad.json", "{\"LnlUrl\": ");
  const std::string short_devices =
      write("short-devices.json", [](auto& x) { x.DevicesUrl = "fil"; });
  const std::string short_alarms = write("short-alarms.json", [](auto& x) { x.AlarmsUrl = ""; });
  const std::string no_map =
      write("no-map.json", [&](auto& x) { x.DevicesUrl = "file:" + r + "/missing.tsv"; });
  auto parse_error = config::LoadConfig("file:" + bad, kKey);
  ASSERT_FALSE(parse_error);

  const std::pair<std::string, std::string> cases[] = {
      {bad, parse_error.error().message()},
      {short_devices, "DevicesUrl \"fil\" is too short for a file: location"},
      {short_alarms, "AlarmsUrl \"\" is too short for a file: location"},
      {no_map, "stat " + r + "/missing.tsv: No such file or directory"},
  };
  Run(r);
  for (const auto& [path, why] : cases) {
    EXPECT_TRUE(WaitCount(Ended(path, why), 3)) << path << "\n" << site_.log().Text();
    EXPECT_GE(Count("Found conf: " + path), 3);
  }
  // None of them got as far as a daemon.
  EXPECT_EQ(Count("State = StateConnecting"), 0);
  EXPECT_EQ(Count("State = StateDestroyed"), 0);

  // Fixed, the configuration runs and is no longer reported.
  std::ofstream(bad, std::ios::trunc) << ConfJson(c);
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));
  const int ended = site_.log().CountPrefix(bad + " is turned of");
  std::this_thread::sleep_for(500ms);  // scans that would end it again
  EXPECT_EQ(site_.log().CountPrefix(bad + " is turned of"), ended);
}

// The status page lists a file that cannot run, with the error its last
// watcher ended with, beside the rows of the daemons; a file that is gone
// leaves the page at the next scan.
TEST_F(DirectoryModeTest, TheStatusPageListsTheConfigurationsThatDoNotRun) {
  const std::string r = confdir_.path();
  const std::string bad = confdir_.Write("bad.json", "{\"LnlUrl\": ");
  const std::string runs = confdir_.Write("runs.json", OfflineConf(site_, r + "/runs.state"));
  auto parse_error = config::LoadConfig("file:" + bad, kKey);
  ASSERT_FALSE(parse_error);
  auto registry = std::make_shared<metrics::Registry>();
  dirmode::WatchOptions options = Options(site_);
  options.metrics = registry;
  Run(r, options);
  auto rows = [&] {
    std::map<std::string, metrics::SiteStatus> by_conf;
    for (auto& row : registry->Status().sites) by_conf[row.conf] = row;
    return by_conf;
  };
  // The running one's row appears at its registration, still StateIdle,
  // and turns StateConnecting when its loop starts.
  ASSERT_TRUE(WaitUntil([&] {
    auto now = rows();
    return now.count(bad) == 1 && now.count(runs) == 1 && now.at(runs).state == "StateConnecting";
  })) << site_.log().Text();
  const auto now = rows();
  const metrics::SiteStatus& b = now.at(bad);
  EXPECT_EQ(b.state, "not running");
  EXPECT_EQ(b.last_error, parse_error.error().message());
  EXPECT_GT(b.last_error_ms, 0);
  EXPECT_EQ(b.problems, std::vector<std::string>{"not running: " + parse_error.error().message()});
  // The other one is its daemon's row.
  EXPECT_EQ(now.at(runs).state, "StateConnecting");

  fs::remove(bad);
  const int found = Count("Found conf: " + runs);
  ASSERT_TRUE(WaitUntil([&] { return rows().count(bad) == 0; }));
  EXPECT_EQ(Count("Found conf: " + runs), found);  // no restart on the way
  mode_->Stop();
  EXPECT_TRUE(registry->Status().sites.empty());
}

TEST_F(DirectoryModeTest, ChangedMappingFileRestartsWithTheNewMappings) {
  const std::string conf = confdir_.Write("site.json", ConfJson(site_.config()));
  Run(confdir_.path());
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));

  const std::string devices = Path(site_.config().DevicesUrl);
  Rewrite(devices,
          "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcam-1\n003/001/000\tBack door\tcam-2\n"
          "005/001/000\tSide door\tcam-5\n");
  ASSERT_TRUE(WaitCount(conf + " daemon has stopped. Restarting.", 1));
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 2, 30s));

  // The side door was not mapped before the change.
  const std::int64_t t = NowSeconds() - 30;
  auto calls = PushUntilArrived(site_, 5, 1, 4, 12, t);
  ASSERT_FALSE(calls.empty()) << site_.log().Text();
  EXPECT_EQ(calls[0].action.parameters.at("objid"), "cam-5");

  // One watcher throughout: a restart is a new cycle, not a new watcher.
  EXPECT_EQ(Count("Found conf: " + conf), 1);
  EXPECT_EQ(site_.log().CountPrefix(conf + " is turned of"), 0);
  // The old cycle's daemon was destroyed before the new one started.
  EXPECT_EQ(Count("State = StateDestroyed"), 1);

  // An earlier time counts as a change too.
  const auto now = fs::last_write_time(conf);
  fs::last_write_time(conf, now - 10s);
  EXPECT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 3, 30s));
  EXPECT_EQ(Count("Found conf: " + conf), 1);
}

TEST_F(DirectoryModeTest, DeletedConfigurationIsDeprovisioned) {
  site_.onguard().bridge().SetNextSubscriptionId(4242);
  site_.onguard().AddSubscription(4242);
  const std::string text = ConfJson(site_.config());
  const std::string conf = confdir_.Write("site.json", text);
  Run(confdir_.path());
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(site_.StatePath()); }));
  EXPECT_EQ(Logins(site_), 1);

  fs::remove(conf);
  ASSERT_TRUE(WaitCount(Ended(conf, "Config file is deleted"), 1)) << site_.log().Text();
  EXPECT_FALSE(site_.onguard().HasSubscription(4242));
  EXPECT_FALSE(fs::exists(site_.StatePath()));
  EXPECT_EQ(mode_->Watched(), std::vector<std::string>{});

  // Put back, it is found again and starts from an empty state: a fresh log-in.
  confdir_.Write("site.json", text);
  ASSERT_TRUE(WaitCount("Found conf: " + conf, 2));
  // Waited for by the log-in itself: a re-subscription of the first daemon
  // (its hub connection dropped under load) may already have made the
  // second CreateSubscription.
  EXPECT_TRUE(WaitUntil([&] { return Logins(site_) == 2; }, 30s)) << site_.log().Text();
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 2, 30s));
  EXPECT_EQ(Count(Ended(conf, "Config file is deleted")), 1);
}

TEST_F(DirectoryModeTest, TwoConfigurationsShareOneStateDirectory) {
  const std::string r = confdir_.path();
  const std::string state = r + "/shared-state";
  const std::string a = confdir_.Write("a.json", OfflineConf(site_, state));
  const std::string b = confdir_.Write("b.json", OfflineConf(site_, state));
  Run(r);
  // One of them holds the store; the other fails to open it at every scan.
  std::string winner, loser;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      if (site_.log().CountPrefix(y + " is turned of because of ") >= 2) {
        winner = x;
        loser = y;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(site_.log().CountPrefix(winner + " is turned of"), 0);
  EXPECT_EQ(Count("Found conf: " + winner), 1);
  bool lock_error = false;
  for (const auto& m : site_.log().Messages()) {
    lock_error |=
        m.rfind(loser + " is turned of because of ", 0) == 0 && m.find("LOCK") != std::string::npos;
  }
  EXPECT_TRUE(lock_error) << site_.log().Text();

  // With the winner deleted (and its state with it) the other one runs.
  fs::remove(winner);
  ASSERT_TRUE(WaitCount(Ended(winner, "Config file is deleted"), 1));
  ASSERT_TRUE(WaitUntil([&] { return mode_->Watched() == std::vector<std::string>{loser}; }));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(state + "/LOCK"); }));
  const int ended = site_.log().CountPrefix(loser + " is turned of");
  std::this_thread::sleep_for(500ms);  // scans that would end it again
  EXPECT_EQ(site_.log().CountPrefix(loser + " is turned of"), ended);
  EXPECT_EQ(mode_->Watched(), std::vector<std::string>{loser});
}

TEST_F(DirectoryModeTest, SeveralSitesBridgeAtOnce) {
  Site other;
  other.Start();
  const std::string a = confdir_.Write("a.json", ConfJson(site_.config()));
  const std::string b = confdir_.Write("b.json", ConfJson(other.config()));
  Run(confdir_.path());
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));
  ASSERT_TRUE(other.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));

  const std::int64_t t = NowSeconds() - 20;
  std::vector<sim::ElogCall> at_a, at_b;
  std::thread pusher([&] { at_b = PushUntilArrived(other, 3, 1, 4, 13, t + 1); });
  at_a = PushUntilArrived(site_, 1, 2, 4, 12, t);
  pusher.join();
  ASSERT_FALSE(at_a.empty());
  ASSERT_FALSE(at_b.empty());
  EXPECT_EQ(at_a[0].action.parameters.at("objid"), "cam-1");
  EXPECT_EQ(at_b[0].action.parameters.at("objid"), "cam-2");
  // Each site's events reach only its own platform.
  EXPECT_FALSE(site_.zenthra().Elog().HasExternalId(at_b[0].action.parameters.at("externalid")));
  EXPECT_FALSE(other.zenthra().Elog().HasExternalId(at_a[0].action.parameters.at("externalid")));
  EXPECT_EQ(mode_->Watched(), (std::vector<std::string>{a, b}));
}

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool Listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// A port that nothing holds, below the range the system hands out to
// outgoing connections: a listener's port in that range may be taken for
// a while by any of the daemons' own connections.
std::uint16_t FreeListeningPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  static unsigned seed = static_cast<unsigned>(::getpid());
  for (int attempt = 0; attempt < 200; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    const std::uint16_t port = static_cast<std::uint16_t>(10000 + (seed >> 8) % (low - 10000));
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    const int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port below " << low;
  return 0;
}

// Two sites naming one acknowledge address: one endpoint holds the port,
// the other retries, and takes the port over once the first lets go.
TEST_F(DirectoryModeTest, SitesSharingAnAcknowledgeAddressTakeItInTurn) {
  Site other;
  other.Start();
  const std::uint16_t port = FreeListeningPort();
  const std::string address = fmt::format(":{}", port);
  const std::string a = confdir_.Write("a.json", ConfJson(site_.config(), address));
  const std::string b = confdir_.Write("b.json", ConfJson(other.config(), address));
  dirmode::WatchOptions options = Options(site_);
  options.timings.ack.bind_retry = 100ms;
  Run(confdir_.path(), options);
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));
  ASSERT_TRUE(other.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));

  // The one that could not bind says so, and the port is held all along.
  const std::string refused = "HTTP server ListenAndServe: listen tcp " + address + ": ";
  ASSERT_TRUE(WaitUntil([&] { return site_.log().CountPrefix(refused) >= 1; }))
      << site_.log().Text();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Listening(port)) << "probe " << i << "\n" << site_.log().Text();
    std::this_thread::sleep_for(50ms);
  }

  // Whichever site goes, the port is bound again at once by the one left.
  fs::remove(a);
  ASSERT_TRUE(WaitCount(Ended(a, "Config file is deleted"), 1));
  EXPECT_TRUE(WaitUntil([&] { return Listening(port); }, 5s)) << site_.log().Text();
  const std::string c = confdir_.Write("c.json", ConfJson(site_.config(), address));
  ASSERT_TRUE(WaitCount("Found conf: " + c, 1));
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 2, 30s));
  fs::remove(b);
  ASSERT_TRUE(WaitCount(Ended(b, "Config file is deleted"), 1));
  EXPECT_TRUE(WaitUntil([&] { return Listening(port); }, 5s)) << site_.log().Text();
}

// An OnGuard that takes TCP connections and never says a word: a log-in
// against it waits until its time-outs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Takes one more connection; false when none came within `limit`.
  bool Accept(std::chrono::milliseconds limit = 30s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    accepted_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(DirectoryModeTest, TearingDownAStuckDaemonHoldsUpNoOneElse) {
  SilentServer silent;
  config::Config stuck = site_.config();
  stuck.LnlUrl = silent.Url();
  stuck.StateUrl = "file:" + confdir_.path() + "/stuck-state";
  const std::string a = confdir_.Write("a.json", ConfJson(site_.config()));
  const std::string s = confdir_.Write("stuck.json", ConfJson(stuck));
  dirmode::WatchOptions options = Options(site_);
  // Far longer than the test may wait for the teardown.
  options.timings.oaapi.http_timeout = 120s;
  options.timings.oaapi.http_connect_timeout = 120s;
  options.timings.oaapi.http_tls_timeout = 120s;
  Run(confdir_.path(), options);
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));
  ASSERT_TRUE(silent.Accept());  // the stuck daemon's log-in has begun

  const auto begun = std::chrono::steady_clock::now();
  Rewrite(s, ConfJson(stuck));
  const std::string later = confdir_.Write("later.json", "{");
  ASSERT_TRUE(WaitCount(s + " daemon has stopped. Restarting.", 1));
  // Well inside the request's own time-outs: the log-in was cut.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_TRUE(silent.Accept());  // the next cycle logs in again
  // Meanwhile the scan went on and the other site kept bridging.
  EXPECT_TRUE(WaitCount("Found conf: " + later, 1));
  auto calls = PushUntilArrived(site_, 1, 2, 4, 12, NowSeconds() - 5);
  EXPECT_FALSE(calls.empty());
  EXPECT_EQ(site_.log().CountPrefix(a + " is turned of"), 0);
}

// Acknowledgement calls that OnGuard answers slowly take no capacity from
// directory mode: with more of them in flight than the pool for blocking
// calls has threads, another configuration's restart completes promptly.
TEST_F(DirectoryModeTest, SlowAcknowledgementsHoldUpNoRestart) {
  Site acks;
  acks.Start();
  acks.SkipMessageSync(true);
  acks.options().timings.oaapi.http_timeout = 60s;  // the calls wait for the answer
  auto slow_daemon = acks.MakeDaemon();
  slow_daemon->StartInBackground();
  ASSERT_TRUE(acks.WaitSubscribed(*slow_daemon, 1));
  ASSERT_TRUE(WaitUntil([&] { return slow_daemon->AckPort() != 0; }));
  sim::HttpResponse slow;
  slow.status = 200;
  slow.body = R"({"out_parameter_value_map":{"SimultaneousAckStatus":1}})";
  slow.delay = 20s;
  acks.onguard().AddFault({"POST", "/execute_method", slow, 0, -1});

  const std::string a = confdir_.Write("a.json", ConfJson(site_.config()));
  Run(confdir_.path());
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 30s));

  const std::uint16_t port = slow_daemon->AckPort();
  const int calls = static_cast<int>(base::Executor::kBlockingThreads) + 2;
  std::vector<std::jthread> clients;
  for (int i = 0; i < calls; ++i) {
    clients.emplace_back([port, i] {
      HttpStatus(port, "POST", "/acknowledge",
                 fmt::format(R"({{"serial_number":{},"ack_status":1,"controller_id":3,)"
                             R"("event_type":7,"timestamp":1557822600}})",
                             i));
    });
  }
  auto executing = [&] {
    int n = 0;
    for (const auto& r : acks.onguard().Requests()) n += r.path.ends_with("/execute_method");
    return n;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return executing() >= static_cast<int>(base::Executor::kBlockingThreads); }));

  const auto begun = std::chrono::steady_clock::now();
  const std::string devices = Path(site_.config().DevicesUrl);
  Rewrite(devices, "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcam-9\n");
  ASSERT_TRUE(WaitCount(a + " daemon has stopped. Restarting.", 1));
  // Well inside the acknowledgements' 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 2, 30s));
  slow_daemon->Destroy();  // cuts the calls in flight
  clients.clear();
}

// ---- The program ------------------------------------------------------------------------

// The journal entries the daemons' loggers sent, each as NAME=value fields.
base::Mutex journal_mu;
std::vector<std::vector<std::string>> journal GUARDED_BY(journal_mu);

int CaptureJournalEntry(const struct iovec* fields, int count) {
  std::vector<std::string> entry;
  for (int i = 0; i < count; ++i) {
    entry.emplace_back(static_cast<const char*>(fields[i].iov_base), fields[i].iov_len);
  }
  base::MutexLock lock(&journal_mu);
  journal.push_back(std::move(entry));
  return 0;
}

// This process's standard error counts as the journal's stream, as it does
// for a service whose output systemd connects to the journal. Set before
// the simulators start any thread that could read the environment.
class DirectoryModeJournalTest : public DirectoryModeTest {
 protected:
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
    DirectoryModeTest::SetUp();
    base::SetJournalSendForTesting(&CaptureJournalEntry);
  }
  void TearDown() override {
    DirectoryModeTest::TearDown();
    base::SetJournalSendForTesting(nullptr);
  }
};

TEST_F(DirectoryModeJournalTest, EachDaemonsLinesNameItsConfiguration) {
  ASSERT_TRUE(base::StderrIsJournal());

  const std::string r = confdir_.path();
  const std::string a = confdir_.Write("a.json", OfflineConf(site_, r + "/a.state"));
  const std::string b = confdir_.Write("b.json", OfflineConf(site_, r + "/b.state"));
  dirmode::WatchOptions options = Options(site_);
  options.log = base::Logger::Stderr("main");
  Run(r, options);
  const auto entries_of = [](const std::string& conf) {
    std::vector<std::vector<std::string>> out;
    base::MutexLock lock(&journal_mu);
    for (const auto& e : journal) {
      if (std::find(e.begin(), e.end(), "ONGUARD_BRIDGE_CONF=" + conf) != e.end()) {
        out.push_back(e);
      }
    }
    return out;
  };
  const std::vector<std::string> connecting = {"MESSAGE=State = StateConnecting", "PRIORITY=6",
                                               "SYSLOG_IDENTIFIER=onguard-bridge"};
  for (const std::string& conf : {a, b}) {
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& e : entries_of(conf)) {
        if (e.size() >= 3 && std::vector<std::string>(e.begin(), e.begin() + 3) == connecting) {
          return true;
        }
      }
      return false;
    })) << conf;
  }
  mode_->Stop();
  // Every entry names one of the two sites; the process's own lines
  // ("Found conf: ...") stay on standard error.
  base::MutexLock lock(&journal_mu);
  for (const auto& e : journal) {
    ASSERT_EQ(e.size(), 4u);
    EXPECT_TRUE(e[3] == "ONGUARD_BRIDGE_CONF=" + a || e[3] == "ONGUARD_BRIDGE_CONF=" + b) << e[3];
    EXPECT_FALSE(e[0].starts_with("MESSAGE=Found conf")) << e[0];
  }
}

TEST(DirectoryModeProgram, ScansUntilStopped) {
  TempDir dir;
  const std::string bad = dir.Write("bad.json", "{");
  test_support::BinaryProcess p({"-cmd", "daemon", "-confdir", dir.path()});
  ASSERT_TRUE(p.started());
  // The first scan comes one interval (5 s) after the start.
  ASSERT_TRUE(p.WaitForErr(bad + " is turned of because of ", 60s)) << p.Err();
  const auto messages = test_support::LogMessages(p.Err());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Found conf: " + bad), messages.end());
  // Still running: directory mode does not return by itself; SIGTERM stops
  // it in order.
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Err();
}

}  // namespace
