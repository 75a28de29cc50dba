// The etcd client over a 3-member cluster whose members fail: killed,
// frozen, the leader among them. Calls go to the members that are left;
// a watch goes on at another member without losing or repeating an event.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/etcd_client.h"
#include "common/etcd_cluster.h"
#include "common/wait.h"

namespace cluster {
namespace {

using std::chrono::milliseconds;
using test_support::EtcdCluster;
using test_support::WaitUntil;
using Clock = std::chrono::steady_clock;

EtcdCluster::Options Three() {
  EtcdCluster::Options o;
  o.members = 3;
  return o;
}

std::shared_ptr<EtcdClient> Connect(std::vector<std::string> endpoints,
                                    milliseconds request_limit = milliseconds(3000)) {
  EtcdOptions o;
  o.endpoints = std::move(endpoints);
  o.connect_limit = milliseconds(500);
  o.request_limit = request_limit;
  auto client = EtcdClient::Connect(o);
  EXPECT_TRUE(client) << client.error().message();
  return client ? *client : nullptr;
}

// Followers killed (the leader stays, so that no election comes in
// between): each call goes to the next member at once.
TEST(EtcdFailoverTest, CallsGoToTheMembersLeftWhenOneIsKilled) {
  EtcdCluster etcd(Three());
  ASSERT_TRUE(etcd.ok());
  const std::optional<int> leader = etcd.WaitLeader();
  ASSERT_TRUE(leader);
  const int first = (*leader + 1) % 3, second = (*leader + 2) % 3;
  // The first follower first: the calls go there.
  auto client = Connect({etcd.Endpoint(first), etcd.Endpoint(second), etcd.Endpoint(*leader)});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Put("/f/before", "1"));
  etcd.Kill(first);

  const auto start = Clock::now();
  auto put = client->Put("/f/after", "2");
  ASSERT_TRUE(put) << put.error().message();
  auto got = client->Get("/f/", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kvs.size(), 2u);
  auto lease = client->GrantLease(std::chrono::seconds(10));
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(client->KeepAliveOnce(*lease));
  auto txn = client->Txn({}, {Op::Put("/f/txn", "3")}, {});
  ASSERT_TRUE(txn) << txn.error().message();
  EXPECT_LT(Clock::now() - start, milliseconds(3000));

  // Back with its data, and the other follower killed: the calls follow.
  ASSERT_TRUE(etcd.Restart(first));
  etcd.Kill(second);
  auto again = client->Get("/f/", true);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->kvs.size(), 3u);
  EXPECT_EQ(again->kvs[0].value, "2");
}

TEST(EtcdFailoverTest, WritesResumeSoonAfterTheLeaderIsKilledAndNoneAcknowledgedIsLost) {
  EtcdCluster etcd(Three());
  ASSERT_TRUE(etcd.ok());
  const std::optional<int> leader = etcd.WaitLeader();
  ASSERT_TRUE(leader);
  // The client starts at the leader, so that its calls lose their member.
  std::vector<std::string> endpoints{etcd.Endpoint(*leader)};
  for (int i = 0; i < etcd.size(); ++i) {
    if (i != *leader) endpoints.push_back(etcd.Endpoint(i));
  }
  auto client = Connect(endpoints);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Put("/l/warm", "x"));

  etcd.Kill(*leader);
  const auto killed = Clock::now();
  std::vector<std::string> acknowledged;
  std::optional<Clock::duration> first_after;
  int refused = 0;
  for (int i = 0; Clock::now() - killed < milliseconds(2500) || !first_after; ++i) {
    ASSERT_LT(Clock::now() - killed, milliseconds(10000)) << "no write went through";
    const std::string key = "/l/" + std::to_string(i);
    auto put = client->Put(key, "v");
    if (put) {
      acknowledged.push_back(key);
      if (!first_after) first_after = Clock::now() - killed;
    } else {
      EXPECT_TRUE(put.error().Is(base::ErrorKind::kUnavailable)) << put.error().message();
      ++refused;
    }
  }
  // etcd elects a new leader within about a second (election timeout 500 ms).
  EXPECT_LT(*first_after, milliseconds(5000));
  auto all = client->Get("/l/", true);
  ASSERT_TRUE(all) << all.error().message();
  std::set<std::string> stored;
  for (const KeyValue& kv : all->kvs) stored.insert(kv.key);
  for (const std::string& key : acknowledged) EXPECT_EQ(stored.count(key), 1u) << key;
  std::printf(
      "first write %lld ms after the leader was killed; %d refused meanwhile\n",
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(*first_after).count()),
      refused);
}

TEST(EtcdFailoverTest, AFrozenMemberIsPassedOverAndAWriteToItIsNotRepeated) {
  EtcdCluster etcd(Three());
  ASSERT_TRUE(etcd.ok());
  auto client = Connect(etcd.Endpoints(), milliseconds(2000));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Put("/z/a", "1"));  // connected to m0
  etcd.Freeze(0);

  // A transaction sent to the frozen member may have been done there: it
  // is not sent again elsewhere, the caller learns that its outcome is
  // unknown.
  auto start = Clock::now();
  auto claim =
      client->Txn({Compare::Number("/z/b", Compare::Target::kCreate, Compare::Result::kEqual, 0)},
                  {Op::Put("/z/b", "2")}, {});
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().Is(base::ErrorKind::kUnavailable));
  EXPECT_THAT(claim.error().message(), ::testing::HasSubstr("whether it was done is unknown"));
  EXPECT_LT(Clock::now() - start, milliseconds(2500));

  // The next calls start at the next member.
  ASSERT_TRUE(client->Put("/z/c", "3"));
  EXPECT_TRUE(client->Get("/z/b")->kvs.empty());
  // A read may be repeated: a client whose member freezes under it reads
  // from another within the request limit.
  auto reader = Connect({etcd.Endpoint(1), etcd.Endpoint(2), etcd.Endpoint(0)});
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->Get("/z/a"));  // connected to m1
  etcd.Thaw(0);
  etcd.Freeze(1);
  start = Clock::now();
  auto got = reader->Get("/z/", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  std::vector<std::string> values;
  for (const KeyValue& kv : got->kvs) values.push_back(kv.value);
  EXPECT_THAT(values, ::testing::Contains("1"));
  EXPECT_THAT(values, ::testing::Contains("3"));
}

TEST(EtcdFailoverTest, AWatchGoesOnAtAnotherMemberWithoutLosingOrRepeatingAnEvent) {
  EtcdCluster etcd(Three());
  ASSERT_TRUE(etcd.ok());
  auto watcher = Connect(etcd.Endpoints());  // watches at m0
  // Never at m0; and patient, should m0 have been the leader (the
  // election comes first).
  auto writer = Connect({etcd.Endpoint(1), etcd.Endpoint(2)}, milliseconds(10000));
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(writer, nullptr);

  std::mutex mu;
  std::vector<WatchEvent> seen;
  std::vector<base::Error> errors;
  auto watch = watcher->Watch(
      "/r/", true, 0,
      [&](const std::vector<WatchEvent>& events, std::int64_t) {
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(seen.end(), events.begin(), events.end());
      },
      [&](const base::Error& e) {
        std::lock_guard<std::mutex> lock(mu);
        errors.push_back(e);
      });
  ASSERT_TRUE(watch) << watch.error().message();
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  };

  auto write = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto put = writer->Put("/r/" + std::to_string(i % 4), std::to_string(i));
      ASSERT_TRUE(put) << put.error().message();
    }
  };
  write(0, 10);
  ASSERT_TRUE(WaitUntil([&] { return count() == 10; }));
  // Frozen, m0 sends nothing of what the others write; killed, it drops
  // the watch, which must then start again where it was.
  etcd.Freeze(0);
  write(10, 30);
  EXPECT_EQ(count(), 10u);
  etcd.Kill(0);
  ASSERT_TRUE(WaitUntil([&] { return count() >= 30; })) << count();
  write(30, 35);
  ASSERT_TRUE(WaitUntil([&] { return count() >= 35; })) << count();

  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(errors.empty()) << errors.front().message();
  ASSERT_EQ(seen.size(), 35u);
  for (int i = 0; i < 35; ++i) {
    EXPECT_EQ(seen[i].kv.value, std::to_string(i)) << "event " << i;
    if (i > 0) {
      EXPECT_GT(seen[i].kv.mod_revision, seen[i - 1].kv.mod_revision);
    }
  }
}

// A member that stops answering but keeps its connections open: the
// client's pings find it out, and the watch goes on elsewhere.
TEST(EtcdFailoverTest, AWatchLeavesAFrozenMemberByItsPings) {
  EtcdCluster::Options three = Three();
  three.extra_args = {"--grpc-keepalive-min-time=100ms"};  // etcd takes pings this often
  EtcdCluster etcd(three);
  ASSERT_TRUE(etcd.ok());
  EtcdOptions o;
  o.endpoints = etcd.Endpoints();
  o.connect_limit = milliseconds(500);
  o.keepalive_time = milliseconds(300);
  o.keepalive_timeout = milliseconds(300);
  auto watcher = EtcdClient::Connect(o);
  ASSERT_TRUE(watcher);
  auto writer = Connect({etcd.Endpoint(1), etcd.Endpoint(2)}, milliseconds(10000));
  ASSERT_NE(writer, nullptr);
  std::atomic<int> seen{0};
  std::atomic<std::int64_t> last_value{-1};
  auto watch = (*watcher)->Watch(
      "/p/", true, 0,
      [&](const std::vector<WatchEvent>& events, std::int64_t) {
        for (const WatchEvent& e : events) {
          last_value = std::stoll(e.kv.value);
          ++seen;
        }
      },
      nullptr);
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(writer->Put("/p/k", "0"));
  ASSERT_TRUE(WaitUntil([&] { return seen == 1; }));
  etcd.Freeze(0);  // the watch's member
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(writer->Put("/p/k", std::to_string(i)));
  EXPECT_TRUE(WaitUntil([&] { return seen == 6; })) << seen;
  EXPECT_EQ(last_value, 5);
}

// Every member stopped, then started again with its data: the calls fail
// meanwhile, within their limit, and the same client finds the cluster
// again with what it held.
TEST(EtcdFailoverTest, TheWholeClusterStoppedAndStartedAgain) {
  EtcdCluster etcd(Three());
  ASSERT_TRUE(etcd.ok());
  auto client = Connect(etcd.Endpoints(), milliseconds(1000));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Put("/a/k", "kept"));
  etcd.KillAll();
  auto down = client->Get("/a/k");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(base::ErrorKind::kUnavailable)) << down.error().message();
  ASSERT_TRUE(etcd.StartAll());
  base::Result<RangeResult> back;
  ASSERT_TRUE(WaitUntil([&] { return (back = client->Get("/a/k")).has_value(); }))
      << back.error().message();
  ASSERT_EQ(back->kvs.size(), 1u);
  EXPECT_EQ(back->kvs[0].value, "kept");
  EXPECT_TRUE(client->Put("/a/k", "again"));
}

}  // namespace
}  // namespace cluster
