/*
 * Turns queued reports about etcd, the local tree and the daemons into claims, starts and stops of
 * sites. Watch callbacks, the keeper and the public methods put an Item into queue_; the control
 * thread takes the whole queue, applies it to its own maps and then compares those maps with what
 * the planner wants. Each round keeps a fixed order: a lease first, then a full read of the
 * cluster with new watches, then deletions still owed, then planning. Planning also waits for the
 * first SetLocalSites. The control thread's maps need no lock because no other thread touches
 * them; what others may read is copied out under mu_ at the end of a round.
 */
#include "cluster/ownership.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/version.h"

namespace cluster {
namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds, used for the records written to etcd, which other hosts read. Deadlines and
// pauses here use the steady clock instead, whose values mean nothing on another machine.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only kUnavailable counts as not reaching etcd. Any other error is taken as an answer from it, so
// callers pass the negated result to Reachable and the gauge stays at 1.
bool Unreachable(const base::Error& e) { return e.Is(base::ErrorKind::kUnavailable); }

std::string CauseText(GiveUpCause cause) {
  switch (cause) {
    case GiveUpCause::kHandover: return "handed over to the host it is now assigned to";
    case GiveUpCause::kLeaseLost: return "this host's lease is gone";
    case GiveUpCause::kOwnerLost: return "its owner key is gone or another host's";
    case GiveUpCause::kFenced: return "its state write was refused";
    case GiveUpCause::kDeprovisioned: return "its configuration was deleted";
    case GiveUpCause::kNotRunnable: return "its configuration here cannot be read";
    case GiveUpCause::kStop: return "the process stops";
    case GiveUpCause::kFailed: return "its daemon failed";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new cause gets no text.
  return "?";
}

}  // namespace

// One message to the control thread; kind tells which other fields are set. kEvents uses
// generation, watch and events; kWatchError uses generation and error; kLocal uses local; kEnded
// uses site, how and number as the token; kLeaseLost uses number as the lease.
struct Ownership::Item {
  enum class Kind { kEvents, kWatchError, kLocal, kEnded, kLeaseLost };
  Kind kind = Kind::kEvents;
  std::uint64_t generation = 0;
  WatchKind watch = WatchKind::kHosts;
  std::vector<WatchEvent> events;
  base::Error error;
  std::map<std::string, LocalSite> local;
  std::string site;
  SiteEnd how = SiteEnd::kStopped;
  std::int64_t number = 0;  // a token or a lease
};

// Members are initialized in the order the class declares them, and this list depends on it: keys_
// reads options_, and metrics_ is a reference into the registry that registry_ keeps alive.
Ownership::Ownership(std::shared_ptr<EtcdClient> client, Options options, SiteRunner* runner)
    : client_(std::move(client)),
      options_(std::move(options)),
      keys_(options_.cluster),
      runner_(runner),
      log_(options_.log ? options_.log : base::MainLogger()),
      registry_(options_.metrics ? options_.metrics : metrics::Registry::Process()),
      metrics_(registry_->Cluster()) {
  metrics_.enabled.store(true, std::memory_order_relaxed);
  registry_->SetClusterHost(options_.node);
}

// The threads use the members, so they must have ended before any member is destroyed.
Ownership::~Ownership() { Stop(); }

// The threads are created under mu_ and only if no stop was asked. Stop sets its flag under the
// same lock, so it either finds both threads to join or makes a later Start do nothing.
void Ownership::Start() {
  base::MutexLock lock(&mu_);
  if (started_ || stop_asked_) return;
  started_ = true;
  keeper_ = std::jthread([this](std::stop_token stop) { KeeperLoop(stop); });
  control_ = std::jthread([this](std::stop_token stop) { ControlLoop(stop); });
}

// Both threads wait on changed_, so all waiters are signalled: waking just one could wake the
// keeper and leave the item lying in the queue.
void Ownership::Post(Item item) {
  base::MutexLock lock(&mu_);
  queue_.push_back(std::move(item));
  changed_.SignalAll();
}

void Ownership::SetLocalSites(std::map<std::string, LocalSite> sites) {
  Item item;
  item.kind = Item::Kind::kLocal;
  item.local = std::move(sites);
  Post(std::move(item));
}

// The token travels with the report so that OnEnded can tell a late report of an earlier run from
// one about the current run of the same site.
void Ownership::SiteEnded(const std::string& site, SiteEnd how, std::int64_t token) {
  Item item;
  item.kind = Item::Kind::kEnded;
  item.site = site;
  item.how = how;
  item.number = token;
  Post(std::move(item));
}

void Ownership::Stop() {
  {
    base::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    stop_asked_ = true;
    changed_.SignalAll();
  }
  // The control thread is joined before the keeper is told to stop. StopSequence may wait up to
  // stop_limit for the daemons, and the lease with its owner keys has to stay alive during that
  // time.
  if (control_.joinable()) control_.join();
  keeper_.request_stop();
  {
    base::MutexLock lock(&mu_);
    changed_.SignalAll();
  }
  if (keeper_.joinable()) keeper_.join();
  metrics_.registered.store(false, std::memory_order_relaxed);
}

// A copy made at the end of a control round, so it can lag behind by a round. It includes sites
// that were told to stop but have not yet reported their end.
std::map<std::string, std::int64_t> Ownership::Running() const {
  base::MutexLock lock(&mu_);
  return running_copy_;
}

// Zero while the host holds no registration.
std::int64_t Ownership::Lease() const {
  base::MutexLock lock(&mu_);
  return lease_copy_;
}

// ---- The keeper ------------------------------------------------------------------------

void Ownership::KeeperLoop(std::stop_token stop) {
  const OwnershipTimings& t = options_.timings;
  std::chrono::milliseconds pause = t.keepalive_period;
  while (!stop.stop_requested()) {
    std::int64_t lease = 0;
    {
      // With no lease to keep, the keeper sleeps here until Register sets kept_lease_ and signals,
      // or a stop is requested.
      base::MutexLock lock(&mu_);
      while (kept_lease_ == 0 && !stop.stop_requested()) changed_.Wait(&mu_, stop);
      lease = kept_lease_;
    }
    if (stop.stop_requested()) return;
    // Called without mu_, so a slow answer from etcd blocks neither Post nor the control thread.
    auto ttl = client_->KeepAliveOnce(lease);
    // The lease counts as lost only when etcd says so: a time to live of zero or less, or
    // kNotFound. A timeout or a refused connection proves nothing about the lease and leads to a
    // retry.
    const bool gone = ttl ? *ttl <= 0 : ttl.error().Is(base::ErrorKind::kNotFound);
    if (gone) {
      {
        base::MutexLock lock(&mu_);
        // The control thread may have registered a new lease during the call; clearing that one
        // would leave it without keep-alives.
        if (kept_lease_ == lease) kept_lease_ = 0;
      }
      Item item;
      item.kind = Item::Kind::kLeaseLost;
      item.number = lease;
      Post(std::move(item));
      continue;
    }
    if (ttl) {
      metrics_.etcd_reachable.store(1, std::memory_order_relaxed);
      pause = t.keepalive_period;
    } else {
      metrics_.keepalive_failures.Add();
      metrics_.etcd_reachable.store(0, std::memory_order_relaxed);
      // A failed keep-alive is followed by its own pause, keepalive_retry, rather than the regular
      // period.
      pause = t.keepalive_retry;
    }
    base::MutexLock lock(&mu_);
    // The end of the pause is fixed once, because each Post also wakes this wait. With a pause of
    // 2000 ms and an item queued after 500 ms, the loop goes on waiting for the remaining 1500 ms
    // instead of sending early or starting over.
    const auto until = Clock::now() + pause;
    // A changed kept_lease_ ends the pause at once, so a new lease gets its first keep-alive
    // without delay.
    while (!stop.stop_requested() && kept_lease_ == lease) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      changed_.WaitFor(&mu_, stop, left);
    }
  }
}

// ---- The control thread --------------------------------------------------------------------

void Ownership::ControlLoop(std::stop_token stop) {
  for (;;) {
    std::deque<Item> items;
    bool stop_now = false;
    {
      // When etcd must be asked again (a registration, a read of the
      // cluster, a key to delete), the loop wakes for it; otherwise only a
      // rule's time (wake_) or an item wakes it.
      std::optional<SteadyTime> deadline = wake_;
      if (lease_ == 0 || need_resync_ || !releasing_.empty()) {
        // The earlier of the two times wins: with a rule due in 5 s and etcd to be asked in 1 s,
        // the loop wakes after 1 s.
        if (!deadline || next_etcd_try_ < *deadline) deadline = next_etcd_try_;
      }
      base::MutexLock lock(&mu_);
      while (queue_.empty() && !stop_asked_) {
        if (!deadline) {
          changed_.Wait(&mu_, stop);
        } else {
          const auto left = *deadline - Clock::now();
          // A deadline that has already passed ends the wait at once, and the round runs with an
          // empty queue.
          if (left <= Clock::duration::zero()) break;
          changed_.WaitFor(&mu_, stop, left);
        }
        if (stop.stop_requested()) break;
      }
      // The queue is taken whole and applied after mu_ is released. The handlers call etcd and the
      // runner, and OnLeaseLost locks mu_ itself.
      items.swap(queue_);
      stop_now = stop_asked_ || stop.stop_requested();
    }
    for (Item& item : items) Apply(item);
    // Tested after the items are applied, so an end reported just before the stop is already out
    // of running_ when StopSequence begins.
    if (stop_now) {
      StopSequence();
      return;
    }
    const auto now = Clock::now();
    if (now >= next_etcd_try_) {
      bool ok = true;
      // Register can return true and still leave lease_ at 0, when the node name is taken. That is
      // why the next step tests lease_ as well as ok.
      if (lease_ == 0) ok = Register();
      if (ok && lease_ != 0 && need_resync_) ok = Resync();
      if (ok) RetryReleases();
      if (!ok) next_etcd_try_ = Clock::now() + options_.timings.etcd_retry;
    }
    // Without a lease, a current view and the list of local sites, a plan would rest on wrong
    // input. Until all three are there, the sites already running are left as they are.
    if (lease_ != 0 && !need_resync_ && local_known_) Reconcile();
    Publish();
  }
}

void Ownership::Apply(Item& item) {
  switch (item.kind) {
    case Item::Kind::kEvents:
      // Events of an earlier watch can still be queued when the cluster has been read again. The
      // revision checks in ApplyEvents would not stop them all: an old put of a key deleted since
      // finds no entry to compare with and would bring the key back.
      if (item.generation == watch_generation_) ApplyEvents(item.watch, item.events);
      break;
    case Item::Kind::kWatchError:
      if (item.generation == watch_generation_ && !need_resync_) {
        log_->Info("Cluster {}: the watch of etcd ended ({}): reading the cluster again",
                   options_.cluster, item.error.message());
        need_resync_ = true;
      }
      break;
    case Item::Kind::kLocal:
      local_ = std::move(item.local);
      local_known_ = true;
      break;
    case Item::Kind::kEnded: OnEnded(item.site, item.how, item.number); break;
    case Item::Kind::kLeaseLost: OnLeaseLost(item.number); break;
  }
}

// A value that cannot be decoded still yields an entry, with its lease and revisions but without
// the record's fields: the key exists, so the site has an owner and a claim would fail. The result
// is never empty, which the callers rely on when they dereference it.
std::optional<OwnerEntry> Ownership::OwnerFrom(const KeyValue& kv) const {
  auto record = DecodeOwner(kv.value);
  OwnerEntry e;
  e.lease = kv.lease;
  e.create_revision = kv.create_revision;
  e.mod_revision = kv.mod_revision;
  if (record) {
    e.node = record->node;
    e.since = record->since;
    e.conf_hash = record->conf_hash;
  }
  return e;
}

void Ownership::ApplyEvents(WatchKind kind, const std::vector<WatchEvent>& events) {
  const auto now = Clock::now();
  for (const WatchEvent& ev : events) {
    const bool put = ev.type == WatchEvent::Type::kPut;
    const KeyValue& kv = ev.kv;
    switch (kind) {
      case WatchKind::kHosts: {
        auto node = Keys::Below(kv.key, keys_.HostsPrefix());
        if (!node) break;
        auto it = view_.hosts.find(*node);
        // The view may already be ahead of the watch, because this host enters the results of its
        // own transactions directly. An event no newer than the entry is dropped: after a claim at
        // revision 120, the watch's put with revision 120 changes nothing, while a delete at 130
        // is applied.
        if (it != view_.hosts.end() && kv.mod_revision <= it->second.mod_revision) break;
        if (!put) {
          view_.hosts.erase(*node);
          break;
        }
        HostEntry& h = view_.hosts[*node];
        // seen is this host's own steady time for when it first saw a registration. Later puts to
        // the same key keep the create revision, so they do not reset it.
        if (h.create_revision != kv.create_revision) h.seen = now;  // a new registration
        h.lease = kv.lease;
        h.create_revision = kv.create_revision;
        h.mod_revision = kv.mod_revision;
        if (auto r = DecodeHost(kv.value)) h.since = r->since;
        break;
      }
      case WatchKind::kOwners: {
        auto site = Keys::Below(kv.key, keys_.OwnersPrefix());
        if (!site) break;
        auto it = view_.owners.find(*site);
        if (it != view_.owners.end() && kv.mod_revision <= it->second.mod_revision) break;
        if (!put) {
          view_.owners.erase(*site);
          break;
        }
        view_.owners[*site] = *OwnerFrom(kv);
        break;
      }
      case WatchKind::kRequests: {
        auto site = Keys::Below(kv.key, keys_.HandoversPrefix());
        if (!site) break;
        auto it = view_.requests.find(*site);
        if (it != view_.requests.end() && kv.mod_revision <= it->second.mod_revision) break;
        if (!put) {
          view_.requests.erase(*site);
          break;
        }
        RequestEntry r;
        r.lease = kv.lease;
        r.mod_revision = kv.mod_revision;
        if (auto rec = DecodeHandover(kv.value)) r.node = rec->node;
        view_.requests[*site] = r;
        break;
      }
    }
  }
}

// Grants a lease and puts the host key under it, provided the key does not exist yet. False means
// that etcd failed and the caller must back off; true can also mean that the name is taken and the
// wait is already set.
bool Ownership::Register() {
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(options_.timings.lease_ttl);
  auto lease = client_->GrantLease(ttl);
  if (!lease) {
    Reachable(false);
    return false;
  }
  Reachable(true);
  const std::string key = keys_.Host(options_.node);
  const HostRecord record{options_.node, UnixNow(), std::string(base::ProgramVersion())};
  // Version 0 means that the key does not exist, so two processes with one node name cannot both
  // register. If the transaction fails, the fresh lease is revoked rather than left to run out.
  auto txn =
      client_->Txn({Compare::Number(key, Compare::Target::kVersion, Compare::Result::kEqual, 0)},
                   {Op::Put(key, Encode(record), *lease)}, {Op::Get(key)});
  if (!txn || !txn->succeeded) {
    (void)client_->RevokeLease(*lease);
    if (!txn) {
      Reachable(!Unreachable(txn.error()));
      return false;
    }
    // Another lease holds the name: this host's previous run, whose lease
    // ends within its time to live, or another process under this name.
    const auto now = Clock::now();
    if (now >= next_register_log_) {
      log_->Error(
          "Cluster {}: the node name {} is registered under another lease: this host's previous "
          "run (its lease ends within {} s) or another process with this name; waiting",
          options_.cluster, options_.node, ttl.count());
      next_register_log_ = now + std::chrono::seconds(30);
    }
    // A quarter of the time to live, but at most one second: a lease of 2 s gives a retry after
    // 500 ms, one of 20 s a retry after 1 s.
    next_etcd_try_ =
        now + std::min<Clock::duration>(options_.timings.lease_ttl / 4, std::chrono::seconds(1));
    return true;  // not a fault of etcd: wait as set above
  }
  lease_ = *lease;
  registered_at_ = Clock::now();
  need_resync_ = true;
  metrics_.registrations.Add();
  metrics_.registered.store(true, std::memory_order_relaxed);
  {
    base::MutexLock lock(&mu_);
    // Hands the new lease to the keeper, which waits while kept_lease_ is 0.
    kept_lease_ = lease_;
    lease_copy_ = lease_;
    changed_.SignalAll();
  }
  log_->Info("Cluster {}: this host is registered as {} (lease {:x}, time to live {} s)",
             options_.cluster, options_.node, lease_, ttl.count());
  return true;
}

bool Ownership::Resync() {
  // One transaction, so the three lists are of one revision.
  auto txn = client_->Txn({},
                          {Op::Get(keys_.HostsPrefix(), true), Op::Get(keys_.OwnersPrefix(), true),
                           Op::Get(keys_.HandoversPrefix(), true)},
                          {});
  if (!txn || txn->gets.size() != 3) {
    Reachable(false);
    return false;
  }
  Reachable(true);
  // The old watches end first: nothing of theirs arrives after this.
  watches_.clear();
  // Clearing the watches does not empty the queue. Items they had already posted carry the old
  // number, and Apply drops them.
  ++watch_generation_;
  const auto now = Clock::now();
  View fresh;
  for (const KeyValue& kv : txn->gets[0].kvs) {
    auto node = Keys::Below(kv.key, keys_.HostsPrefix());
    if (!node) continue;
    HostEntry h;
    h.lease = kv.lease;
    h.create_revision = kv.create_revision;
    h.mod_revision = kv.mod_revision;
    if (auto r = DecodeHost(kv.value)) h.since = r->since;
    auto old = view_.hosts.find(*node);
    // The same create revision means the same registration, so its first-seen time is kept.
    // Otherwise each new read of the cluster would make every host look newly arrived.
    h.seen = old != view_.hosts.end() && old->second.create_revision == kv.create_revision
                 ? old->second.seen
                 : now;
    fresh.hosts[*node] = h;
  }
  for (const KeyValue& kv : txn->gets[1].kvs) {
    if (auto site = Keys::Below(kv.key, keys_.OwnersPrefix())) fresh.owners[*site] = *OwnerFrom(kv);
  }
  for (const KeyValue& kv : txn->gets[2].kvs) {
    auto site = Keys::Below(kv.key, keys_.HandoversPrefix());
    if (!site) continue;
    RequestEntry r;
    r.lease = kv.lease;
    r.mod_revision = kv.mod_revision;
    if (auto rec = DecodeHandover(kv.value)) r.node = rec->node;
    fresh.requests[*site] = r;
  }
  view_ = std::move(fresh);

  const std::uint64_t generation = watch_generation_;
  // The watches start right after the revision that was read. With a read at revision 200 they
  // begin at 201, so no change is missed and none comes twice.
  const std::int64_t from = txn->revision + 1;
  const std::pair<WatchKind, std::string> watched[] = {
      {WatchKind::kHosts, keys_.HostsPrefix()},
      {WatchKind::kOwners, keys_.OwnersPrefix()},
      {WatchKind::kRequests, keys_.HandoversPrefix()},
  };
  for (const auto& [kind, prefix] : watched) {
    // The callbacks only post. The view belongs to the control thread, and the generation they
    // capture ties each item to this read.
    auto watch = client_->Watch(
        prefix, true, from,
        [this, generation, kind = kind](const std::vector<WatchEvent>& events, std::int64_t) {
          Item item;
          item.kind = Item::Kind::kEvents;
          item.generation = generation;
          item.watch = kind;
          item.events = events;
          Post(std::move(item));
        },
        [this, generation](const base::Error& error) {
          Item item;
          item.kind = Item::Kind::kWatchError;
          item.generation = generation;
          item.error = error;
          Post(std::move(item));
        });
    if (!watch) {
      // One missing watch would leave a part of the view to go stale. The ones opened so far are
      // dropped and need_resync_ stays set, so the next try reads everything again.
      watches_.clear();
      Reachable(!Unreachable(watch.error()));
      return false;
    }
    watches_.push_back(std::move(*watch));
  }
  need_resync_ = false;
  return true;
}

void Ownership::Reconcile() {
  const auto now = Clock::now();
  // When each site was first seen without an owner.
  std::set<std::string> sites;
  for (const auto& [s, l] : local_) sites.insert(s);
  for (const auto& [s, o] : view_.owners) sites.insert(s);
  for (auto it = ownerless_since_.begin(); it != ownerless_since_.end();) {
    // Forgets sites that are neither in the local tree nor owned by any host, so that the map does
    // not grow with every name ever seen.
    it = sites.contains(it->first) ? std::next(it) : ownerless_since_.erase(it);
  }
  for (const std::string& s : sites) {
    if (view_.owners.contains(s) || running_.contains(s)) {
      ownerless_since_.erase(s);
    } else {
      // try_emplace leaves an existing time alone, so the value stays the start of the ownerless
      // period and is not moved forward by each round.
      ownerless_since_.try_emplace(s, now);
    }
  }
  for (auto it = not_before_.begin(); it != not_before_.end();) {
    it = it->second <= now ? not_before_.erase(it) : std::next(it);
  }

  PlannerInput in;
  in.node = options_.node;
  in.lease = stopping_ ? 0 : lease_;
  in.registered = registered_at_;
  in.now = now;
  in.view = &view_;
  in.local = &local_;
  in.running = &running_;
  in.ownerless_since = &ownerless_since_;
  in.not_before = &not_before_;
  in.fenced = &retired_;
  in.timings = options_.timings;
  in.load_factor = options_.load_factor;
  // Decide works on pointers to the control thread's maps and returns lists. The maps are changed
  // only after it has returned, by the steps below.
  const Plan plan = Decide(in);
  wake_ = plan.wake;

  for (const auto& [site, cause] : plan.give_up) GiveUp(site, cause);
  for (const std::string& site : plan.withdraw) Withdraw(site);
  for (const auto& [site, token] : plan.release) {
    // The token is retired before its key is deleted. The deletion may have to be repeated, and
    // until it succeeds the view still shows the key as this host's.
    retired_.insert(token);
    releasing_[site] = token;
  }
  RetryReleases();
  for (const std::string& site : plan.claim) Claim(site);
  for (const auto& [site, token] : plan.adopt) {
    log_->Info("Cluster {}: {} runs here again (its owner key is this host's, token {})",
               options_.cluster, site, token);
    // The run is entered before the daemon is started, because OnEnded ignores a report for a site
    // it does not find in running_.
    running_[site] = RunningSite{token};
    runner_->StartSite({site, token, false});
  }
  for (const std::string& site : plan.request) Request(site);
  for (const std::string& site : plan.update_hash) UpdateHash(site);
  std::set<std::string> differs(plan.conf_differs.begin(), plan.conf_differs.end());
  for (const std::string& site : differs) {
    // insert reports whether the name was new, so a difference that lasts over many rounds is
    // logged once.
    if (!warned_.insert(site).second) continue;
    const OwnerEntry& o = view_.owners.at(site);
    log_->Error(
        "Cluster {}: the configuration of {} differs between this host and its owner {} (hash "
        "{} here, {} there): deploy the same tree on every host",
        options_.cluster, site, o.node, local_.at(site).conf_hash.substr(0, 12),
        o.conf_hash.substr(0, 12));
  }
  // Warned again after the copies agreed for a while: another host's copy,
  // since this host's own key, while the site runs here, compares this
  // copy with itself.
  for (auto it = warned_.begin(); it != warned_.end();) {
    const auto o = view_.owners.find(*it);
    const auto l = local_.find(*it);
    const bool agree = o != view_.owners.end() && o->second.node != options_.node &&
                       l != local_.end() && o->second.conf_hash == l->second.conf_hash;
    it = agree ? warned_.erase(it) : std::next(it);
  }
}

// Only begins the end of a run: the site stays in running_, marked as stopping, until the runner
// reports through SiteEnded. The first cause is kept, since OnEnded decides by it whether the
// owner key is to be deleted; later calls for the same run do nothing.
void Ownership::GiveUp(const std::string& site, GiveUpCause cause) {
  auto it = running_.find(site);
  if (it == running_.end() || it->second.stopping) return;
  it->second.stopping = true;
  it->second.cause = cause;
  retired_.insert(it->second.token);
  metrics_.GaveUp(cause);
  log_->Info("Cluster {}: giving {} up: {}", options_.cluster, site, CauseText(cause));
  runner_->StopSite(site);
}

void Ownership::Claim(const std::string& site) {
  const auto here = local_.find(site);
  if (here == local_.end()) return;
  const std::string key = keys_.Owner(site);
  const OwnerRecord record{options_.node, UnixNow(), here->second.conf_hash};
  // The site's state key is read in the same transaction that takes the site. Its presence shows
  // that the site ran before, and ends up as connect_at_once.
  std::vector<Op> success = {Op::Put(key, Encode(record), lease_), Op::Get(keys_.State(site))};
  const auto request = view_.requests.find(site);
  if (request != view_.requests.end() && request->second.lease == lease_) {
    // The hand-over request has served its purpose once the claim succeeds, so it goes in the same
    // transaction. It is deleted only if it was made under this host's lease.
    success.push_back(Op::Delete(keys_.Handover(site)));
  }
  auto txn =
      client_->Txn({Compare::Number(key, Compare::Target::kVersion, Compare::Result::kEqual, 0)},
                   success, {Op::Get(key)});
  if (!txn) {
    // Unreachable, or the outcome unknown: the watch (or the next read)
    // shows whether the key is this host's, and the planner starts it then.
    Reachable(!Unreachable(txn.error()));
    log_->Info("Cluster {}: claim of {} not confirmed: {}", options_.cluster, site,
               txn.error().message());
    return;
  }
  Reachable(true);
  if (!txn->succeeded) {
    metrics_.claims_lost.Add();
    if (!txn->gets.empty() && !txn->gets[0].kvs.empty()) {
      const KeyValue& kv = txn->gets[0].kvs[0];
      auto it = view_.owners.find(site);
      // The losing branch returns the winner's key. Entering it now spares waiting for the watch,
      // but an entry that is already as new or newer is left alone.
      if (it == view_.owners.end() || it->second.mod_revision < kv.mod_revision) {
        view_.owners[site] = *OwnerFrom(kv);
      }
    }
    return;
  }
  metrics_.claims_won.Add();
  // The transaction creates the key, so its revision is the key's create revision. A claim
  // committed at revision 120 gives token 120; later puts raise only the mod revision, and
  // comparisons with the token keep holding until the key is deleted.
  const std::int64_t token = txn->revision;
  OwnerEntry& o = view_.owners[site];
  o = OwnerEntry{options_.node, lease_, token, token, record.since, record.conf_hash};
  if (request != view_.requests.end() && request->second.lease == lease_) {
    view_.requests.erase(site);
  }
  // gets holds the results of the reads only, so the state key is its first element although the
  // put comes first in the list of operations.
  const bool ran_before = txn->gets.size() > 0 && !txn->gets[0].kvs.empty();
  running_[site] = RunningSite{token};
  ownerless_since_.erase(site);
  log_->Info("Cluster {}: claimed {} (token {}{})", options_.cluster, site, token,
             ran_before ? ", taken over: connecting at once" : "");
  runner_->StartSite({site, token, ran_before});
}

void Ownership::Request(const std::string& site) {
  const std::string key = keys_.Handover(site);
  const HandoverRecord record{options_.node, UnixNow()};
  // Succeeds only if no request exists for the site, so a request made by another host is not
  // overwritten. In that case nothing changes here.
  auto txn =
      client_->Txn({Compare::Number(key, Compare::Target::kVersion, Compare::Result::kEqual, 0)},
                   {Op::Put(key, Encode(record), lease_)}, {});
  if (!txn) {
    Reachable(!Unreachable(txn.error()));
    return;
  }
  Reachable(true);
  if (txn->succeeded) {
    view_.requests[site] = RequestEntry{options_.node, lease_, txn->revision};
    log_->Info("Cluster {}: {} is now assigned to this host: asked its owner {} to hand it over",
               options_.cluster, site,
               view_.owners.contains(site) ? view_.owners.at(site).node : "?");
  }
}

void Ownership::Withdraw(const std::string& site) {
  const std::string key = keys_.Handover(site);
  auto txn =
      client_->Txn({Compare::Number(key, Compare::Target::kLease, Compare::Result::kEqual, lease_)},
                   {Op::Delete(key)}, {});
  if (!txn) {
    Reachable(!Unreachable(txn.error()));
    return;
  }
  Reachable(true);
  if (txn->succeeded) view_.requests.erase(site);
}

void Ownership::UpdateHash(const std::string& site) {
  const auto run = running_.find(site);
  const auto here = local_.find(site);
  const auto owner = view_.owners.find(site);
  if (run == running_.end() || here == local_.end() || owner == view_.owners.end()) return;
  const std::string key = keys_.Owner(site);
  // The time since which the host owns the site is carried over: only the hash changes, not the
  // ownership.
  const OwnerRecord record{options_.node, owner->second.since, here->second.conf_hash};
  auto txn = client_->Txn(
      {Compare::Number(key, Compare::Target::kCreate, Compare::Result::kEqual, run->second.token)},
      {Op::Put(key, Encode(record), lease_)}, {});
  if (!txn) {
    Reachable(!Unreachable(txn.error()));
    return;
  }
  Reachable(true);
  if (txn->succeeded) {
    owner->second.conf_hash = record.conf_hash;
    // With the new mod revision entered here, the watch's event for this same put is recognized as
    // known and skipped.
    owner->second.mod_revision = txn->revision;
  }
}

bool Ownership::DeleteOwnerKey(const std::string& site, std::int64_t token) {
  const std::string key = keys_.Owner(site);
  auto txn =
      client_->Txn({Compare::Number(key, Compare::Target::kCreate, Compare::Result::kEqual, token)},
                   {Op::Delete(key)}, {});
  if (!txn) {
    Reachable(!Unreachable(txn.error()));
    return false;
  }
  Reachable(true);
  auto it = view_.owners.find(site);
  if (txn->succeeded && it != view_.owners.end() && it->second.create_revision == token) {
    view_.owners.erase(it);
  }
  // Also true when the comparison failed: the key is gone or belongs to a later claim, so there is
  // nothing left to delete and the release is done.
  return true;
}

void Ownership::RetryReleases() {
  for (auto it = releasing_.begin(); it != releasing_.end();) {
    if (!DeleteOwnerKey(it->first, it->second)) {
      // Stops at the first failure and keeps the rest of the list for the next try. max ensures
      // that a later time set elsewhere is not moved forward to an earlier one.
      next_etcd_try_ = std::max(next_etcd_try_, Clock::now() + options_.timings.etcd_retry);
      return;
    }
    it = releasing_.erase(it);
  }
}

void Ownership::OnEnded(const std::string& site, SiteEnd how, std::int64_t token) {
  auto it = running_.find(site);
  // A site may have been started again since. If the current run has token 150, a late report for
  // token 120 must not remove it.
  if (it == running_.end() || it->second.token != token) return;
  // Copied before the erase, which would leave a reference to the entry dangling; the cause and
  // the stopping flag are needed below.
  const RunningSite run = it->second;
  running_.erase(it);
  switch (how) {
    case SiteEnd::kStopped:
      // Keys this host lost are not its to delete.
      if (run.cause != GiveUpCause::kLeaseLost && run.cause != GiveUpCause::kOwnerLost) {
        releasing_[site] = token;
      }
      if (run.cause == GiveUpCause::kHandover) {
        log_->Info("Cluster {}: {} handed over (its daemon is down, its state saved)",
                   options_.cluster, site);
      }
      break;
    case SiteEnd::kDeprovisioned:
      retired_.insert(token);
      // GiveUp has already counted runs that were told to stop, so only an end that came on its
      // own is counted here. The same holds for a refused write.
      if (!run.stopping) metrics_.GaveUp(GiveUpCause::kDeprovisioned);
      releasing_[site] = token;
      break;
    case SiteEnd::kFenced:
      retired_.insert(token);
      if (!run.stopping) metrics_.GaveUp(GiveUpCause::kFenced);
      log_->Info("Cluster {}: {}: another host owns it now; this host forgets it", options_.cluster,
                 site);
      break;
    case SiteEnd::kFailed:
      if (run.stopping) {
        // Asked to stop, it ended by a fault on the way: as stopped.
        if (run.cause != GiveUpCause::kLeaseLost && run.cause != GiveUpCause::kOwnerLost) {
          releasing_[site] = token;
        }
        break;
      }
      // The key stays this host's; the site is started again later, as
      // directory mode retries a configuration at its next scans.
      metrics_.GaveUp(GiveUpCause::kFailed);
      // The token is not retired and no release is queued, unlike for a deleted configuration, so
      // the same key can serve the next start. The entry goes to the planner and is dropped once
      // its time has passed.
      not_before_[site] = Clock::now() + options_.timings.retry_after;
      break;
  }
  RetryReleases();
}

void Ownership::OnLeaseLost(std::int64_t lease) {
  // The keeper's report may arrive after the lease has been replaced or given up, and a report
  // about an earlier lease must not end the current registration.
  if (lease == 0 || lease != lease_) return;
  log_->Error("Cluster {}: etcd says this host's lease {:x} is gone: giving up its {} sites",
              options_.cluster, lease, running_.size());
  std::vector<std::string> sites;
  for (const auto& [site, run] : running_) sites.push_back(site);
  for (const std::string& site : sites) GiveUp(site, GiveUpCause::kLeaseLost);
  lease_ = 0;
  metrics_.registered.store(false, std::memory_order_relaxed);
  {
    base::MutexLock lock(&mu_);
    if (kept_lease_ == lease) kept_lease_ = 0;
    lease_copy_ = 0;
  }
  // Keys of the old lease went with it.
  releasing_.clear();
  need_resync_ = true;
  // Takes away any back-off still running, so the control loop tries to register again in this
  // same round.
  next_etcd_try_ = Clock::now();
}

void Ownership::StopSequence() {
  stopping_ = true;
  std::vector<std::string> sites;
  for (const auto& [site, run] : running_) {
    if (!run.stopping) sites.push_back(site);
  }
  // Runs that are already stopping keep their own cause and are only waited for below.
  for (const std::string& site : sites) GiveUp(site, GiveUpCause::kStop);
  // The daemons go down; each owner key goes as soon as its daemon is
  // down, so the other hosts can take the site over at once.
  const auto deadline = Clock::now() + options_.stop_limit;
  while (!running_.empty() && Clock::now() < deadline) {
    std::deque<Item> items;
    {
      base::MutexLock lock(&mu_);
      while (queue_.empty()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        changed_.WaitFor(&mu_, left);
      }
      items.swap(queue_);
    }
    for (Item& item : items) {
      // Events, watch errors and new site lists no longer matter, since nothing is planned after
      // this point. Ends empty running_ and release owner keys; a lost lease must still be noted,
      // so that it is not revoked below.
      if (item.kind == Item::Kind::kEnded || item.kind == Item::Kind::kLeaseLost) Apply(item);
    }
  }
  // A last attempt at keys whose deletion failed earlier, made without regard to next_etcd_try_.
  RetryReleases();
  watches_.clear();
  if (lease_ != 0) {
    // Deletes the host key and whatever else the lease still holds.
    if (auto st = client_->RevokeLease(lease_); !st && !st.error().Is(base::ErrorKind::kNotFound)) {
      log_->Info(
          "Cluster {}: the lease was not revoked ({}): it ends within {} s", options_.cluster,
          st.error().message(),
          std::chrono::duration_cast<std::chrono::seconds>(options_.timings.lease_ttl).count());
    }
    base::MutexLock lock(&mu_);
    kept_lease_ = 0;
    lease_copy_ = 0;
  }
  lease_ = 0;
  metrics_.registered.store(false, std::memory_order_relaxed);
  Publish();
}

void Ownership::Reachable(bool yes) {
  metrics_.etcd_reachable.store(yes ? 1 : 0, std::memory_order_relaxed);
}

void Ownership::Publish() {
  std::int64_t owned = 0;
  std::map<std::string, std::int64_t> copy;
  for (const auto& [site, run] : running_) {
    copy[site] = run.token;
    // Sites on their way down are left out of the gauge but stay in the copy: with three runs of
    // which one is stopping, sites_owned is 2 and Running() returns three entries.
    owned += !run.stopping;
  }
  metrics_.sites_owned.store(owned, std::memory_order_relaxed);
  metrics_.hosts_alive.store(static_cast<std::int64_t>(view_.hosts.size()),
                             std::memory_order_relaxed);
  base::MutexLock lock(&mu_);
  running_copy_ = std::move(copy);
}

}  // namespace cluster
