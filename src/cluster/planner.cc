/*
 * Turns one snapshot of the cluster into a list of actions, with no I/O and nothing kept between
 * calls. It first assigns the known sites to the live hosts, then takes the sites in name order
 * down one of four paths: running here, owner key under this lease but not running, ownerless, or
 * owned by another host. A rule that must wait leaves its due time in plan.wake, where the
 * earliest wins. view, local and running are dereferenced unchecked and must be set;
 * ownerless_since, not_before and fenced may be null.
 */
#include "cluster/planner.h"

#include <algorithm>

#include "cluster/rendezvous.h"

namespace cluster {

namespace {

// The pointer leads into the map itself, so it is good only while that entry stays in place; null
// means the key is absent.
template <typename Map>
const typename Map::mapped_type* Find(const Map& m, const typename Map::key_type& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

Plan Decide(const PlannerInput& in) {
  Plan plan;
  const View& view = *in.view;
  const auto& local = *in.local;
  const auto& running = *in.running;
  const OwnershipTimings& t = in.timings;
  auto wake_at = [&](SteadyTime when) {
    if (!plan.wake || when < *plan.wake) plan.wake = when;
  };

  // The live hosts: the host records, and this host while it is
  // registered (its own record may not have come back by the watch yet).
  std::vector<std::string> live;
  for (const auto& [node, h] : view.hosts) live.push_back(node);
  if (in.lease != 0 && !view.hosts.contains(in.node)) live.push_back(in.node);

  // Every site this host knows of.
  std::set<std::string> sites;
  for (const auto& [s, l] : local) sites.insert(s);
  for (const auto& [s, o] : view.owners) sites.insert(s);
  for (const auto& [s, r] : running) sites.insert(s);
  // With no live host the assignment comes back empty, `assigned` is then null for every site
  // below, and neither a request nor a hand-over can arise.
  plan.assigned = Assign({sites.begin(), sites.end()}, live,
                         in.load_factor > 0 ? in.load_factor : kDefaultLoadFactor);

  const bool registered = in.lease != 0;
  // Without a lease both `settled` and `held_down` stay false, which shuts off claims and requests
  // further down.
  const bool settled = registered && in.now - in.registered >= t.startup_settle;
  if (registered && !settled) wake_at(in.registered + t.startup_settle);
  const bool held_down = registered && in.now - in.registered >= t.hold_down;
  if (registered && !held_down) wake_at(in.registered + t.hold_down);

  // Hand-overs begun by earlier plans and still stopping count against the limit too: with a limit
  // of 2 and one site still stopping, this plan can give up one more.
  int handing_over = 0;
  for (const auto& [s, r] : running) {
    handing_over += r.stopping && r.cause == GiveUpCause::kHandover;
  }

  for (const std::string& site : sites) {
    const OwnerEntry* owner = Find(view.owners, site);
    const LocalSite* here = Find(local, site);
    const RunningSite* run = Find(running, site);
    const RequestEntry* request = Find(view.requests, site);
    const std::string* assigned = Find(plan.assigned, site);
    const bool mine_in_view = owner != nullptr && registered && owner->lease == in.lease;
    const bool assigned_here = assigned != nullptr && *assigned == in.node;
    const bool my_request = request != nullptr && registered && request->lease == in.lease;
    const SteadyTime* not_before = in.not_before ? Find(*in.not_before, site) : nullptr;
    const bool backing_off = not_before != nullptr && in.now < *not_before;
    if (backing_off) wake_at(*not_before);

    if (run != nullptr) {
      // Placed before the stopping check so that a leftover request goes away even while the
      // daemon is ending.
      if (my_request) plan.withdraw.push_back(site);
      if (run->stopping) continue;
      // The lease alone is not enough: a key deleted and created again under the same lease has a
      // new create_revision, and the daemon still holds the old token.
      if (owner == nullptr || owner->lease != in.lease || owner->create_revision != run->token) {
        plan.give_up.emplace_back(site, GiveUpCause::kOwnerLost);
        continue;
      }
      if (here != nullptr && !here->runnable()) {
        plan.give_up.emplace_back(site, GiveUpCause::kNotRunnable);
        continue;
      }
      if (here != nullptr && owner->conf_hash != here->conf_hash) plan.update_hash.push_back(site);
      if (request != nullptr && request->node != in.node && assigned != nullptr &&
          *assigned == request->node) {
        const HostEntry* asker = Find(view.hosts, request->node);
        if (asker != nullptr) {
          if (in.now - asker->seen < t.hold_down) {
            wake_at(asker->seen + t.hold_down);
          } else if (handing_over < t.handover_limit) {
            // Counted at once, so the limit also holds among the sites of this same pass.
            ++handing_over;
            plan.give_up.emplace_back(site, GiveUpCause::kHandover);
          }
        }
      }
      continue;
    }

    // Not running here.
    const bool can_run = here != nullptr && here->runnable();
    if (mine_in_view) {
      // An owner key of this lease that nothing here runs.
      const bool refused = in.fenced != nullptr && in.fenced->contains(owner->create_revision);
      if (refused) continue;  // the view is behind: etcd has a newer owner
      if (!can_run) {
        // Both lists carry the create_revision, which ties the action to this very key and not to
        // a later one of the same site.
        plan.release.emplace_back(site, owner->create_revision);
      } else if (!backing_off) {
        plan.adopt.emplace_back(site, owner->create_revision);
      }
      if (my_request) plan.withdraw.push_back(site);
      continue;
    }

    if (owner == nullptr) {
      // A request for a site that has since become ownerless is kept only while this host could
      // run it and is its assigned host.
      if (my_request && (!can_run || !assigned_here)) plan.withdraw.push_back(site);
      if (!can_run || !settled || backing_off) continue;
      const std::vector<std::string> preference =
          Preference(site, assigned != nullptr ? *assigned : std::string(), live);
      const auto at = std::find(preference.begin(), preference.end(), in.node);
      if (at == preference.end()) continue;
      const auto k = at - preference.begin();
      // A site with no recorded start counts as ownerless from now: index 0 still claims at once,
      // the others begin their full wait.
      SteadyTime since = in.now;
      if (in.ownerless_since != nullptr) {
        if (const SteadyTime* s = Find(*in.ownerless_since, site)) since = *s;
      }
      // If claim_fallback were 10 s, the host at index 0 would claim at `since`, and the one at
      // index 2 would claim 20 s later.
      const SteadyTime when = since + t.claim_fallback * k;
      if (in.now >= when) {
        plan.claim.push_back(site);
      } else {
        wake_at(when);
      }
      continue;
    }

    // Another host owns it.
    if (can_run && !owner->conf_hash.empty() && owner->conf_hash != here->conf_hash) {
      plan.conf_differs.push_back(site);
    }
    const bool wanted = can_run && assigned_here;
    if (my_request) {
      if (!wanted) plan.withdraw.push_back(site);
    } else if (wanted && held_down && request == nullptr) {
      plan.request.push_back(site);
    }
  }
  return plan;
}

}  // namespace cluster
