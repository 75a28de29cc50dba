/*
 * Checks the functions that spread sites over hosts by hashing, from the single score up to the
 * whole assignment. Scores order the hosts for one site, the assignment follows that order while
 * keeping loads even, and the preference list puts the assigned host in front of the rest. Hosts
 * compute all this separately, so the cases insist on results that do not depend on the order of
 * the input, and on few moves when a host goes.
 */
#include "cluster/rendezvous.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cluster {
namespace {

std::vector<std::string> Names(const std::string& stem, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}-{:03}", stem, i));
  return out;
}

// A host that was given no site has no entry in the result.
std::map<std::string, int> Loads(const std::map<std::string, std::string>& assigned) {
  std::map<std::string, int> loads;
  for (const auto& [site, host] : assigned) loads[host]++;
  return loads;
}

TEST(Rendezvous, ScoreIsTheStartOfSha256OfHostAndSite) {
  // printf 'host-1\nsite-a' | openssl dgst -sha256: every host and every
  // build must compute the same ranking.
  EXPECT_EQ(RendezvousScore("host-1", "site-a"), 0x19f63eec10632d63u);
  EXPECT_EQ(RendezvousScore("host-2", "site-a"), 0xfed0e4d7fffc65a3u);
}

TEST(Rendezvous, RankingOrdersByScoreWhateverTheListsOrder) {
  const std::vector<std::string> hosts = Names("host", 5);
  for (const std::string& site : Names("site", 20)) {
    const auto ranking = Ranking(site, hosts);
    ASSERT_EQ(ranking.size(), hosts.size());
    // Strictly greater, so the test also requires that no two hosts tie for these names.
    for (std::size_t i = 1; i < ranking.size(); ++i) {
      EXPECT_GT(RendezvousScore(ranking[i - 1], site), RendezvousScore(ranking[i], site));
    }
    std::vector<std::string> shuffled = hosts;
    std::reverse(shuffled.begin(), shuffled.end());
    shuffled.push_back(hosts[2]);  // a duplicate counts once
    EXPECT_EQ(Ranking(site, shuffled), ranking);
  }
}

TEST(Rendezvous, AssignGivesEveryHostAnEvenShare) {
  struct Case {
    int sites, hosts;
  };
  for (const Case c :
       {Case{30, 3}, Case{30, 4}, Case{100, 3}, Case{7, 3}, Case{2, 5}, Case{1, 1}}) {
    const auto sites = Names("site", c.sites);
    const auto hosts = Names("host", c.hosts);
    const auto assigned = Assign(sites, hosts);
    ASSERT_EQ(assigned.size(), sites.size()) << c.sites << " on " << c.hosts;
    // The share rounded up: 100 sites on 3 hosts give 102 / 3 = 34. The lower limit below is the
    // share rounded down less one, here 33 - 1 = 32.
    const int most = (c.sites + c.hosts - 1) / c.hosts;
    int total = 0;
    for (const auto& [host, n] : Loads(assigned)) {
      EXPECT_LE(n, most) << host << ": " << c.sites << " on " << c.hosts;
      EXPECT_GE(n, c.sites / c.hosts - 1) << host << ": " << c.sites << " on " << c.hosts;
      total += n;
    }
    EXPECT_EQ(total, c.sites);
  }
  EXPECT_TRUE(Assign(Names("site", 3), {}).empty());
}

TEST(Rendezvous, EveryHostComputesTheSameAssignment) {
  auto sites = Names("site", 40);
  auto hosts = Names("host", 4);
  const auto first = Assign(sites, hosts);
  // A fixed seed, so a failure comes back with the same shuffles on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 5; ++i) {
    std::shuffle(sites.begin(), sites.end(), rng);
    std::shuffle(hosts.begin(), hosts.end(), rng);
    EXPECT_EQ(Assign(sites, hosts), first);
  }
}

TEST(Rendezvous, ALostHostMovesItsOwnSitesAndFewOthers) {
  const auto sites = Names("site", 100);
  const auto hosts = Names("host", 4);
  for (const std::string& dead : hosts) {
    std::vector<std::string> survivors;
    for (const auto& h : hosts) {
      if (h != dead) survivors.push_back(h);
    }
    const auto before = Assign(sites, hosts);
    const auto after = Assign(sites, survivors);
    int others_moved = 0;
    for (const auto& s : sites) {
      if (before.at(s) == dead) {
        EXPECT_NE(after.at(s), dead);
      } else {
        // Adds 1 for a site that moved although its host survived. The load bound causes such
        // moves: the survivors' shares change from 25 to about 33 sites, and a site once turned
        // away by a full host may now fit there.
        others_moved += after.at(s) != before.at(s);
      }
    }
    EXPECT_LE(others_moved, 10) << dead;
    // Without a bound (a large factor) rendezvous hashing moves nothing else.
    const auto free_before = Assign(sites, hosts, 100);
    const auto free_after = Assign(sites, survivors, 100);
    for (const auto& s : sites) {
      if (free_before.at(s) != dead) {
        EXPECT_EQ(free_after.at(s), free_before.at(s)) << s;
      }
    }
  }
}

TEST(Rendezvous, PreferencePutsTheAssignedHostFirst) {
  const auto hosts = Names("host", 4);
  const auto ranking = Ranking("site-x", hosts);
  // Takes the third in the ranking as the assigned host. It moves to the front and the others keep
  // their order, so ranks 0, 1, 2, 3 become 2, 0, 1, 3.
  const auto preference = Preference("site-x", ranking[2], hosts);
  ASSERT_EQ(preference.size(), 4u);
  EXPECT_EQ(preference[0], ranking[2]);
  EXPECT_EQ(preference[1], ranking[0]);
  EXPECT_EQ(preference[2], ranking[1]);
  EXPECT_EQ(preference[3], ranking[3]);
  EXPECT_EQ(Preference("site-x", "", hosts), ranking);
}

}  // namespace
}  // namespace cluster
