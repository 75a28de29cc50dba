/*
 * Checks how cluster settings given as text become options, and the pure helpers that go with
 * them. MakeClusterOptions takes the flags and a credentials directory, and yields an error, an
 * empty value when no endpoints are given, or the filled options. The refusal cases compare whole
 * messages, so rewording an error means changing its case here too. The later tests cover the
 * timings derived from the lease, the encoding of records, the cutting of key prefixes and the
 * configuration hash. No etcd is needed: the only outside input is small password files in a
 * temporary directory.
 */
#include "cluster/cluster_options.h"

#include <gtest/gtest.h>

#include "cluster/keys.h"
#include "common/temp_dir.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;

TEST(ClusterOptions, OffWithoutEndpoints) {
  auto o = MakeClusterOptions({}, "");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->has_value());
  // A cluster setting without endpoints would be ignored: refused.
  ClusterFlags f;
  f.node = "host-1";
  auto refused = MakeClusterOptions(f, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "-node is given without -etcd-endpoints");
}

TEST(ClusterOptions, DefaultsAndValues) {
  ClusterFlags f;
  // The blanks around entries are trimmed, the empty entry between the two commas is dropped, and
  // the colons inside the IPv6 brackets are not taken for the port's.
  f.endpoints = " 127.0.0.1:2379, https://etcd-2.example:2379,,[::1]:2381 ";
  auto o = MakeClusterOptions(f, "");
  // Two layers are tested before the double dereference: the outer one is empty on a refusal, the
  // inner one when cluster mode is off.
  ASSERT_TRUE(o && *o) << (o ? "" : o.error().message());
  const ClusterOptions& c = **o;
  EXPECT_EQ(c.endpoints, (std::vector<std::string>{"127.0.0.1:2379", "https://etcd-2.example:2379",
                                                   "[::1]:2381"}));
  EXPECT_EQ(c.cluster, "default");
  EXPECT_EQ(c.node, HostName());
  EXPECT_EQ(c.lease_ttl, 5s);
  f.cluster = "north";
  f.node = "bridge-2";
  f.lease_ttl = "2s";
  o = MakeClusterOptions(f, "");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->cluster, "north");
  EXPECT_EQ((*o)->node, "bridge-2");
  EXPECT_EQ((*o)->lease_ttl, 2s);
  // The slash in the site's name stays as it is in the key, so a site in a subdirectory keeps its
  // relative path.
  EXPECT_EQ(Keys((*o)->cluster).Owner("a/b.json"), "/onguard-bridge/north/owners/a/b.json");
}

TEST(ClusterOptions, RefusesWhatCannotBeUsed) {
  struct Case {
    ClusterFlags flags;
    std::string error;
  };
  // Each case starts from a usable endpoint, so the one setting it changes is what gets refused.
  auto with = [](auto set) {
    ClusterFlags f;
    f.endpoints = "127.0.0.1:2379";
    set(f);
    return f;
  };
  const Case cases[] = {
      {with([](ClusterFlags& f) { f.endpoints = "etcd-1"; }),
       "-etcd-endpoints: \"etcd-1\" is not host:port"},
      {with([](ClusterFlags& f) { f.endpoints = "http://h:2379/v3"; }),
       "-etcd-endpoints: \"http://h:2379/v3\" is not host:port"},
      {with([](ClusterFlags& f) { f.cluster = "a/b"; }),
       "-cluster: \"a/b\" is not a name of 1 to 128 letters, digits, '.', '_' or '-'"},
      {with([](ClusterFlags& f) { f.node = "my host"; }),
       "-node: \"my host\" is not a name of 1 to 128 letters, digits, '.', '_' or '-'"},
      {with([](ClusterFlags& f) { f.lease_ttl = "0"; }),
       "-lease-ttl: \"0\" is not a whole number of seconds from 1 to 3600"},
      {with([](ClusterFlags& f) { f.lease_ttl = "1.5s"; }),
       "-lease-ttl: \"1.5s\" is not a whole number of seconds from 1 to 3600"},
      {with([](ClusterFlags& f) { f.cert_file = "/etc/c.pem"; }),
       "-etcd-cert-file and -etcd-key-file go together"},
      {with([](ClusterFlags& f) { f.password_file = "/etc/pw"; }),
       "-etcd-password-file is given without -etcd-user"},
      {with([](ClusterFlags& f) { f.user = "bridge"; }),
       "-etcd-user bridge: no password: give -etcd-password-file (or "
       "ONGUARD_BRIDGE_ETCD_PASSWORD_FILE) or the systemd credential etcd-password"},
      {with([](ClusterFlags& f) {
         // The user is set as well, since a password file alone is refused earlier with another
         // message.
         f.user = "bridge";
         f.password_file = "/nonexistent/pw";
       }),
       "etcd password file /nonexistent/pw: cannot be read"},
  };
  for (const Case& c : cases) {
    auto o = MakeClusterOptions(c.flags, "");
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().message(), c.error);
  }
}

TEST(ClusterOptions, ThePasswordComesFromItsFileOrTheCredential) {
  TempDir dir;
  ClusterFlags f;
  f.endpoints = "127.0.0.1:2379";
  f.user = "bridge";
  f.password_file = dir.Write("pw", "s3cret\n");
  auto o = MakeClusterOptions(f, "");
  ASSERT_TRUE(o && *o) << (o ? "" : o.error().message());
  EXPECT_EQ((*o)->password, "s3cret");  // the line break is the file's
  // With no file named, the password is looked up as etcd-password in the directory passed as
  // second argument.
  f.password_file.clear();
  dir.Write("etcd-password", "from-credential");
  o = MakeClusterOptions(f, dir.path());
  ASSERT_TRUE(o && *o) << (o ? "" : o.error().message());
  EXPECT_EQ((*o)->password, "from-credential");
  // Once the line break is stripped nothing is left, which is refused rather than used as an empty
  // password.
  dir.Write("etcd-password", "\n");
  o = MakeClusterOptions(f, dir.path());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(),
            "etcd password credential " + dir.path() + "/etcd-password: is empty");
}

TEST(ClusterOptions, TimingsFollowTheLease) {
  const OwnershipTimings t = TimingsFor(5s);
  EXPECT_EQ(t.lease_ttl, 5000ms);
  // A third of the lease in whole milliseconds, rounded down: 5000 / 3 gives 1666. The hold-down
  // is three leases, 15 s.
  EXPECT_EQ(t.keepalive_period, 1666ms);
  EXPECT_EQ(t.hold_down, 15s);
  EXPECT_EQ(t.claim_fallback, 5s);
  const OwnershipTimings s = TimingsFor(2s);
  EXPECT_EQ(s.keepalive_period, 666ms);
  EXPECT_LT(s.keepalive_retry, s.keepalive_period);
  EXPECT_EQ(s.hold_down, 6s);
}

TEST(Keys, RecordsReadBackAndHashesSeparateTheFiles) {
  const OwnerRecord o{"host-1", 1700000000, "abc"};
  auto back = DecodeOwner(Encode(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node, "host-1");
  EXPECT_EQ(back->since, 1700000000);
  EXPECT_EQ(back->conf_hash, "abc");
  auto host = DecodeHost(Encode(HostRecord{"host-2", 5, "1.0.0"}));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->node, "host-2");
  // Valid JSON, but an array instead of an object.
  EXPECT_FALSE(DecodeHost("[1]"));
  EXPECT_FALSE(DecodeHandover("not json"));
  EXPECT_EQ(Keys::Below("/p/owners/a/b.json", "/p/owners/"), "a/b.json");
  // The bare prefix names no site, so it gives nothing rather than an empty name.
  EXPECT_FALSE(Keys::Below("/p/owners/", "/p/owners/"));
  EXPECT_FALSE(Keys::Below("/p/hosts/x", "/p/owners/"));

  const std::string h = ConfHash("{}", "devices", "events");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(ConfHash("{}", "devices", "events"), h);
  // Both splits join to "devicesevents", so hashing the plain concatenation would make them equal.
  EXPECT_NE(ConfHash("{}", "device", "sevents"), h);
  EXPECT_NE(ConfHash("{} ", "devices", "events"), h);
}

}  // namespace
}  // namespace cluster
