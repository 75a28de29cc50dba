// The ownership rules, case by case, on views made by hand (ownership_test
// takes them through a real etcd).
#include "cluster/planner.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cluster/rendezvous.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This host is "me" (lease 100) among "a" (lease 1) and "z" (lease 26).
struct World {
  // Lease 100 is also the default of the `lease` field below, so an owner key a case writes with
  // lease 100 belongs to this host, and one with 1 or 26 to a live neighbour.
  World() {
    Host("a", 1);
    Host("me", 100);
    Host("z", 26);
  }

  // Without `seen` the host counts as present since an hour before t0. A case that needs a
  // newcomer passes the time itself, as the handover case does.
  void Host(const std::string& node, std::int64_t lease, SteadyTime seen = {}) {
    view.hosts[node] = HostEntry{lease, lease, lease, 0, seen == SteadyTime{} ? t0 - 1h : seen};
  }
  // `token` fills two fields of the entry. A running copy matches this key only when Run() was
  // given the same number.
  void Owner(const std::string& site, const std::string& node, std::int64_t lease,
             std::int64_t token, std::string hash = "hash-1") {
    view.owners[site] = OwnerEntry{node, lease, token, token, 0, std::move(hash)};
  }
  void Local(const std::string& site, std::string hash = "hash-1") {
    local[site] = LocalSite{"/conf/" + site, std::move(hash), ""};
  }
  void Broken(const std::string& site) {
    local[site] = LocalSite{"/conf/" + site, "", "stat /conf/x: No such file or directory"};
  }
  void Run(const std::string& site, std::int64_t token) { running[site] = RunningSite{token}; }
  // The host must already be in the view: `at` throws for an unknown name. The request carries the
  // lease that host has at this moment.
  void Request(const std::string& site, const std::string& node) {
    view.requests[site] = RequestEntry{node, view.hosts.at(node).lease, 1};
  }

  std::vector<std::string> Live() const {
    std::vector<std::string> out;
    for (const auto& [node, h] : view.hosts) out.push_back(node);
    return out;
  }
  // A site whose first choice among the live hosts is `host`, and (when
  // given) whose second is `second`.
  std::string SiteOf(const std::string& host, const std::string& second = "") const {
    // The loop has no upper limit and ends only when a name fits, so `host` and `second` must be
    // live and different. Names already handed out are skipped, which keeps the sites of one case
    // distinct.
    for (int i = 0;; ++i) {
      const std::string site = fmt::format("site-{}.json", i);
      const auto r = Ranking(site, Live());
      if (r[0] == host && (second.empty() || r[1] == second) &&
          std::find(used.begin(), used.end(), site) == used.end()) {
        return site;
      }
    }
  }
  // The ranking is taken over the hosts in the view at this call. A host added later may become
  // the first choice of a site picked earlier, so add hosts first.
  std::string NewSite(const std::string& host, const std::string& second = "") {
    used.push_back(SiteOf(host, second));
    return used.back();
  }

  // The input points at the fields of this object, so each call sees what the case changed since
  // the last one. Nothing of a returned plan is applied: a case that wants a claim or a stop to
  // have happened must write it into the maps itself.
  Plan Decide() const {
    PlannerInput in;
    in.node = "me";
    in.lease = lease;
    in.registered = registered;
    in.now = now;
    in.view = &view;
    in.local = &local;
    in.running = &running;
    in.ownerless_since = &ownerless_since;
    in.not_before = &not_before;
    in.fenced = &fenced;
    in.timings = timings;
    // Unbounded: each site goes to its first choice (the bound is
    // rendezvous_test's), so a case can pick its sites by their ranking.
    in.load_factor = 100;
    return cluster::Decide(in);
  }

  // Must stay above `now` and `registered`: members are initialised in order of declaration, and
  // both are computed from it.
  const SteadyTime t0 = Clock::now();
  SteadyTime now = t0;
  std::int64_t lease = 100;
  SteadyTime registered = t0 - 1h;
  OwnershipTimings timings = TimingsFor(std::chrono::seconds(2));
  View view;
  std::map<std::string, LocalSite> local;
  std::map<std::string, RunningSite> running;
  std::map<std::string, SteadyTime> ownerless_since;
  std::map<std::string, SteadyTime> not_before;
  std::set<std::int64_t> fenced;
  std::vector<std::string> used;
};

using Causes = std::vector<std::pair<std::string, GiveUpCause>>;

TEST(Planner, ClaimsAnOwnerlessSiteAssignedHereAtOnce) {
  World w;
  const std::string mine = w.NewSite("me"), theirs = w.NewSite("a");
  w.Local(mine);
  w.Local(theirs);
  // Ownerless since this very moment, so no delay has passed: the first choice needs none.
  w.ownerless_since[mine] = w.ownerless_since[theirs] = w.now;
  const Plan p = w.Decide();
  EXPECT_EQ(p.claim, std::vector<std::string>{mine});
  EXPECT_EQ(p.assigned.at(mine), "me");
  EXPECT_EQ(p.assigned.at(theirs), "a");
  // The other site is a's to claim; this host is its second or third
  // choice and waits that many fallback delays.
  ASSERT_TRUE(p.wake);
  EXPECT_GE(*p.wake, w.now + w.timings.claim_fallback);
}

TEST(Planner, TheNextHostOfAPreferenceClaimsAfterItsDelay) {
  struct Case {
    std::string second;  // this host's place: second or third choice
    int delays;
  };
  // With three hosts, naming the second choice fixes the third. "me" second gives a, me, z and one
  // delay; "z" second gives a, z, me and two delays.
  for (const Case& c : {Case{"me", 1}, Case{"z", 2}}) {
    World w;
    const std::string site = w.NewSite("a", c.second);
    w.Local(site);  // a has not claimed it (it lacks the file, say)
    w.ownerless_since[site] = w.now;
    // One millisecond short of the deadline. The step of 1ms further down lands exactly on it, so
    // the claim must come at the deadline itself and not after it.
    w.now += w.timings.claim_fallback * c.delays - 1ms;
    Plan p = w.Decide();
    EXPECT_TRUE(p.claim.empty()) << c.delays;
    ASSERT_TRUE(p.wake);
    EXPECT_EQ(*p.wake, w.t0 + w.timings.claim_fallback * c.delays);
    w.now += 1ms;
    p = w.Decide();
    EXPECT_EQ(p.claim, std::vector<std::string>{site}) << c.delays;
  }
}

TEST(Planner, ClaimsNothingItCannotRunOrBeforeItHasSettled) {
  World w;
  const std::string broken = w.NewSite("me"), fine = w.NewSite("me");
  w.Broken(broken);
  w.Local(fine);
  // Leaves 10ms of the settling time, so even the healthy site assigned here has to wait, and the
  // plan must name the end of that time as its wake-up.
  w.registered = w.now - w.timings.startup_settle + 10ms;
  Plan p = w.Decide();
  EXPECT_TRUE(p.claim.empty());
  ASSERT_TRUE(p.wake);
  EXPECT_EQ(*p.wake, w.registered + w.timings.startup_settle);
  w.now = *p.wake;
  p = w.Decide();
  EXPECT_EQ(p.claim, std::vector<std::string>{fine});
  // Unregistered (the lease lost): no claim at all.
  w.lease = 0;
  EXPECT_TRUE(w.Decide().claim.empty());
}

TEST(Planner, GivesUpARunningSiteWhoseOwnerKeyIsGoneOrAnothers) {
  struct Case {
    std::string name;
    bool key;                   // the owner key is there
    std::int64_t lease, token;  // its lease and create revision
    std::optional<GiveUpCause> cause;
  };
  // The running copy holds token 7 throughout. The last row shows that the lease alone is not
  // enough: the key is of lease 100, but token 12 means it was created anew since this copy
  // started.
  const Case cases[] = {
      {"its own key", true, 100, 7, std::nullopt},
      {"no key", false, 0, 0, GiveUpCause::kOwnerLost},
      {"another's lease", true, 26, 9, GiveUpCause::kOwnerLost},
      {"a newer key of this lease", true, 100, 12, GiveUpCause::kOwnerLost},
  };
  for (const Case& c : cases) {
    World w;
    const std::string site = w.NewSite("me");
    w.Local(site);
    w.Run(site, 7);
    if (c.key) w.Owner(site, c.lease == 100 ? "me" : "z", c.lease, c.token);
    const Plan p = w.Decide();
    if (c.cause) {
      EXPECT_EQ(p.give_up, (Causes{{site, *c.cause}})) << c.name;
    } else {
      EXPECT_TRUE(p.give_up.empty()) << c.name;
    }
    // The site is assigned here and in the "no key" row has no owner, yet it must not be claimed
    // in the plan that gives up the old copy.
    EXPECT_TRUE(p.claim.empty()) << c.name;
  }
}

TEST(Planner, ARunningSiteThatCannotRunHereIsGivenUpADeletedOneLeftToItsDaemon) {
  World w;
  const std::string broken = w.NewSite("me"), deleted = w.NewSite("me");
  w.Broken(broken);
  for (const auto& s : {broken, deleted}) {
    w.Run(s, 7);
    w.Owner(s, "me", 100, 7);
  }
  // Both sites run under a valid key. The broken one has a local entry with an error, the deleted
  // one no local entry at all, and only the first may appear here.
  EXPECT_EQ(w.Decide().give_up, (Causes{{broken, GiveUpCause::kNotRunnable}}));
}

TEST(Planner, HandsASiteOverToTheHostThatAsksOnceItIsHeldDown) {
  World w;
  const SteadyTime joined = w.now - w.timings.hold_down + 1s;
  // Added before NewSite() is called, so that the rankings below include it.
  w.Host("new", 50, joined);
  const std::string site = w.NewSite("new"), other = w.NewSite("a");
  for (const auto& s : {site, other}) {
    w.Local(s);
    w.Run(s, 7);
    w.Owner(s, "me", 100, 7);
  }
  w.Request(site, "new");
  w.Request(other, "new");  // not new's site: refused
  Plan p = w.Decide();
  EXPECT_TRUE(p.give_up.empty());
  ASSERT_TRUE(p.wake);
  // The newcomer was first seen one second short of the hold-down, so the wake-up falls one second
  // after t0.
  EXPECT_EQ(*p.wake, joined + w.timings.hold_down);
  w.now = *p.wake;
  p = w.Decide();
  EXPECT_EQ(p.give_up, (Causes{{site, GiveUpCause::kHandover}}));
}

TEST(Planner, HandsOverAFewAtATime) {
  World w;
  w.Host("new", 50);
  std::vector<std::string> sites;
  // Five sites are all ready for handover at once, so that the limit and not the number of
  // requests decides how many go.
  for (int i = 0; i < 5; ++i) sites.push_back(w.NewSite("new"));
  for (const auto& s : sites) {
    w.Local(s);
    w.Run(s, 7);
    w.Owner(s, "me", 100, 7);
    w.Request(s, "new");
  }
  Plan p = w.Decide();
  ASSERT_EQ(p.give_up.size(), static_cast<std::size_t>(w.timings.handover_limit));
  // Those under way count against the limit.
  w.running[p.give_up[0].first].stopping = true;
  w.running[p.give_up[0].first].cause = GiveUpCause::kHandover;
  p = w.Decide();
  EXPECT_EQ(p.give_up.size(), static_cast<std::size_t>(w.timings.handover_limit - 1));
}

TEST(Planner, AsksForItsOwnSitesOnlyOnceHeldDownAndWithdrawsWhatItNoLongerWants) {
  World w;
  w.registered = w.now - w.timings.hold_down + 1s;
  const std::string site = w.NewSite("me");
  w.Local(site);
  // The owner is a live host, so the site can be had only by asking, never by claiming.
  w.Owner(site, "a", 1, 5);
  Plan p = w.Decide();
  EXPECT_TRUE(p.request.empty());
  EXPECT_TRUE(p.claim.empty());
  w.now = w.registered + w.timings.hold_down;
  p = w.Decide();
  EXPECT_EQ(p.request, std::vector<std::string>{site});
  // Asked for: nothing more until the owner lets it go.
  w.Request(site, "me");
  p = w.Decide();
  EXPECT_TRUE(p.request.empty());
  EXPECT_TRUE(p.withdraw.empty());
  // The copy here breaks: the request goes.
  w.Broken(site);
  EXPECT_EQ(w.Decide().withdraw, std::vector<std::string>{site});
  // Another host's request stands; this host does not ask beside it.
  w.Local(site);
  // Replaces this host's own request, as the view holds one request per site.
  w.Request(site, "z");
  p = w.Decide();
  EXPECT_TRUE(p.request.empty());
  EXPECT_TRUE(p.withdraw.empty());
}

TEST(Planner, StartsAgainAnOwnerKeyOfItsLeaseThatRunsNowhereUnlessFenced) {
  World w;
  const std::string site = w.NewSite("a");  // ownership, not the assignment, counts
  w.Local(site);
  w.Owner(site, "me", 100, 33);
  // The pair carries the token of the existing key: the site is started under that key and no new
  // one is claimed.
  EXPECT_EQ(w.Decide().adopt, (std::vector<std::pair<std::string, std::int64_t>>{{site, 33}}));
  w.not_before[site] = w.now + 2s;
  Plan p = w.Decide();
  EXPECT_TRUE(p.adopt.empty());
  ASSERT_TRUE(p.wake);
  EXPECT_EQ(*p.wake, w.now + 2s);
  w.not_before.clear();
  // Fencing goes by token, not by site. A fenced key is neither started again nor released, and
  // the site is not claimed beside it.
  w.fenced.insert(33);
  p = w.Decide();
  EXPECT_TRUE(p.adopt.empty());
  EXPECT_TRUE(p.release.empty());
  EXPECT_TRUE(p.claim.empty());
  w.fenced.clear();
  // With the fence gone but the copy unusable, the key is let go instead of being adopted.
  w.Broken(site);
  EXPECT_EQ(w.Decide().release, (std::vector<std::pair<std::string, std::int64_t>>{{site, 33}}));
}

TEST(Planner, ComparesConfigurationHashes) {
  World w;
  // Three outcomes: a site run here with a changed file gets its key's hash updated and keeps
  // running, one owned by another host with a different hash is reported, and one with equal
  // hashes appears in neither list.
  const std::string running = w.NewSite("me"), elsewhere = w.NewSite("a"), same = w.NewSite("a");
  w.Local(running, "new-hash");
  w.Run(running, 7);
  w.Owner(running, "me", 100, 7, "old-hash");
  w.Local(elsewhere, "mine");
  w.Owner(elsewhere, "a", 1, 8, "theirs");
  w.Local(same, "h");
  w.Owner(same, "a", 1, 9, "h");
  const Plan p = w.Decide();
  EXPECT_EQ(p.update_hash, std::vector<std::string>{running});
  EXPECT_EQ(p.conf_differs, std::vector<std::string>{elsewhere});
  EXPECT_TRUE(p.give_up.empty());
}

}  // namespace
}  // namespace cluster
