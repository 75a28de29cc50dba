// The etcd client against members that want TLS with client certificates,
// and against etcd's own users and roles (auth enable).
#include <atomic>
#include <chrono>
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
using ::testing::HasSubstr;

// Only the TLS switch departs from the default cluster. The CA, certificate and key paths a client
// needs are then read from the running cluster, as the tests below do.
EtcdCluster::Options Tls() {
  EtcdCluster::Options o;
  o.tls = true;
  return o;
}

TEST(EtcdSecurityTest, TlsWithTheClusterCaAndAClientCertificate) {
  EtcdCluster etcd(Tls());
  ASSERT_TRUE(etcd.ok());
  EtcdOptions good;
  good.endpoints = etcd.Endpoints();  // "https://127.0.0.1:port"
  good.ca_file = etcd.ca_file();
  good.cert_file = etcd.client_cert();
  good.key_file = etcd.client_key();
  auto client = EtcdClient::Connect(good);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->Put("/t", "v"));
  auto got = (*client)->Get("/t");
  ASSERT_TRUE(got) << got.error().message();
  // at(0) throws when the key is missing, so an empty answer fails the test instead of reading
  // past the end of the vector.
  EXPECT_EQ(got->kvs.at(0).value, "v");
  // The TLS files alone make a bare "host:port" TLS.
  EtcdOptions bare = good;
  bare.endpoints = {"127.0.0.1:" + std::to_string(etcd.member(0).client_port)};
  auto implied = EtcdClient::Connect(bare);
  ASSERT_TRUE(implied);
  EXPECT_TRUE((*implied)->Get("/t")) << "bare endpoint with TLS files";
}

TEST(EtcdSecurityTest, TlsRefusesWhatTheMembersDoNotTrustAndWhatDoesNotTrustThem) {
  EtcdCluster etcd(Tls());
  ASSERT_TRUE(etcd.ok());
  const std::string port = std::to_string(etcd.member(0).client_port);
  struct Case {
    const char* name;
    std::string endpoint, ca, cert, key;
  };
  const Case cases[] = {
      // The members' certificate is not signed by the CA the client trusts.
      {"another CA", "https://127.0.0.1:" + port, etcd.other_ca_file(), etcd.client_cert(),
       etcd.client_key()},
      // --client-cert-auth: a client without a certificate is turned away.
      {"no client certificate", "https://127.0.0.1:" + port, etcd.ca_file(), "", ""},
      // The system's CAs know nothing of the cluster's.
      {"the system's CAs", "https://127.0.0.1:" + port, "", "", ""},
      // Plain text to a TLS port.
      {"plain text", "http://127.0.0.1:" + port, "", "", ""},
  };
  // Each case makes two calls, a read and a write. The write carries the case's name as its value,
  // so a value that did get through would tell which case let it in.
  for (const Case& c : cases) {
    EtcdOptions o;
    o.endpoints = {c.endpoint};
    o.ca_file = c.ca;
    o.cert_file = c.cert;
    o.key_file = c.key;
    o.connect_limit = milliseconds(200);
    // Bounds the time spent on failures: four cases of two calls at 400 ms each come to about 3.2
    // s at worst.
    o.request_limit = milliseconds(400);
    auto client = EtcdClient::Connect(o);
    // Connect succeeds even where no call can: a bad certificate or a wrong scheme shows up only
    // at the first request, so the failures are expected from Get and Put.
    ASSERT_TRUE(client) << c.name << ": " << client.error().message();
    auto got = (*client)->Get("/t");
    ASSERT_FALSE(got) << c.name;
    // Unavailable, not refused: no usable connection came about, so etcd never judged the request
    // itself. The user and role tests below expect kRefused, because there etcd does answer.
    EXPECT_TRUE(got.error().Is(base::ErrorKind::kUnavailable)) << c.name;
    auto put = (*client)->Put("/t", "from " + std::string(c.name));
    EXPECT_FALSE(put) << c.name;
  }
  // Nothing of theirs arrived.
  EXPECT_EQ(etcd.Ctl(0, {"get", "/t"}).out, "");
}

// etcd's users: a user whose role may read and write under /ogb/.
class EtcdAuthTest : public ::testing::Test {
 protected:
  // The order matters: a role must exist before it is granted anything or given to a user, etcd
  // wants a root user before it turns authentication on, and "auth enable" comes last because
  // these commands carry no user. Afterwards administration goes through AsRoot.
  void Enable(EtcdCluster& etcd) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"user", "add", "root:rootpw"},
             {"role", "add", "bridge"},
             {"role", "grant-permission", "bridge", "readwrite", "/ogb/", "--prefix=true"},
             {"user", "add", "bridge:bridgepw"},
             {"user", "grant-role", "bridge", "bridge"},
             {"auth", "enable"},
         }) {
      test_support::RunResult r = etcd.Ctl(0, args);
      // A failed ASSERT leaves only this helper, not the test, so callers wrap Enable in
      // ASSERT_NO_FATAL_FAILURE. The message reads args[0] and args[1], so a row needs at least
      // two words.
      ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    }
  }
  static EtcdOptions As(const EtcdCluster& etcd, std::string user, std::string password) {
    EtcdOptions o;
    o.endpoints = etcd.Endpoints();
    o.user = std::move(user);
    o.password = std::move(password);
    o.connect_limit = milliseconds(500);
    o.request_limit = milliseconds(2000);
    return o;
  }
  // Takes the arguments by value and puts the user flag in front of its own copy: {"get",
  // "/other"} runs as {"--user=...", "get", "/other"}. Root can also read keys outside the role's
  // prefix, which the bridge user cannot.
  static test_support::RunResult AsRoot(EtcdCluster& etcd, std::vector<std::string> args) {
    args.insert(args.begin(), "--user=root:rootpw");
    return etcd.Ctl(0, args);
  }
};

TEST_F(EtcdAuthTest, AUserDoesWhatItsRoleAllowsAndNothingElse) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  ASSERT_NO_FATAL_FAILURE(Enable(etcd));
  auto client = EtcdClient::Connect(As(etcd, "bridge", "bridgepw"));
  ASSERT_TRUE(client) << client.error().message();
  EtcdClient& c = **client;

  ASSERT_TRUE(c.Put("/ogb/k", "v"));
  auto got = c.Get("/ogb/", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kvs.size(), 1u);
  auto lease = c.GrantLease(std::chrono::seconds(10));
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(c.KeepAliveOnce(*lease));
  // The key has been put once, so its version is 1 and the comparison holds. The transaction needs
  // both halves of the role: read for the comparison, write for the put.
  auto txn =
      c.Txn({Compare::Number("/ogb/k", Compare::Target::kVersion, Compare::Result::kEqual, 1)},
            {Op::Put("/ogb/k", "w", *lease)}, {});
  ASSERT_TRUE(txn) << txn.error().message();
  EXPECT_TRUE(txn->succeeded);
  // Written by the watch's callback while WaitUntil polls it, hence atomic. Declared before the
  // watch, it is also destroyed after it.
  std::atomic<int> events{0};
  auto watch = c.Watch(
      "/ogb/", true, 0, [&](const std::vector<WatchEvent>& e, std::int64_t) { events += e.size(); },
      nullptr);
  ASSERT_TRUE(watch) << watch.error().message();
  // The only event expected. The put and the transaction came before the watch, which starts at 0
  // and so reports only later changes. The key hangs on a 10-second lease, so the delete must come
  // before that runs out and removes the key itself.
  ASSERT_TRUE(c.Delete("/ogb/k"));
  EXPECT_TRUE(WaitUntil([&] { return events == 1; }));

  // Outside its role: refused, and said so.
  auto outside = c.Put("/other", "v");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(base::ErrorKind::kRefused)) << outside.error().message();
  EXPECT_THAT(outside.error().message(), HasSubstr("permission denied"));
  auto watch_outside = c.Watch("/other", false, 0, nullptr, nullptr);
  // The refusal comes back from Watch itself; with both callbacks null there is no other way to
  // hear of it.
  ASSERT_FALSE(watch_outside);
  EXPECT_TRUE(watch_outside.error().Is(base::ErrorKind::kRefused))
      << watch_outside.error().message();
  EXPECT_EQ(AsRoot(etcd, {"get", "/other"}).out, "");
}

TEST_F(EtcdAuthTest, AWrongPasswordOrNoUserIsRefused) {
  EtcdCluster etcd;
  ASSERT_TRUE(etcd.ok());
  ASSERT_NO_FATAL_FAILURE(Enable(etcd));
  struct Case {
    const char* name;
    EtcdOptions options;
    const char* says;
  };
  const Case cases[] = {
      {"wrong password", As(etcd, "bridge", "wrong"), "authentication failed"},
      {"unknown user", As(etcd, "nobody", "bridgepw"), "authentication failed"},
      {"no user", As(etcd, "", ""), "user name is empty"},
  };
  for (const Case& c : cases) {
    auto client = EtcdClient::Connect(c.options);
    // Credentials are not judged by Connect: even a wrong password yields a client, and the first
    // call reports the refusal.
    ASSERT_TRUE(client) << c.name;
    auto put = (*client)->Put("/ogb/k", c.name);
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().Is(base::ErrorKind::kRefused))
        << c.name << ": " << put.error().message();
    EXPECT_THAT(put.error().message(), HasSubstr(c.says)) << c.name;
    // The password is never part of what the client says.
    EXPECT_THAT(put.error().message(), ::testing::Not(HasSubstr("bridgepw"))) << c.name;
  }
  EXPECT_EQ(AsRoot(etcd, {"get", "/ogb/k"}).out, "");
}

// A change to etcd's users makes every JWT made before it stale: the client
// authenticates again and the call goes through.
TEST_F(EtcdAuthTest, AuthenticatesAgainWhenTheTokenIsStale) {
  EtcdCluster::Options options;
  options.jwt = true;
  EtcdCluster etcd(options);
  ASSERT_TRUE(etcd.ok());
  ASSERT_NO_FATAL_FAILURE(Enable(etcd));
  auto client = EtcdClient::Connect(As(etcd, "bridge", "bridgepw"));
  ASSERT_TRUE(client);
  // Makes the client obtain its token before the user change below; a token made after that change
  // would not be stale.
  ASSERT_TRUE((*client)->Put("/ogb/k", "1"));
  ASSERT_EQ(AsRoot(etcd, {"user", "add", "other:otherpw"}).status, 0);
  auto put = (*client)->Put("/ogb/k", "2");
  ASSERT_TRUE(put) << put.error().message();
  auto txn = (*client)->Txn({}, {Op::Put("/ogb/t", "3")}, {});
  ASSERT_TRUE(txn) << txn.error().message();
  // Prints the value without its key, so the match can only come from what the second put stored.
  EXPECT_THAT(AsRoot(etcd, {"get", "/ogb/k", "--print-value-only"}).out, HasSubstr("2"));
}

// etcd forgets a simple token unused for --auth-token-ttl seconds: the
// client authenticates again, for calls and for a new watch alike.
TEST_F(EtcdAuthTest, AuthenticatesAgainWhenTheTokenHasExpired) {
  EtcdCluster::Options options;
  options.extra_args = {"--auth-token-ttl=1"};
  EtcdCluster etcd(options);
  ASSERT_TRUE(etcd.ok());
  ASSERT_NO_FATAL_FAILURE(Enable(etcd));
  // Two clients, so that the watch and the put each meet an expired token. With a single client,
  // whichever came first would authenticate again and spare the other.
  auto watcher = EtcdClient::Connect(As(etcd, "bridge", "bridgepw"));
  auto writer = EtcdClient::Connect(As(etcd, "bridge", "bridgepw"));
  ASSERT_TRUE(watcher && writer);
  // The key does not exist yet, and the read succeeds all the same; it is there to make the
  // watcher authenticate before the wait.
  ASSERT_TRUE((*watcher)->Get("/ogb/k"));
  ASSERT_TRUE((*writer)->Put("/ogb/k", "1"));
  // The shortest TTL etcd takes, and its one-second sweep: both tokens are
  // gone.
  std::this_thread::sleep_for(milliseconds(2500));
  std::atomic<int> events{0};
  auto watch = (*watcher)->Watch(
      "/ogb/", true, 0, [&](const std::vector<WatchEvent>& e, std::int64_t) { events += e.size(); },
      nullptr);
  // The watch must stand before the next put, since it reports only what follows its start. The
  // earlier put of "1" is not counted, which leaves exactly one event.
  ASSERT_TRUE(watch) << watch.error().message();
  auto put = (*writer)->Put("/ogb/k", "2");
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_TRUE(WaitUntil([&] { return events == 1; }));
}

}  // namespace
}  // namespace cluster
