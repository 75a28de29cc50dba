// A daemon in this process, against the simulated OnGuard and Zenthra, that
// keeps its state in a real etcd member: it bridges and saves there, a save
// that etcd does not answer holds nothing else of the daemon, a save that
// fails while etcd is down is made again, and a daemon whose site is owned
// elsewhere stops at once and publishes nothing more. Then the watcher of
// directory mode passing the hooks on: the first cycle connects at once,
// and a fenced daemon ends its watcher.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/mutex.h"
#include "cluster/etcd_client.h"
#include "cluster/etcd_state_store.h"
#include "common/etcd_cluster.h"
#include "config/password.h"
#include "daemon_fixture.h"
#include "dirmode/conf_watcher.h"

namespace {

using namespace daemon_test;
using cluster::EtcdClient;
using cluster::EtcdStateStore;
using daemons::State;
using test_support::EtcdCluster;

constexpr char kPrefix[] = "/onguard-bridge/test/";
constexpr char kSite[] = "sites/door.json";

// The etcd store with a window on its writes: how many were started, how
// many are under way, and whether any ran on the shared executor. Every
// call is the etcd store's own.
class WatchedStore : public state::StateStore {
 public:
  explicit WatchedStore(std::shared_ptr<state::StateStore> inner) : inner_(std::move(inner)) {}

  base::Status PutDaemonState(const state::DaemonState& s) override {
    ++started;
    if (base::Executor::Shared().RunsInThisThread()) ++on_shared_executor;
    ++running;
    base::Status r = inner_->PutDaemonState(s);
    --running;
    return r;
  }
  base::Result<state::DaemonState> GetDaemonState() override { return inner_->GetDaemonState(); }
  base::Result<std::vector<state::StrLnlAlarm>> ScanLnlAlarms(std::ostream& trace) override {
    return inner_->ScanLnlAlarms(trace);
  }
  base::Status CheckOwnership() override { return inner_->CheckOwnership(); }
  void Destroy() override { inner_->Destroy(); }
  void Deprovision() override { inner_->Deprovision(); }

  std::atomic<int> started{0}, running{0}, on_shared_executor{0};

 private:
  const std::shared_ptr<state::StateStore> inner_;
};

class DaemonEtcdStoreTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    ASSERT_TRUE(etcd_.ok());
    site_.SkipMessageSync(true);
    site_.options().on_fenced = [this] { ++fenced_calls_; };
  }
  void TearDown() override {
    DaemonFixture::TearDown();
    // Called once, whatever came after.
    EXPECT_LE(fenced_calls_.load(), 1);
  }

  std::shared_ptr<EtcdClient> Client(std::chrono::milliseconds request_limit) {
    cluster::EtcdOptions o;
    o.endpoints = etcd_.Endpoints();
    o.connect_limit = 300ms;
    o.request_limit = request_limit;
    // No pings: a frozen member keeps a call waiting for its whole limit.
    o.keepalive_time = 1h;
    auto c = EtcdClient::Connect(o);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // Makes the owner key anew, as a claim does; its create revision.
  std::int64_t Claim(const std::string& node) {
    auto admin = Client(3s);
    (void)admin->Delete(cluster::OwnerKey(kPrefix, kSite));
    auto rev = admin->Put(cluster::OwnerKey(kPrefix, kSite), nlohmann::json{{"node", node}}.dump());
    EXPECT_TRUE(rev) << rev.error().message();
    return rev ? *rev : 0;
  }

  // The daemon's store: the etcd state of kSite for the ownership `token`.
  void UseEtcd(std::shared_ptr<EtcdClient> client, std::int64_t token,
               std::chrono::milliseconds ownership_bound) {
    site_.options().open_store =
        [this, client, token, ownership_bound](
            const config::Config&) -> base::Result<std::shared_ptr<state::StateStore>> {
      EtcdStateStore::Options o;
      o.log = site_.log().logger();
      o.ownership_bound = ownership_bound;
      auto store = EtcdStateStore::Open(client, kPrefix, kSite, token, "", o);
      if (!store) return base::Fail(store.error());
      auto watched = std::make_shared<WatchedStore>(*store);
      watched_ = watched;
      return watched;
    };
  }

  // The state etcd holds for kSite (the defaults when none).
  state::DaemonState Stored() {
    auto r = Client(3s)->Get(cluster::StateKey(kPrefix, kSite));
    if (!r || r->kvs.empty()) return {};
    auto s = cluster::DecodeDaemonState(r->kvs[0].value);
    return s ? *s : state::DaemonState{};
  }

  // A live event of the front door at `t`; its id.
  std::string Push(std::int64_t t) {
    site_.onguard().bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
    return Id("001/002/000", "004/012", t);
  }

  // Live events, one after the other, until one is published confirmed
  // and moves the last message time past `after` (those published one-way
  // leave it); that time.
  std::int64_t PushUntilConfirmed(daemons::Daemon& d, std::int64_t after) {
    std::int64_t t = after;
    EXPECT_TRUE(WaitUntil([&] {
      const std::string id = Push(++t);
      EXPECT_TRUE(WaitUntil([&] { return site_.Arrivals(id) == 1; }));
      return d.Data().LastMessageTimestamp > after;
    }));
    return d.Data().LastMessageTimestamp;
  }

  int Logins() {
    int n = 0;
    for (const auto& r : site_.onguard().Requests()) {
      n += r.method == "POST" && r.path.ends_with("/authentication");
    }
    return n;
  }

  EtcdCluster etcd_;
  std::shared_ptr<WatchedStore> watched_;
  std::atomic<int> fenced_calls_{0};
};

// The state goes to etcd, not to StateUrl, and moves with the site: the
// next owner resumes the session without logging in.
TEST_F(DaemonEtcdStoreTest, BridgesAndKeepsItsStateInEtcd) {
  UseEtcd(Client(3s), Claim("node-1"), 1s);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t = NowSeconds() - 50;
  const std::string id = Push(t);
  ASSERT_TRUE(WaitUntil([&] { return site_.Arrivals(id) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Stored().LastMessageTimestamp == t; }));
  EXPECT_EQ(Stored().ApiSessionID, d.Data().ApiSessionID);
  EXPECT_FALSE(Stored().ApiSessionID.empty());
  EXPECT_FALSE(std::filesystem::exists(site_.StatePath()));
  d.Destroy();
  EXPECT_TRUE(d.Wait());
  EXPECT_EQ(watched_->on_shared_executor.load(), 0);
  ASSERT_EQ(Logins(), 1);

  UseEtcd(Client(3s), Claim("node-2"), 1s);
  site_.options().connect_at_once = true;
  daemons::Daemon& next = Run();
  ASSERT_TRUE(site_.WaitSubscribed(next, 2));
  EXPECT_EQ(next.Data().ApiSessionID, Stored().ApiSessionID);
  EXPECT_EQ(Logins(), 1);
  EXPECT_EQ(fenced_calls_.load(), 0);
}

// etcd frozen: the save under way waits for its limit on the state writes
// pool, while events go on reaching Zenthra, the statistics report goes on,
// and no second save of the daemon piles up behind it. Thawed, the next
// save writes the newest state.
TEST_F(DaemonEtcdStoreTest, SaveAgainstAFrozenEtcdHoldsNothingElse) {
  UseEtcd(Client(60s), Claim("node-1"), 1h);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return watched_->started > 0 && watched_->running == 0; }));

  etcd_.Freeze(0);
  const std::int64_t t1 = NowSeconds() - 60;
  const std::string first = Push(t1);
  ASSERT_TRUE(WaitUntil([&] { return site_.Arrivals(first) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return watched_->running == 1; }));
  const int started = watched_->started;
  const int reports = site_.log().Count("============STAT============");

  // A changed state that the save under way cannot take yet.
  const std::int64_t t2 = PushUntilConfirmed(d, t1);
  ASSERT_TRUE(
      WaitUntil([&] { return site_.log().Count("============STAT============") > reports; }));
  EXPECT_EQ(watched_->running.load(), 1);  // still waiting for etcd
  EXPECT_EQ(watched_->started.load(), started);
  EXPECT_EQ(watched_->on_shared_executor.load(), 0);

  etcd_.Thaw(0);
  EXPECT_TRUE(WaitUntil([&] { return Stored().LastMessageTimestamp == t2; }));
  EXPECT_TRUE(daemons::IsReceiving(d.state()));
}

// etcd down: bridging goes on, the save fails as unavailable and is logged;
// etcd back, a later save writes the state.
TEST_F(DaemonEtcdStoreTest, UnreachableEtcdIsRetriedByTheNextSave) {
  UseEtcd(Client(1s), Claim("node-1"), 1h);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return watched_->started > 0 && watched_->running == 0; }));

  etcd_.Kill(0);
  const std::int64_t t = NowSeconds() - 30;
  const std::string id = Push(t);
  ASSERT_TRUE(WaitUntil([&] { return site_.Arrivals(id) == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    return site_.log().CountPrefix(std::string("Can't save state: state of site ") + kSite) >= 1;
  })) << site_.log().Text();

  ASSERT_TRUE(etcd_.Restart(0)) << etcd_.Logs();
  EXPECT_TRUE(WaitUntil([&] { return Stored().LastMessageTimestamp == t; }));
  EXPECT_TRUE(daemons::IsReceiving(d.state()));
  EXPECT_EQ(fenced_calls_.load(), 0);
}

// Another host claimed the site: the next save is refused, the daemon logs
// one ERROR line and destroys itself, and on_fenced follows once. The
// refused write left etcd's state as it was.
TEST_F(DaemonEtcdStoreTest, ReplacedOwnerKeyStopsTheDaemonAtItsNextSave) {
  UseEtcd(Client(3s), Claim("node-1"), 1h);  // the publish does not ask: the save learns it
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t1 = NowSeconds() - 50;
  const std::string first = Push(t1);
  ASSERT_TRUE(WaitUntil([&] { return site_.Arrivals(first) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Stored().LastMessageTimestamp == t1; }));

  // Published (within the bound nothing asks), then saved: refused.
  Claim("node-2");
  PushUntilConfirmed(d, t1);
  ASSERT_TRUE(WaitUntil([&] { return fenced_calls_ == 1; }));
  EXPECT_EQ(d.state(), State::kDestroyed);
  EXPECT_TRUE(d.Wait());
  EXPECT_EQ(site_.log().CountPrefix(std::string("Ownership lost: site ") + kSite +
                                    " is owned elsewhere (its owner now is node-2"),
            1)
      << site_.log().Text();
  EXPECT_EQ(site_.log().CountPrefix("Can't save state"), 0);
  ASSERT_TRUE(d.FenceError());
  EXPECT_TRUE(d.FenceError()->Is(base::ErrorKind::kFenced));
  EXPECT_EQ(Stored().LastMessageTimestamp, t1);
  daemon_.reset();
  EXPECT_EQ(fenced_calls_.load(), 1);
}

// A daemon whose last word from etcd is older than its bound (a paused
// process) asks before it publishes: the site is owned elsewhere, so the
// batch never reaches Zenthra.
TEST_F(DaemonEtcdStoreTest, DaemonAsksBeforePublishingPastItsBound) {
  UseEtcd(Client(3s), Claim("node-1"), 0ms);  // every publish asks
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t1 = NowSeconds() - 50;
  const std::string first = Push(t1);
  ASSERT_TRUE(WaitUntil([&] { return site_.Arrivals(first) == 1; }));
  // Saved: from here only the check before a publish can learn the loss.
  ASSERT_TRUE(WaitUntil([&] { return Stored().LastMessageTimestamp == t1; }));

  Claim("node-2");
  const std::int64_t t2 = NowSeconds() - 40;
  const std::string refused = Push(t2);
  ASSERT_TRUE(WaitUntil([&] { return fenced_calls_ == 1; }));
  EXPECT_EQ(d.state(), State::kDestroyed);
  EXPECT_TRUE(d.Wait());
  EXPECT_EQ(site_.Arrivals(refused), 0);
  EXPECT_EQ(site_.log().CountPrefix("Ownership lost: site "), 1);
  EXPECT_EQ(d.Data().LastMessageTimestamp, t1);
}

// ---- The watcher of directory mode ------------------------------------------

const config::PasswordKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class WatcherTest : public DaemonEtcdStoreTest {
 protected:
  // The site's configuration file, as an installer writes it.
  std::string WriteConf() {
    const config::Config& c = site_.config();
    auto password = config::EncipherPassword(c.Credentials->Password, kKey);
    EXPECT_TRUE(password);
    const nlohmann::json j = {
        {"Credentials",
         {{"Name", c.Credentials->Name},
          {"Password", password ? *password : ""},
          {"Directory_id", c.Credentials->Directory_id}}},
        {"Version", c.Version},
        {"LnlUrl", c.LnlUrl},
        {"ZenthraUrl", c.ZenthraUrl},
        {"DevicesUrl", c.DevicesUrl},
        {"AlarmsUrl", c.AlarmsUrl},
        {"StateUrl", c.StateUrl},
        {"LnlInsecure", c.LnlInsecure},
        {"ApplicationId", c.ApplicationId},
        {"AckAddress", "127.0.0.1:0"},
    };
    return site_.dir().Write("door.json", j.dump(1));
  }

  dirmode::WatchOptions Options() {
    dirmode::WatchOptions o;
    o.timings = site_.options().timings;
    o.timings.conf_check = 100ms;
    o.settings = site_.options().settings;
    o.log = site_.log().logger();
    o.oaapi_log = base::Logger::Discard("oaapi");
    o.password_key = kKey;
    o.on_fenced = site_.options().on_fenced;
    return o;
  }

  void Watch(dirmode::WatchOptions options) {
    watcher_ =
        dirmode::ConfWatcher::Make(WriteConf(), std::move(options), [this](const base::Error& e) {
          base::MutexLock lock(&mu_);
          end_ = e;
        });
    watcher_->Start();
  }
  std::optional<base::Error> End() {
    base::MutexLock lock(&mu_);
    return end_;
  }
  void TearDown() override {
    if (watcher_) {
      watcher_->Stop();
      EXPECT_TRUE(WaitUntil([&] { return End().has_value(); }));
    }
    watcher_.reset();
    DaemonEtcdStoreTest::TearDown();
  }

  std::shared_ptr<dirmode::ConfWatcher> watcher_;
  base::Mutex mu_;
  std::optional<base::Error> end_ GUARDED_BY(mu_);
};

// With a connect wait of an hour, only connect_at_once lets the first
// cycle's daemon subscribe: no wait before its resume attempt (no session
// stored) nor before the fresh log-in. The daemon of the next cycle (a
// changed file) waits as usual.
TEST_F(WatcherTest, OnlyTheFirstCycleConnectsAtOnce) {
  dirmode::WatchOptions o = Options();
  o.timings.connect_wait = 1h;
  o.connect_at_once = true;
  Watch(o);
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 20s));
  EXPECT_EQ(site_.log().Count("Connecting at once"), 2);
  EXPECT_EQ(site_.log().Count("Waiting 5s before connect"), 0);

  const std::string conf = site_.dir().path() + "/door.json";
  const auto before = std::filesystem::last_write_time(conf);
  std::ofstream(conf, std::ios::app) << "\n";
  std::filesystem::last_write_time(conf, before + 3s);
  ASSERT_TRUE(WaitUntil([&] { return site_.log().Count("Waiting 5s before connect") == 1; }))
      << site_.log().Text();
  EXPECT_EQ(site_.log().Count("Connecting at once"), 2);
}

// A daemon stopped because its site is owned elsewhere ends its watcher
// with that refusal: no new cycle opens the store again.
TEST_F(WatcherTest, FencedDaemonEndsItsWatcher) {
  UseEtcd(Client(3s), Claim("node-1"), 0ms);
  std::atomic<int> opens{0};
  dirmode::WatchOptions o = Options();
  o.open_store = [&opens, open = site_.options().open_store](const config::Config& c) {
    ++opens;
    return open(c);
  };
  Watch(o);
  ASSERT_TRUE(site_.onguard().bridge().WaitForInvocations("CreateSubscription", 1, 20s));
  // The first push may come before the subscription is in place: pushed
  // again until it arrives.
  const std::int64_t t1 = NowSeconds() - 50;
  ASSERT_TRUE(WaitUntil([&] {
    if (site_.Arrivals(Push(t1)) > 0) return true;
    std::this_thread::sleep_for(100ms);  // the pace of the pushes
    return site_.Arrivals(Id("001/002/000", "004/012", t1)) > 0;
  }));

  Claim("node-2");
  Push(NowSeconds() - 40);
  ASSERT_TRUE(WaitUntil([&] { return End().has_value(); })) << site_.log().Text();
  EXPECT_TRUE(End()->Is(base::ErrorKind::kFenced)) << End()->message();
  EXPECT_TRUE(WaitUntil([&] { return fenced_calls_ == 1; }));
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(site_.log().CountPrefix("Ownership lost: "), 1);
  EXPECT_EQ(site_.log().CountPrefix(site_.dir().path() + "/door.json daemon has stopped"), 0);
}

}  // namespace
