// The decisions of site ownership, as a pure function of what this host
// knows: the cluster as its last reads and watches showed it (hosts,
// owners, hand-over requests), the sites of its own tree, the sites it
// runs, and the time. Ownership (ownership.h) keeps that knowledge, asks
// Decide after every change and carries the plan out against etcd; the
// rules live here alone, so tests can take them through every case
// without an etcd.
//
// The rules:
// - Sites are assigned to the live hosts by rendezvous hashing with
//   bounded loads (rendezvous.h), over the sites this host knows of (its
//   own tree and every owner record).
// - An ownerless site this host can run is claimed by the k-th host of the
//   site's preference after k fallback delays (the assigned host at once),
//   counted from when this host first saw it ownerless. No claims before
//   the host's registration has settled.
// - A site assigned to this host but owned by another is asked for (a
//   hand-over request under this host's lease) once this host has been
//   registered for the hold-down; the owner gives it up when the asker is
//   live, has been seen for the hold-down, and is the site's assigned host
//   in the owner's view too, a few sites at a time. Asking instead of
//   giving away means a host never gives a site to one that cannot run it.
// - A running site whose owner key is gone or is another's (the view says
//   so) is given up: this host lost it. The view only changes when etcd
//   answers, so a host that cannot reach etcd keeps its sites.
// - A running site whose configuration here can no longer be read is given
//   up (another host may run it). A configuration deleted is left to the
//   site's daemon, which deprovisions it.
// - An owner key of this host's lease that no daemon here runs (a claim
//   whose answer was lost, a daemon that ended by a fault) is started again
//   with its token, unless that token was refused as fenced.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/cluster_options.h"
#include "metrics/registry.h"

namespace cluster {

using SteadyTime = std::chrono::steady_clock::time_point;

// Why a host gave a site up; the metric's cause label
// (metrics::HandoverCauseLabel).
using GiveUpCause = metrics::HandoverCause;

// A site of this host's tree.
struct LocalSite {
  std::string conf_path;
  // Of the configuration and its mapping files; empty when one of them
  // cannot be read or the configuration does not load (`problem` says why):
  // the site cannot run here.
  std::string conf_hash;
  std::string problem;
  bool runnable() const { return !conf_hash.empty(); }
};

struct HostEntry {
  std::int64_t lease = 0;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t since = 0;  // the record's unix seconds
  SteadyTime seen{};       // when this host first saw this registration
};

struct OwnerEntry {
  std::string node;
  std::int64_t lease = 0;
  std::int64_t create_revision = 0;  // the fencing token
  std::int64_t mod_revision = 0;
  std::int64_t since = 0;
  std::string conf_hash;
};

struct RequestEntry {
  std::string node;
  std::int64_t lease = 0;
  std::int64_t mod_revision = 0;
};

// The cluster as this host last saw it.
struct View {
  std::map<std::string, HostEntry> hosts;        // by node
  std::map<std::string, OwnerEntry> owners;      // by site
  std::map<std::string, RequestEntry> requests;  // by site
};

// A site whose daemon runs here.
struct RunningSite {
  std::int64_t token = 0;
  bool stopping = false;
  GiveUpCause cause = GiveUpCause::kStop;  // while stopping
};

struct PlannerInput {
  std::string node;
  std::int64_t lease = 0;  // 0: not registered
  SteadyTime registered{};
  SteadyTime now{};
  const View* view = nullptr;
  const std::map<std::string, LocalSite>* local = nullptr;
  const std::map<std::string, RunningSite>* running = nullptr;
  // When this host first saw each ownerless site without an owner.
  const std::map<std::string, SteadyTime>* ownerless_since = nullptr;
  // Sites not to start before the given time (a fault here, a give-up).
  const std::map<std::string, SteadyTime>* not_before = nullptr;
  // Tokens refused as fenced: never started again.
  const std::set<std::int64_t>* fenced = nullptr;
  OwnershipTimings timings;
  double load_factor = 0;  // 0: kDefaultLoadFactor
};

struct Plan {
  std::vector<std::string> claim;
  // Owner keys of this host's lease that run nowhere here: start with the
  // token.
  std::vector<std::pair<std::string, std::int64_t>> adopt;
  // Owner keys of this host's lease that it cannot run: delete (guarded).
  std::vector<std::pair<std::string, std::int64_t>> release;
  std::vector<std::pair<std::string, GiveUpCause>> give_up;
  std::vector<std::string> request;   // hand-over requests to make
  std::vector<std::string> withdraw;  // this host's requests to delete
  // Running sites whose owner record carries another hash than the copy
  // here now (the configuration changed): write the record again.
  std::vector<std::string> update_hash;
  // Sites whose owner (another host) runs a configuration other than this
  // host's copy.
  std::vector<std::string> conf_differs;
  // The earliest time a rule that waits may act; nothing: no rule waits.
  std::optional<SteadyTime> wake;
  // The assignment the plan was made with (for the status and the logs).
  std::map<std::string, std::string> assigned;
};

Plan Decide(const PlannerInput& in);

}  // namespace cluster
