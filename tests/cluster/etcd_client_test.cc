// The etcd client against real etcd members on 127.0.0.1 (Debian's
// etcd-server): keys, transactions, leases, watches, failover between
// members, TLS and etcd's users.
#include "cluster/etcd_client.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/etcd_cluster.h"
#include "common/temp_dir.h"
#include "common/wait.h"

namespace cluster {
namespace {

using std::chrono::milliseconds;
using test_support::EtcdCluster;
using test_support::WaitUntil;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// The limits are short so that a failing test ends soon, yet the 3 s for a request leaves a loaded
// machine time to answer. A test that measures how long a failure takes sets its own request_limit
// on the returned copy.
EtcdOptions OptionsFor(const EtcdCluster& etcd) {
  EtcdOptions o;
  o.endpoints = etcd.Endpoints();
  o.connect_limit = milliseconds(500);
  o.request_limit = milliseconds(3000);
  return o;
}

// A failed connect is only recorded here, since EXPECT does not end the test; the null that
// follows must be caught by the caller's ASSERT_NE before the client is used. A client that is not
// null does not prove that etcd answers: Connect succeeds for an endpoint without a member too, as
// the first test shows.
std::shared_ptr<EtcdClient> MustConnect(const EtcdOptions& options) {
  auto client = EtcdClient::Connect(options);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return client ? *client : nullptr;
}

// Keeps the order of the answer, so a comparison with its result checks the sorting of the keys as
// well as the set.
std::vector<std::string> Keys(const RangeResult& r) {
  std::vector<std::string> keys;
  for (const KeyValue& kv : r.kvs) keys.push_back(kv.key);
  return keys;
}

// What a watch delivered, for the test thread to look at.
class Recorder {
 public:
  // Stores the same events twice under one lock: batches_ keeps the borders of each delivery,
  // events_ is the flat sequence. A transaction with three changes, delivered whole, adds one
  // entry to batches_ and three to events_.
  void OnEvents(const std::vector<WatchEvent>& events, std::int64_t revision) {
    std::lock_guard<std::mutex> lock(mu_);
    batches_.push_back(events);
    for (const WatchEvent& e : events) events_.push_back(e);
    revisions_.push_back(revision);
  }
  void OnError(const base::Error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(e);
  }
  // Returns a copy made under the lock, so the test can walk it while the watch goes on adding.
  // Two calls may see different lengths; take one copy when several elements are compared.
  std::vector<WatchEvent> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::vector<WatchEvent>> batches() const {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  std::vector<base::Error> errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  // Goes through events(), which locks mu_ itself. The mutex is not recursive, so this must not be
  // called with mu_ held.
  std::size_t count() const { return events().size(); }

  // The callbacks hold a bare pointer to this recorder, so it has to outlive the watch. The tests
  // declare the recorder before the watch, and the reverse order of destruction then ends the
  // watch first. A start of 0 asks for changes from now on, any other value for history from that
  // revision, itself included.
  base::Result<std::unique_ptr<EtcdWatch>> Watch(EtcdClient& client, const std::string& key,
                                                 bool prefix, std::int64_t start = 0) {
    return client.Watch(
        key, prefix, start,
        [this](const std::vector<WatchEvent>& events, std::int64_t revision) {
          OnEvents(events, revision);
        },
        [this](const base::Error& e) { OnError(e); });
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<std::vector<WatchEvent>> batches_;
  std::vector<WatchEvent> events_;
  std::vector<std::int64_t> revisions_;
  std::vector<base::Error> errors_;
};

// RTLD_NOLOAD maps nothing: dlopen gives a handle only for a library already in the process. The
// first two checks therefore hold only while no earlier test in the same process has connected and
// left the libraries mapped.
TEST(EtcdClientTest, LoadsTheLibraryAndGrpcOnlyWhenConnecting) {
  // A process that never connects maps neither gRPC nor the etcd schema.
  EXPECT_EQ(dlopen("onguard-bridge-etcd.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen("libgrpc++.so.1.51", RTLD_NOW | RTLD_NOLOAD), nullptr);
  EtcdOptions o;
  o.endpoints = {"127.0.0.1:1"};
  // No member is started for this test; connecting has to succeed all the same, because only calls
  // need a server. The client is a temporary, gone at the end of this statement, so the checks
  // below also require that the libraries stay mapped after it.
  ASSERT_TRUE(EtcdClient::Connect(o).has_value());
  EXPECT_NE(dlopen("onguard-bridge-etcd.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_NE(dlopen("libgrpc++.so.1.51", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(EtcdClientTest, ConnectRefusesOptionsThatCannotWork) {
  TempDir dir;
  const std::string cert = dir.Write("cert.pem", "not a certificate");
  struct Case {
    const char* name;
    EtcdOptions options;
    const char* error;
  };
  // Sets no client key, which is what the "certificate without key" case depends on.
  auto with = [](std::vector<std::string> endpoints, std::string ca, std::string cert) {
    EtcdOptions o;
    o.endpoints = std::move(endpoints);
    o.ca_file = std::move(ca);
    o.cert_file = std::move(cert);
    return o;
  };
  const Case cases[] = {
      {"no endpoint", with({}, "", ""), "etcd: no endpoint given"},
      {"unreadable CA", with({"127.0.0.1:1"}, dir.path() + "/none.pem", ""),
       "etcd: cannot read the CA file"},
      {"certificate without key", with({"127.0.0.1:1"}, "", cert),
       "etcd: a client certificate needs both"},
      {"no host", with({"https://"}, "", ""), "etcd: endpoint \"https://\" names no host"},
  };
  // The messages are compared by their start only, so details such as a path may follow.
  // ASSERT_FALSE has to come first: error() may be read only from a result that holds no value.
  for (const Case& c : cases) {
    auto client = EtcdClient::Connect(c.options);
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_THAT(client.error().message(), ::testing::StartsWith(c.error)) << c.name;
  }
}

TEST(EtcdClientTest, PutGetDelete) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  auto client = MustConnect(OptionsFor(etcd));
  ASSERT_NE(client, nullptr);

  auto rev1 = client->Put("/a/k", "v1");
  ASSERT_TRUE(rev1) << rev1.error().message();
  auto rev2 = client->Put("/a/k", "v2");
  ASSERT_TRUE(rev2);
  // Revisions count the writes of the whole store, not those of one key, so a later put has a
  // larger one.
  EXPECT_GT(*rev2, *rev1);
  auto got = client->Get("/a/k");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->kvs.size(), 1u);
  const KeyValue& kv = got->kvs[0];
  EXPECT_EQ(kv.key, "/a/k");
  EXPECT_EQ(kv.value, "v2");
  EXPECT_EQ(kv.create_revision, *rev1);  // created by the first put
  EXPECT_EQ(kv.mod_revision, *rev2);
  // The version counts the puts of this key since it was created, here two, while the create
  // revision stays that of the first. A lease of 0 means that the key hangs on none.
  EXPECT_EQ(kv.version, 2);
  EXPECT_EQ(kv.lease, 0);
  EXPECT_EQ(got->revision, *rev2);

  // A missing key: no error, no value, the store's revision.
  auto missing = client->Get("/a/none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->kvs.empty());
  EXPECT_EQ(missing->revision, *rev2);

  auto deleted = client->Delete("/a/k");
  ASSERT_TRUE(deleted);
  // Delete answers with the number of keys removed. A key that is already gone gives 0 and no
  // error.
  EXPECT_EQ(*deleted, 1);
  auto again = client->Delete("/a/k");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_TRUE(client->Get("/a/k")->kvs.empty());
  // Binary values go through unchanged.
  const std::string binary("\0\x01\xff z", 5);
  // The length of 5 is passed because the value begins with a zero byte: built from the literal
  // alone, the string would be empty and the test would prove nothing.
  ASSERT_TRUE(client->Put("/a/bin", binary));
  EXPECT_EQ(client->Get("/a/bin")->kvs.at(0).value, binary);
}

TEST(EtcdClientTest, PrefixGetAndDelete) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  auto client = MustConnect(OptionsFor(etcd));
  ASSERT_NE(client, nullptr);
  // etcd reads a prefix as a range with an excluded end, the prefix with its last byte raised by
  // one: "/p/" ends at "/p0", as '0' follows '/' in ASCII. A byte of 0xff cannot be raised, so it
  // is dropped and the one before it raised: "x\xff" ends at "y". Both ends are stored as keys
  // here, to show that they stay out.
  const std::string ff("\xff", 1);
  // Put in an order that is not sorted ("/q" before "/o"), so the expected lists also show that
  // the answer comes sorted by key.
  for (const std::string& key :
       std::vector<std::string>{"/p/", "/p/a", "/p/b/c", "/p0", "/q", "/o", "x" + ff,
                                "x" + ff + "1", "x" + ff + ff, "y"}) {
    ASSERT_TRUE(client->Put(key, "v"));
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"/p/", {"/p/", "/p/a", "/p/b/c"}},  // not "/p0"
      {"/p", {"/p/", "/p/a", "/p/b/c", "/p0"}},
      {"x" + ff, {"x" + ff, "x" + ff + "1", "x" + ff + ff}},  // a last byte of 0xff; not "y"
      {"/none/", {}},
  };
  for (const Case& c : cases) {
    auto got = client->Get(c.prefix, true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Keys(*got), c.keys) << c.prefix;
  }
  // The empty prefix: every key.
  auto all = client->Get("", true);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->kvs.size(), 10u);

  auto deleted = client->Delete("/p/", true);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 3);
  // Ten keys less the three deleted leave seven; the four that begin with "x" or "y" lie outside
  // "/", which leaves these three.
  EXPECT_THAT(Keys(*client->Get("/", true)), ElementsAre("/o", "/p0", "/q"));
}

TEST(EtcdClientTest, TxnComparesEachTarget) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  auto client = MustConnect(OptionsFor(etcd));
  ASSERT_NE(client, nullptr);
  auto lease = client->GrantLease(std::chrono::seconds(30));
  ASSERT_TRUE(lease) << lease.error().message();
  auto created = client->Put("/k", "b", *lease);
  ASSERT_TRUE(created);
  // The second put makes the create and mod revisions differ, so a mix-up of the two targets fails
  // a case. It names the lease again because in etcd a put without a lease detaches the key from
  // the one it had.
  auto modified = client->Put("/k", "c", *lease);  // version 2
  ASSERT_TRUE(modified);
  using T = Compare::Target;
  using R = Compare::Result;
  struct Case {
    Compare compare;
    bool holds;
  };
  const std::vector<Case> cases = {
      {Compare::Number("/k", T::kVersion, R::kEqual, 2), true},
      {Compare::Number("/k", T::kVersion, R::kGreater, 2), false},
      {Compare::Number("/k", T::kVersion, R::kLess, 3), true},
      {Compare::Number("/k", T::kVersion, R::kNotEqual, 2), false},
      {Compare::Number("/k", T::kCreate, R::kEqual, *created), true},
      {Compare::Number("/k", T::kCreate, R::kEqual, *modified), false},
      {Compare::Number("/k", T::kMod, R::kEqual, *modified), true},
      {Compare::Number("/k", T::kMod, R::kLess, *modified), false},
      {Compare::Value("/k", R::kEqual, "c"), true},
      {Compare::Value("/k", R::kGreater, "b"), true},
      {Compare::Value("/k", R::kEqual, "b"), false},
      {Compare::Number("/k", T::kLease, R::kEqual, *lease), true},
      {Compare::Number("/k", T::kLease, R::kEqual, 0), false},
      // A key that does not exist has create revision 0.
      {Compare::Number("/absent", T::kCreate, R::kEqual, 0), true},
      {Compare::Number("/absent", T::kVersion, R::kGreater, 0), false},
  };
  // A comparison that does not hold is no error: the call succeeds and only `succeeded` is false.
  // The branches read different keys, "/k" with one value and "/absent" with none, so the size of
  // the answer tells which of them ran.
  for (const Case& c : cases) {
    auto r = client->Txn({c.compare}, {Op::Get("/k")}, {Op::Get("/absent")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->succeeded, c.holds)
        << static_cast<int>(c.compare.target) << "/" << static_cast<int>(c.compare.result) << " on "
        << c.compare.key;
    // The branch taken ran: its one get answered.
    ASSERT_EQ(r->gets.size(), 1u);
    EXPECT_EQ(r->gets[0].kvs.size(), c.holds ? 1u : 0u);
  }
}

// The fencing token of cluster mode: an owner key's create revision. A
// write guarded by the token of an owner that has since lost the key is
// refused, however often the key was taken since.
TEST(EtcdClientTest, TxnRefusesAWriteGuardedByAStaleCreateRevision) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  auto client = MustConnect(OptionsFor(etcd));
  ASSERT_NE(client, nullptr);
  const std::string owner = "/c/owners/site", state = "/c/state/site";
  // Create revision 0 means that the key does not exist, so of several claims just one can win.
  // The put and the get share a transaction: the get sees the put before it, and the create
  // revision it returns is surely that of this claim. Returns 0, never a valid token, when the key
  // is owned.
  auto claim = [&](const std::string& node) -> std::int64_t {
    auto r =
        client->Txn({Compare::Number(owner, Compare::Target::kCreate, Compare::Result::kEqual, 0)},
                    {Op::Put(owner, node), Op::Get(owner)}, {});
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !r->succeeded) return 0;
    return r->gets.at(0).kvs.at(0).create_revision;
  };
  // Comparison and put are one atomic step. With a separate read of the owner key, the ownership
  // could change between the check and the write.
  auto write = [&](std::int64_t token, const std::string& value) {
    auto r = client->Txn(
        {Compare::Number(owner, Compare::Target::kCreate, Compare::Result::kEqual, token)},
        {Op::Put(state, value)}, {Op::Get(owner)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : TxnResult{};
  };

  const std::int64_t first = claim("a");
  ASSERT_GT(first, 0);
  EXPECT_EQ(claim("b"), 0);  // owned: a second claim fails
  EXPECT_TRUE(write(first, "from a").succeeded);

  ASSERT_TRUE(client->Delete(owner));  // a loses the site, b takes it
  const std::int64_t second = claim("b");
  // A key made anew takes the current revision of the store, which only grows, so a later owner
  // has the larger token.
  ASSERT_GT(second, first);
  const TxnResult stale = write(first, "late write of a");
  EXPECT_FALSE(stale.succeeded);
  // The failure branch shows who owns it now.
  ASSERT_EQ(stale.gets.size(), 1u);
  ASSERT_EQ(stale.gets[0].kvs.size(), 1u);
  EXPECT_EQ(stale.gets[0].kvs[0].value, "b");
  EXPECT_EQ(client->Get(state)->kvs.at(0).value, "from a");
  EXPECT_TRUE(write(second, "from b").succeeded);
  EXPECT_EQ(client->Get(state)->kvs.at(0).value, "from b");

  // The same value written again by a new owner is a new token still.
  ASSERT_TRUE(client->Delete(owner));
  // The delete before this claim is what changes the token: a put over the existing key would
  // raise its mod revision but keep the create revision, and the old token would still pass.
  const std::int64_t third = claim("b");
  EXPECT_FALSE(write(second, "old token of b").succeeded);
  EXPECT_TRUE(write(third, "new token of b").succeeded);
}

TEST(EtcdClientTest, LeaseKeepsAndDropsItsKeys) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  auto client = MustConnect(OptionsFor(etcd));
  ASSERT_NE(client, nullptr);

  // Revoked: its keys go at once.
  auto revoked = client->GrantLease(std::chrono::seconds(30));
  ASSERT_TRUE(revoked) << revoked.error().message();
  ASSERT_TRUE(client->Put("/l/revoked", "v", *revoked));
  EXPECT_EQ(client->Get("/l/revoked")->kvs.at(0).lease, *revoked);
  // Renews the lease once and returns its time to live in seconds, back at the full 30.
  auto ttl = client->KeepAliveOnce(*revoked);
  ASSERT_TRUE(ttl) << ttl.error().message();
  EXPECT_EQ(*ttl, 30);
  ASSERT_TRUE(client->RevokeLease(*revoked));
  EXPECT_TRUE(client->Get("/l/revoked")->kvs.empty());
  auto gone = client->KeepAliveOnce(*revoked);
  ASSERT_TRUE(gone);
  // For a lease that is gone, a keep-alive is no error but answers with a time of 0 or less;
  // callers must look at the number. A second revoke, in contrast, fails with kNotFound.
  EXPECT_LE(*gone, 0);
  auto twice = client->RevokeLease(*revoked);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(base::ErrorKind::kNotFound)) << twice.error().message();

  // Kept alive past its TTL, then left to expire.
  auto kept = client->GrantLease(std::chrono::seconds(1));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(client->Put("/l/kept", "v", *kept));
  // Two and a half times the TTL of 1 s asked for, renewed about every 250 ms, so the key is still
  // there only if the renewals work.
  const auto until = Clock::now() + milliseconds(2500);
  while (Clock::now() < until) {
    auto left = client->KeepAliveOnce(*kept);
    ASSERT_TRUE(left) << left.error().message();
    ASSERT_GT(*left, 0);
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_EQ(client->Get("/l/kept")->kvs.size(), 1u);
  // The last renewal came before a sleep of 250 ms, so of the 1 s about 750 ms are left when this
  // clock starts. The lower bound of 500 ms below leaves room for that.
  const auto left_alone = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return client->Get("/l/kept")->kvs.empty(); }));
  // etcd's lease of 1 s (at least its minimum of 1.5 election timeouts) ends
  // by itself, and not at once.
  EXPECT_GE(Clock::now() - left_alone, milliseconds(500));
  auto after = client->KeepAliveOnce(*kept);
  ASSERT_TRUE(after);
  EXPECT_LE(*after, 0);
  // A put under a lease that is gone is refused.
  auto refused = client->Put("/l/late", "v", *kept);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kNotFound)) << refused.error().message();
}

TEST(EtcdClientTest, WatchDeliversEventsInOrder) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  auto client = MustConnect(OptionsFor(etcd));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Put("/w/before", "old"));  // before the watch: not seen
  Recorder rec;
  // The puts below follow at once and every one is expected, so Watch must return only when the
  // watch is in place.
  auto watch = rec.Watch(*client, "/w/", true);
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(client->Put("/other", "x"));  // outside the prefix

  std::vector<std::int64_t> revisions;
  // Three keys are written in turn, so i = 4 puts "4" to "/w/1". The repeats show that successive
  // changes of a key are all delivered, not just the last one.
  for (int i = 0; i < 20; ++i) {
    auto r = client->Put("/w/" + std::to_string(i % 3), std::to_string(i));
    ASSERT_TRUE(r);
    revisions.push_back(*r);
  }
  // Two puts and a delete in one revision: one batch.
  auto txn =
      client->Txn({}, {Op::Put("/w/t1", "a"), Op::Put("/w/t2", "b"), Op::Delete("/w/before")}, {});
  ASSERT_TRUE(txn);
  ASSERT_TRUE(client->Delete("/w/0"));

  // 20 puts, 3 changes of the transaction and 1 delete make 24. The put to "/other" must not be
  // among them: it would shift the list, and the first comparison would fail.
  ASSERT_TRUE(WaitUntil([&] { return rec.count() == 24; })) << rec.count();
  const std::vector<WatchEvent> events = rec.events();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(events[i].type, WatchEvent::Type::kPut);
    EXPECT_EQ(events[i].kv.key, "/w/" + std::to_string(i % 3));
    EXPECT_EQ(events[i].kv.value, std::to_string(i));
    EXPECT_EQ(events[i].kv.mod_revision, revisions[i]);
  }
  EXPECT_EQ(events[20].kv.key, "/w/t1");
  EXPECT_EQ(events[21].kv.key, "/w/t2");
  EXPECT_EQ(events[22].type, WatchEvent::Type::kDelete);
  EXPECT_EQ(events[22].kv.key, "/w/before");
  for (int i = 20; i < 23; ++i) EXPECT_EQ(events[i].kv.mod_revision, txn->revision);
  EXPECT_EQ(events[23].type, WatchEvent::Type::kDelete);
  EXPECT_EQ(events[23].kv.key, "/w/0");
  bool txn_in_one_batch = false;
  // The batch must hold exactly the three changes of the transaction: split up, or joined with the
  // delete after it, it would not match.
  for (const auto& batch : rec.batches()) {
    if (batch.size() == 3 && batch[0].kv.key == "/w/t1") txn_in_one_batch = true;
  }
  EXPECT_TRUE(txn_in_one_batch);
  EXPECT_TRUE(rec.errors().empty());
}

TEST(EtcdClientTest, WatchFromARevisionAndCancelled) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  auto client = MustConnect(OptionsFor(etcd));
  ASSERT_NE(client, nullptr);
  auto first = client->Put("/h", "1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(client->Put("/h", "2"));

  // From a past revision: history first, then what comes.
  Recorder history;
  // The start revision is included, so the put that made it is the first event: "1", then "2".
  auto past = history.Watch(*client, "/h", false, *first);
  ASSERT_TRUE(past) << past.error().message();
  ASSERT_TRUE(WaitUntil([&] { return history.count() == 2; }));
  EXPECT_EQ(history.events()[0].kv.value, "1");
  EXPECT_EQ(history.events()[1].kv.value, "2");

  // Destroyed: no event after. A second watch shows when the put arrived.
  past->reset();
  Recorder witness;
  auto still = witness.Watch(*client, "/h", false);
  ASSERT_TRUE(still);
  ASSERT_TRUE(client->Put("/h", "3"));
  // Waiting for the witness replaces a fixed sleep: once it has seen "3", the put has gone through
  // etcd's watches, and the count of the destroyed one can be checked.
  ASSERT_TRUE(WaitUntil([&] { return witness.count() == 1; }));
  EXPECT_EQ(history.count(), 2u);

  // Revisions compacted away: the watch cannot start there.
  auto latest = client->Put("/h", "4");
  ASSERT_TRUE(latest);
  // Compacting at the newest revision drops the older history, so the revision of the first put
  // can no longer be replayed.
  ASSERT_EQ(etcd.Ctl(0, {"compact", std::to_string(*latest)}).status, 0);
  // etcd takes the watch, then ends it: on_error, and no event.
  Recorder compacted;
  auto ended = compacted.Watch(*client, "/h", false, *first);
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_TRUE(WaitUntil([&] { return !compacted.errors().empty(); }));
  const base::Error error = compacted.errors()[0];
  EXPECT_THAT(error.message(), ::testing::HasSubstr("is compacted"));
  // The kind keeps this apart from a lost connection: trying again from the same revision cannot
  // succeed.
  EXPECT_FALSE(error.Is(base::ErrorKind::kUnavailable));
  EXPECT_EQ(compacted.count(), 0u);
}

TEST(EtcdClientTest, CallsFailWithinTheRequestLimitWhenEtcdIsDown) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  EtcdOptions options = OptionsFor(etcd);
  // With a limit of 1 s, the 1.5 s allowed below leaves half a second for scheduling.
  options.request_limit = milliseconds(1000);
  auto client = MustConnect(options);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Put("/d", "v"));
  Recorder rec;
  auto watch = rec.Watch(*client, "/d", false);
  ASSERT_TRUE(watch);
  // The watch has to stand before the member is killed, since the test follows both an existing
  // watch and new calls through the outage.
  etcd.Kill(0);

  struct Case {
    const char* name;
    // The calls return different types; map() drops the value and keeps the error, so that one
    // loop can check them all.
    std::function<base::Status()> call;
  };
  const Case cases[] = {
      {"get", [&]() -> base::Status { return client->Get("/d").map([](auto&&) {}); }},
      {"put", [&]() -> base::Status { return client->Put("/d", "w").map([](auto&&) {}); }},
      {"txn",
       [&]() -> base::Status {
         return client->Txn({}, {Op::Put("/d", "t")}, {}).map([](auto&&) {});
       }},
      {"grant",
       [&]() -> base::Status {
         return client->GrantLease(std::chrono::seconds(5)).map([](auto&&) {});
       }},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const base::Status s = c.call();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(base::ErrorKind::kUnavailable))
        << c.name << ": " << s.error().message();
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("etcd: ")) << c.name;
    EXPECT_LT(took, milliseconds(1500)) << c.name;
  }
  // A new watch is refused in the same time.
  Recorder refused;
  const auto start = Clock::now();
  auto none = refused.Watch(*client, "/d", false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorKind::kUnavailable)) << none.error().message();
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  // The watch that stood gives up too, once, and says so.
  ASSERT_TRUE(WaitUntil([&] { return !rec.errors().empty(); }));
  EXPECT_TRUE(rec.errors()[0].Is(base::ErrorKind::kUnavailable)) << rec.errors()[0].message();

  // etcd back: the same client works again.
  ASSERT_TRUE(etcd.Restart(0));
  // Declared outside the wait so that the last error can be printed if the client never recovers.
  // The read is repeated because the connection may not be back as soon as the member is.
  base::Result<RangeResult> back;
  ASSERT_TRUE(WaitUntil([&] { return (back = client->Get("/d")).has_value(); }))
      << back.error().message();
  ASSERT_EQ(back->kvs.size(), 1u);
  // Still the value from before the kill: it outlived the restart, and neither the failed put of
  // "w" nor the transaction with "t" was applied later.
  EXPECT_EQ(back->kvs[0].value, "v");
  // The old watch stays ended after its one error, even with etcd back; whoever needs events again
  // has to open a new one.
  EXPECT_EQ(rec.errors().size(), 1u);
}

}  // namespace
}  // namespace cluster
