// Ownership: this host's part in a cluster. It registers the host under a
// lease, keeps the lease alive, follows the hosts, owners and hand-over
// requests of the cluster through watches, and decides (planner.h) which
// sites this host runs: it claims them, starts their daemons through the
// SiteRunner, hands them over and gives them up.
//
// A claim is one transaction that succeeds only while the site has no
// owner; it puts the owner key under this host's lease, and the key's
// create revision is the token the site's state store compares with every
// write, so a host that lost the site can no longer write its state.
//
// Losing etcd. Calls that cannot reach etcd change nothing of what this
// host runs: the view of the cluster stays as etcd last showed it, so an
// owner keeps bridging its sites. Once etcd answers again and shows that
// this host's lease or a site's owner key is gone, the site is given up;
// a lost lease is replaced by a new registration and the host takes part
// again.
//
// Threads. One control thread makes every decision and every etcd call of
// ownership (in order, one at a time); a keeper thread sends the lease's
// keep-alives, so a slow claim never delays one. The watches' callbacks,
// the runner's reports and the directory scan only queue what they
// learned and wake the control thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cluster/cluster_options.h"
#include "cluster/etcd_client.h"
#include "cluster/keys.h"
#include "cluster/planner.h"
#include "metrics/registry.h"

namespace cluster {

// What ownership asks of the daemons of the process (directory mode).
// Both calls return at once; the runner reports a site's end through
// Ownership::SiteEnded.
class SiteRunner {
 public:
  struct Start {
    std::string site;
    std::int64_t token = 0;  // the owner key's create revision
    // The site ran before (etcd holds its state): taken over from a host
    // that died, left or handed it over. Its first connection attempt
    // starts at once.
    bool connect_at_once = false;
  };
  virtual ~SiteRunner() = default;
  virtual void StartSite(const Start& start) = 0;
  // Destroys the site's daemon (its last state saved).
  virtual void StopSite(const std::string& site) = 0;
};

// How a site's daemon ended, as the runner reports it.
enum class SiteEnd {
  kStopped,        // StopSite asked for it
  kDeprovisioned,  // its configuration was deleted: deprovisioned
  kFenced,         // its state write was refused: another host owns it
  kFailed,         // it ended by a fault here
};

class Ownership {
 public:
  struct Options {
    std::string cluster = kDefaultCluster;
    std::string node;
    OwnershipTimings timings;
    std::shared_ptr<base::Logger> log;  // null: base::MainLogger()
    // Where the cluster's metrics go; null: the process's registry.
    std::shared_ptr<metrics::Registry> metrics;
    // How long Stop waits for the daemons to go down.
    std::chrono::milliseconds stop_limit{15000};
    double load_factor = 0;  // 0: the default (rendezvous.h)
  };

  // `runner` must outlive the Ownership (or its Stop).
  Ownership(std::shared_ptr<EtcdClient> client, Options options, SiteRunner* runner);
  // Stop.
  ~Ownership();
  Ownership(const Ownership&) = delete;
  Ownership& operator=(const Ownership&) = delete;

  // Starts the two threads; the host registers and takes part.
  void Start() EXCLUDES(mu_);
  // The sites of this host's tree, as the last scan found them (replacing
  // the earlier list). Claims wait for the first call.
  void SetLocalSites(std::map<std::string, LocalSite> sites) EXCLUDES(mu_);
  // A site's daemon ended; `token` is the one it was started with.
  void SiteEnded(const std::string& site, SiteEnd how, std::int64_t token) EXCLUDES(mu_);
  // Gives every site up (the daemons destroyed, their owner keys deleted
  // so that other hosts take them over at once), revokes the lease and
  // ends the threads. Waits for all of it, at most stop_limit for the
  // daemons. A second call does nothing.
  void Stop() EXCLUDES(mu_);

  // What this host runs now (site -> token), and what it last saw: for
  // tests and the logs.
  std::map<std::string, std::int64_t> Running() const EXCLUDES(mu_);
  std::int64_t Lease() const EXCLUDES(mu_);
  const Keys& keys() const { return keys_; }

 private:
  struct Item;
  enum class WatchKind { kHosts, kOwners, kRequests };

  // ---- The control thread -------------------------------------------------------
  void ControlLoop(std::stop_token stop);
  void Apply(Item& item);
  void ApplyEvents(WatchKind kind, const std::vector<WatchEvent>& events);
  void OnEnded(const std::string& site, SiteEnd how, std::int64_t token);
  void OnLeaseLost(std::int64_t lease);
  bool Register();
  bool Resync();
  void Reconcile();
  void GiveUp(const std::string& site, GiveUpCause cause);
  void Claim(const std::string& site);
  void Request(const std::string& site);
  void Withdraw(const std::string& site);
  void UpdateHash(const std::string& site);
  // Deletes the owner key if it is still the one of `token`; false when
  // etcd could not be reached (tried again later).
  bool DeleteOwnerKey(const std::string& site, std::int64_t token);
  void RetryReleases();
  void StopSequence();
  void Reachable(bool yes);
  void Publish();  // the gauges
  std::optional<OwnerEntry> OwnerFrom(const KeyValue& kv) const;

  // ---- The keeper thread ----------------------------------------------------------
  void KeeperLoop(std::stop_token stop);

  void Post(Item item) EXCLUDES(mu_);

  // Set at construction.
  const std::shared_ptr<EtcdClient> client_;
  const Options options_;
  const Keys keys_;
  SiteRunner* const runner_;
  const std::shared_ptr<base::Logger> log_;
  const std::shared_ptr<metrics::Registry> registry_;
  metrics::ClusterMetrics& metrics_;

  // The control thread's own; nothing else touches them.
  View view_;
  std::int64_t lease_ = 0;
  SteadyTime registered_at_{};
  std::map<std::string, LocalSite> local_;
  bool local_known_ = false;
  std::map<std::string, RunningSite> running_;
  std::map<std::string, SteadyTime> ownerless_since_;
  std::map<std::string, SteadyTime> not_before_;
  std::set<std::int64_t> retired_;                 // tokens given up or refused
  std::map<std::string, std::int64_t> releasing_;  // owner keys still to delete
  std::set<std::string> warned_;                   // conf_differs said once
  std::vector<std::unique_ptr<EtcdWatch>> watches_;
  std::uint64_t watch_generation_ = 0;
  bool need_resync_ = true;
  bool stopping_ = false;
  std::optional<SteadyTime> wake_;
  SteadyTime next_etcd_try_{};
  SteadyTime next_register_log_{};

  mutable base::Mutex mu_;  // guards every field below
  base::CondVar changed_;   // an item queued, or the keeper's lease changed
  std::deque<Item> queue_ GUARDED_BY(mu_);
  std::int64_t kept_lease_ GUARDED_BY(mu_) = 0;  // the keeper keeps this one alive
  std::map<std::string, std::int64_t> running_copy_ GUARDED_BY(mu_);
  std::int64_t lease_copy_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  bool stop_asked_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;

  std::jthread keeper_;
  std::jthread control_;  // last: joined first
};

}  // namespace cluster
