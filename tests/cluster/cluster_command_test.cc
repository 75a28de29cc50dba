// The operators' commands in cluster mode, run as the program: `-cmd
// cluster` (the hosts and sites, status 1 while a site has no owner) and
// `-cmd check` (etcd answers, the prefix can be read and written), against
// a real etcd, plain and with TLS.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster_bed.h"

namespace cluster_test {
namespace {

using test_support::RunBinary;
using test_support::WaitUntil;

std::string Joined(const std::vector<std::string>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) out += (out.empty() ? "" : ",") + e;
  return out;
}

class ClusterCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bed_.Start());
    bed_.StartHost(0);
    bed_.StartHost(1);
    ASSERT_TRUE(WaitUntil([&] { return bed_.Settled(ClusterBed::FirstHosts(2)); }, 60s));
  }

  std::vector<std::string> Args(const std::string& cmd) const {
    return {"-cmd",
            cmd,
            "-confdir",
            bed_.dir() + "/tree",
            "-etcd-endpoints",
            Joined(bed_.etcd().Endpoints()),
            "-cluster",
            bed_.cluster_name(),
            "-node",
            "host-1"};
  }

  ClusterBed bed_{{.sites = 4, .max_hosts = 2}};
};

TEST_F(ClusterCommands, ClusterListsHostsAndSitesAndFailsWhileOneHasNoOwner) {
  auto r = RunBinary(Args("cluster"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 hosts, 4 sites"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Result: every site has an owner"), std::string::npos) << r.out;
  const auto owners = bed_.Owners();
  ASSERT_TRUE(owners);
  for (const auto& [site, o] : *owners) {
    // The site's row names its owner.
    const auto row = r.out.find("  " + site);
    ASSERT_NE(row, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(row, r.out.find('\n', row) - row).find(o.node) == std::string::npos,
              false)
        << r.out;
  }

  // The same as JSON, with the last confirmed event time from the state.
  auto args = Args("cluster");
  args.insert(args.end(), {"-o", "json"});
  auto j = RunBinary(args);
  EXPECT_EQ(j.status, 0) << j.err;
  const auto doc = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << j.out;
  ASSERT_EQ(doc["sites"].size(), 4u);
  EXPECT_EQ(doc["hosts"].size(), 2u);
  for (const auto& host : doc["hosts"]) EXPECT_TRUE(host["alive"].get<bool>());
  for (const auto& site : doc["sites"]) EXPECT_TRUE(site["owner"].is_string()) << site.dump();

  // Both hosts gone: their leases end, the sites are ownerless, and the
  // command says so with status 1. A site of the local tree that etcd has
  // never seen counts too.
  bed_.KillHost(0);
  bed_.KillHost(1);
  ASSERT_TRUE(WaitUntil([&] { return bed_.Owners() && bed_.Owners()->empty(); }, 20s));
  std::ofstream(bed_.dir() + "/tree/new-site.json") << "{}";
  auto none = RunBinary(Args("cluster"));
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_NE(none.out.find("0 hosts, 5 sites"), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("Result: 5 of 5 sites without an owner"), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("new-site.json"), std::string::npos) << none.out;
}

TEST_F(ClusterCommands, CheckTriesEtcdAndLeavesTheStateDirectoryAlone) {
  // Each owner writes its site's state once its daemon has saved it: on a
  // busy machine that may come after the sites are settled.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto states = bed_.client()->Get(bed_.keys().StatesPrefix(), true);
        return states && states->kvs.size() == 4;
      },
      30s));
  test_support::RunOptions run;
  run.env = {{"ONGUARD_BRIDGE_HELPER_ADDRESS", "127.0.0.1:" + std::to_string(bed_.helper_port())}};
  auto r = RunBinary(Args("check"), run);
  EXPECT_NE(r.out.find("Cluster " + bed_.cluster_name()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OK    etcd answers: /onguard-bridge/" + bed_.cluster_name() +
                       "/ can be read (2 hosts, 4 owners, 4 states)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("can be written: a probe key written and deleted"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("INFO  node host-1 is registered"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("INFO  state directory: not used in cluster mode"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The probe key is gone again.
  auto probe = bed_.client()->Get(bed_.keys().Probe("host-1"));
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->kvs.empty());
  // No state directory was made: cluster mode does not use StateUrl.
  EXPECT_FALSE(std::filesystem::exists(bed_.site(0).state_dir));

  // etcd gone: the section fails, and so does the command.
  bed_.etcd().KillAll();
  auto down = RunBinary(Args("check"), run);
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.out.find("FAIL  etcd does not answer a read of /onguard-bridge/"),
            std::string::npos)
      << down.out;
  EXPECT_NE(down.out.find("SKIP  the prefix can be written"), std::string::npos) << down.out;
}

TEST(ClusterCommandsTls, TheTlsFilesAreUsed) {
  test_support::EtcdCluster etcd({.members = 1, .tls = true});
  ASSERT_TRUE(etcd.ok());
  const std::string endpoints = Joined(etcd.Endpoints());
  const std::vector<std::string> base = {"-cmd",    "cluster",  "-etcd-endpoints",
                                         endpoints, "-cluster", "tls"};
  auto with = base;
  with.insert(with.end(), {"-etcd-ca-file", etcd.ca_file(), "-etcd-cert-file", etcd.client_cert(),
                           "-etcd-key-file", etcd.client_key()});
  auto ok = RunBinary(with);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("Cluster tls: 0 hosts, 0 sites"), std::string::npos) << ok.out;
  // The same through the environment, as the units give them.
  test_support::RunOptions run;
  run.env = {{"ONGUARD_BRIDGE_ETCD_CA_FILE", etcd.ca_file()},
             {"ONGUARD_BRIDGE_ETCD_CERT_FILE", etcd.client_cert()},
             {"ONGUARD_BRIDGE_ETCD_KEY_FILE", etcd.client_key()}};
  auto env = RunBinary(base, run);
  EXPECT_EQ(env.status, 0) << env.err;
  // Another CA: the members' certificates are refused.
  auto wrong = base;
  wrong.insert(wrong.end(), {"-etcd-ca-file", etcd.other_ca_file(), "-etcd-cert-file",
                             etcd.client_cert(), "-etcd-key-file", etcd.client_key()});
  auto refused = RunBinary(wrong);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace cluster_test
