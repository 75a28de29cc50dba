// The etcd state store against a real etcd member on 127.0.0.1: the state
// written and read back, writes fenced by the owner key's create revision,
// etcd out of reach, the import of a local LevelDB state, deprovisioning
// and the ownership check.
#include "cluster/etcd_state_store.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "common/etcd_cluster.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "state/state_db.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;
using test_support::EtcdCluster;
using test_support::WaitUntil;

constexpr char kPrefix[] = "/onguard-bridge/test/";
constexpr char kSite[] = "north/site-1.json";

bool Same(const state::DaemonState& a, const state::DaemonState& b) {
  return a.ApiSessionID == b.ApiSessionID && a.ApiSubscriptionID == b.ApiSubscriptionID &&
         a.LastMessageTimestamp == b.LastMessageTimestamp;
}

// One etcd member, a client, and the site's owner key as a claim leaves it.
class EtcdStateStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.ok());
    EtcdOptions o;
    o.endpoints = etcd_.Endpoints();
    o.connect_limit = 300ms;
    o.request_limit = 1500ms;
    auto c = EtcdClient::Connect(o);
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    token_ = Claim("node-1");
    ASSERT_GT(token_, 0);
  }

  // Makes the owner key anew (a new create revision); its token.
  std::int64_t Claim(const std::string& node) {
    (void)client_->Delete(OwnerKey(kPrefix, kSite));
    auto rev = client_->Put(OwnerKey(kPrefix, kSite), nlohmann::json{{"node", node}}.dump());
    EXPECT_TRUE(rev) << rev.error().message();
    return rev ? *rev : 0;
  }

  EtcdStateStore::Options StoreOptions() {
    EtcdStateStore::Options o;
    o.log = base::Logger::ToStream("main", log_);
    return o;
  }

  base::Result<std::shared_ptr<EtcdStateStore>> Open(std::int64_t token,
                                                     const std::string& import_dir = "") {
    return EtcdStateStore::Open(client_, kPrefix, kSite, token, import_dir, StoreOptions());
  }

  // The state key's value as etcd holds it; empty when there is none.
  std::string Stored() {
    auto r = client_->Get(StateKey(kPrefix, kSite));
    EXPECT_TRUE(r) << r.error().message();
    return r && !r->kvs.empty() ? r->kvs[0].value : "";
  }

  int Lines(const std::string& prefix) const {
    std::istringstream lines(log_.str());
    int n = 0;
    for (std::string l; std::getline(lines, l);) n += l.find(prefix) != std::string::npos;
    return n;
  }

  EtcdCluster etcd_;
  std::shared_ptr<EtcdClient> client_;
  std::int64_t token_ = 0;
  std::ostringstream log_;
};

TEST(EtcdStateStoreKeysTest, KeysAndRecordForm) {
  EXPECT_EQ(StateKey(kPrefix, kSite), "/onguard-bridge/test/state/north/site-1.json");
  EXPECT_EQ(OwnerKey(kPrefix, kSite), "/onguard-bridge/test/owners/north/site-1.json");
  EXPECT_EQ(EncodeDaemonState({"s-1", 7, 1700000000}),
            R"({"SessionId":"s-1","SubscriptionId":7,"LastMessageTimestamp":1700000000})");
  struct Case {
    const char* json;
    bool ok;
    state::DaemonState want;
  };
  const Case cases[] = {
      {R"({"SessionId":"a","SubscriptionId":-2,"LastMessageTimestamp":-3})", true, {"a", -2, -3}},
      {R"({"LastMessageTimestamp":5})", true, {"", 0, 5}},  // missing members: defaults
      {R"({})", true, {"", 0, 0}},
      {R"([1,2])", false, {}},
      {R"(not json)", false, {}},
      {R"({"SessionId":4})", false, {}},
      {R"({"SubscriptionId":"7"})", false, {}},
      {R"({"LastMessageTimestamp":1.5})", false, {}},
  };
  for (const Case& c : cases) {
    auto got = DecodeDaemonState(c.json);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_TRUE(Same(*got, c.want)) << c.json;
    }
  }
}

TEST_F(EtcdStateStoreTest, WrittenStateIsReadBackByTheNextOwner) {
  auto store = Open(token_);
  ASSERT_TRUE(store) << store.error().message();
  auto fresh = (*store)->GetDaemonState();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Same(*fresh, {}));  // nothing in etcd: the defaults
  EXPECT_EQ(Stored(), "");        // and nothing written by opening

  const state::DaemonState states[] = {
      {"session-\"quoted\"\\", 1001, 1700000123},
      {"", -1, -9000000000},  // negative numbers, an empty session id
      {"s", 0, 0},
  };
  for (const state::DaemonState& s : states) {
    ASSERT_TRUE((*store)->PutDaemonState(s));
    auto decoded = DecodeDaemonState(Stored());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(Same(*decoded, s)) << Stored();
    auto held = (*store)->GetDaemonState();
    ASSERT_TRUE(held);
    EXPECT_TRUE(Same(*held, s));
  }
  (*store)->Destroy();

  // Another host claims the site and opens its state.
  const std::int64_t next = Claim("node-2");
  auto moved = Open(next);
  ASSERT_TRUE(moved) << moved.error().message();
  auto got = (*moved)->GetDaemonState();
  ASSERT_TRUE(got);
  EXPECT_TRUE(Same(*got, states[2]));
  EXPECT_EQ((*moved)->token(), next);
}

// A writer whose ownership ended is refused, whatever came after it: the
// owner key made again by another host, or no owner at all.
TEST_F(EtcdStateStoreTest, StaleTokenIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> lose;
    const char* says;
  };
  const Case cases[] = {
      {"claimed again", [&] { Claim("node-2"); }, "its owner now is node-2"},
      {"owner gone", [&] { (void)client_->Delete(OwnerKey(kPrefix, kSite)); }, "no owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t token = Claim("node-1");
    auto store = Open(token);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->PutDaemonState({"s-1", 1, 100}));
    const std::string before = Stored();

    c.lose();
    auto refused = (*store)->PutDaemonState({"s-1", 1, 200});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(base::ErrorKind::kFenced)) << refused.error().message();
    EXPECT_NE(refused.error().message().find(kSite), std::string::npos);
    EXPECT_NE(refused.error().message().find(c.says), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(Stored(), before);  // nothing written
    // Refused for good, also when the check is asked.
    EXPECT_TRUE((*store)->PutDaemonState({"s-1", 1, 300}).error().Is(base::ErrorKind::kFenced));
    EXPECT_TRUE((*store)->CheckOwnership().error().Is(base::ErrorKind::kFenced));
    // And a new store of the old ownership is refused at once.
    auto reopened = Open(token);
    ASSERT_FALSE(reopened);
    EXPECT_TRUE(reopened.error().Is(base::ErrorKind::kFenced)) << reopened.error().message();
    EXPECT_EQ(Stored(), before);
  }
}

// etcd out of reach: a write fails as unavailable, the ownership check lets
// the daemon go on, and the next write after etcd is back lands.
TEST_F(EtcdStateStoreTest, UnreachableEtcdFailsAsUnavailableThenTheNextWriteLands) {
  EtcdStateStore::Options o = StoreOptions();
  o.ownership_bound = 0ms;  // every check asks
  auto store = EtcdStateStore::Open(client_, kPrefix, kSite, token_, "", o);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->PutDaemonState({"s", 1, 100}));

  etcd_.Kill(0);
  auto down = (*store)->PutDaemonState({"s", 1, 200});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(base::ErrorKind::kUnavailable)) << down.error().message();
  EXPECT_TRUE((*store)->CheckOwnership());  // not known to be lost: go on

  ASSERT_TRUE(etcd_.Restart(0)) << etcd_.Logs();
  ASSERT_TRUE(WaitUntil([&] { return (*store)->PutDaemonState({"s", 1, 300}).has_value(); }));
  auto stored = DecodeDaemonState(Stored());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LastMessageTimestamp, 300);
  EXPECT_TRUE((*store)->CheckOwnership());
}

// Within the bound the check answers from the last confirmation; past it,
// it asks etcd.
TEST_F(EtcdStateStoreTest, OwnershipIsAskedPastTheBound) {
  EtcdStateStore::Options within = StoreOptions();
  within.ownership_bound = 1h;
  EtcdStateStore::Options past = StoreOptions();
  past.ownership_bound = 0ms;
  auto cached = EtcdStateStore::Open(client_, kPrefix, kSite, token_, "", within);
  auto asking = EtcdStateStore::Open(client_, kPrefix, kSite, token_, "", past);
  ASSERT_TRUE(cached && asking);
  EXPECT_TRUE((*asking)->CheckOwnership());

  Claim("node-2");
  EXPECT_TRUE((*cached)->CheckOwnership());  // confirmed by its open, within the hour
  auto lost = (*asking)->CheckOwnership();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(base::ErrorKind::kFenced)) << lost.error().message();
  // The refusal is learnt by the write all the same.
  EXPECT_TRUE((*cached)->PutDaemonState({"s", 1, 1}).error().Is(base::ErrorKind::kFenced));
}

// A site's local LevelDB state is imported at its first open, once: the
// next open takes etcd's state, whatever the local directory holds by then.
TEST_F(EtcdStateStoreTest, LocalStateIsImportedOnce) {
  const TempDir dir;
  const std::string local = dir.path() + "/state";
  {
    auto db = state::NewStateDB(local, base::Logger::Discard("test"));
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->PutDaemonState({"old-session", 77, 1700000000}));
    (*db)->Destroy();
  }
  auto store = Open(token_, local);
  ASSERT_TRUE(store) << store.error().message();
  auto held = (*store)->GetDaemonState();
  ASSERT_TRUE(held);
  EXPECT_TRUE(Same(*held, {"old-session", 77, 1700000000}));
  auto stored = DecodeDaemonState(Stored());
  ASSERT_TRUE(stored) << Stored();
  EXPECT_TRUE(Same(*stored, {"old-session", 77, 1700000000}));
  EXPECT_EQ(Lines(std::string("Imported the state of site ") + kSite + " from " + local +
                  ": last message time 1700000000 (2023-11-14 22:13:20 UTC)"),
            1)
      << log_.str();
  // The directory is left as it was.
  {
    auto db = state::NewStateDB(local, base::Logger::Discard("test"));
    ASSERT_TRUE(db) << db.error().message();
    auto kept = (*db)->GetDaemonState();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(Same(*kept, {"old-session", 77, 1700000000}));
    // Bridged on elsewhere meanwhile, by a host that still ran it alone.
    ASSERT_TRUE((*db)->PutDaemonState({"newer-local", 78, 1800000000}));
    (*db)->Destroy();
  }
  ASSERT_TRUE((*store)->PutDaemonState({"s-2", 78, 1700000500}));
  (*store)->Destroy();

  auto again = Open(Claim("node-2"), local);
  ASSERT_TRUE(again) << again.error().message();
  auto got = (*again)->GetDaemonState();
  ASSERT_TRUE(got);
  EXPECT_TRUE(Same(*got, {"s-2", 78, 1700000500}));
  EXPECT_EQ(Lines("Imported the state of site"), 1);
}

// Nothing to import: no directory (none is made), or a store that holds
// only the defaults (nothing is written, nothing logged).
TEST_F(EtcdStateStoreTest, NothingToImport) {
  const TempDir dir;
  const std::string missing = dir.path() + "/never-made";
  const std::string empty = dir.path() + "/empty";
  {
    auto db = state::NewStateDB(empty, base::Logger::Discard("test"));
    ASSERT_TRUE(db);
    (*db)->Destroy();
  }
  for (const std::string& local : {missing, empty, std::string()}) {
    SCOPED_TRACE(local);
    auto store = Open(token_, local);
    ASSERT_TRUE(store) << store.error().message();
    auto held = (*store)->GetDaemonState();
    ASSERT_TRUE(held);
    EXPECT_TRUE(Same(*held, {}));
    EXPECT_EQ(Stored(), "");
    (*store)->Destroy();
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(Lines("Imported"), 0);
}

// A local store that is there but cannot be read fails the open: its state
// is never passed over unseen.
TEST_F(EtcdStateStoreTest, UnreadableLocalStateFailsTheOpen) {
  const TempDir dir;
  const std::string local = dir.path() + "/state";
  auto held_open = state::NewStateDB(local, base::Logger::Discard("test"));
  ASSERT_TRUE(held_open);
  ASSERT_TRUE((*held_open)->PutDaemonState({"s", 1, 100}));
  auto store = Open(token_, local);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("cannot be imported"), std::string::npos)
      << store.error().message();
  EXPECT_EQ(Stored(), "");
  (*held_open)->Destroy();
  EXPECT_TRUE(Open(token_, local));
}

// Deprovision deletes the state of its own ownership, and only that.
TEST_F(EtcdStateStoreTest, DeprovisionDeletesTheStateKey) {
  auto store = Open(token_);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->PutDaemonState({"s", 1, 100}));
  (*store)->Deprovision();
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ((*store)->GetDaemonState().error().message(), state::kClosedText);

  // A stale owner leaves the new owner's state alone.
  auto stale = Open(token_);
  ASSERT_TRUE(stale);
  const std::int64_t next = Claim("node-2");
  auto current = Open(next);
  ASSERT_TRUE(current);
  ASSERT_TRUE((*current)->PutDaemonState({"s", 2, 200}));
  (*stale)->Deprovision();
  EXPECT_NE(Stored(), "");
  EXPECT_EQ(Lines(std::string("State of site ") + kSite + " kept in etcd"), 1) << log_.str();
}

TEST_F(EtcdStateStoreTest, ClosedStoreRefusesEverything) {
  auto store = Open(token_);
  ASSERT_TRUE(store);
  (*store)->Destroy();
  (*store)->Destroy();
  std::ostringstream trace;
  for (const base::Error& e :
       {(*store)->PutDaemonState({"s", 1, 1}).error(), (*store)->GetDaemonState().error(),
        (*store)->ScanLnlAlarms(trace).error(), (*store)->CheckOwnership().error()}) {
    EXPECT_EQ(e.message(), state::kClosedText);
  }
  EXPECT_EQ(Stored(), "");
}

// No alarm records are kept in etcd: the scan reports an empty store.
TEST_F(EtcdStateStoreTest, ScanFindsNoAlarms) {
  auto store = Open(token_);
  ASSERT_TRUE(store);
  std::ostringstream trace;
  auto alarms = (*store)->ScanLnlAlarms(trace);
  ASSERT_TRUE(alarms);
  EXPECT_TRUE(alarms->empty());
  EXPECT_EQ(trace.str(), "SCANNING ALARMS!\nSCANNING ALARMS OK!\n");
}

}  // namespace
}  // namespace cluster
