// EtcdStateStore: a site's daemon state kept in etcd, so that it moves with
// the site to whichever host owns it (state/state_store.h).
//
// The state is one key, P "state/" <site>, holding JSON:
//   {"SessionId":"..","SubscriptionId":n,"LastMessageTimestamp":n}
// (missing members read as their defaults). It is written only by the
// site's owner: every write is one transaction that compares the create
// revision of the owner key P "owners/" <site> with this ownership's token
// (the create revision the claim made) and puts the state only when they
// are equal. A write refused so fails with kFenced: another host holds the
// site now (or nobody does), and this daemon must stop. etcd out of reach
// fails with kUnavailable: the daemon's next periodic save tries again.
//
// No alarm records are kept: nothing in the program saves one (the daemon
// and the OpenAccess client only ever scan them), so ScanLnlAlarms writes
// its progress lines and gives none.
//
// Import. A site whose key does not exist yet, and whose configuration names
// a local state directory (StateUrl) that holds a LevelDB store with a
// state, takes that state over at Open: one fenced put that creates the key
// (never one that overwrites it), and one INFO line naming the site and the
// imported last message time. The directory is left as it is. Once the key
// exists no later Open imports again, so turning cluster mode on loses
// nothing and turning it on twice imports once.
//
// Ownership checks (CheckOwnership). The store remembers when etcd last
// confirmed that this ownership stands (a write it took, a check): within
// `ownership_bound` of that it answers Ok at once; after it, it asks etcd
// (one read of the owner key), unless the last call found etcd out of reach
// and none has reached it since (then Ok: alarms come first; the periodic
// saves keep asking). A daemon paused for longer than the bound therefore
// learns of a lost site before it publishes again. The bound is kept well
// inside the owner's lease time (a third of it or less), so a host's
// confirmation never outlives its lease.
//
// The session id is kept in clear, like the LevelDB directory keeps it:
// protect the prefix as etcd protects keys (TLS to the members, a user
// whose role reaches only the cluster's prefix).
//
// Thread-safe. Writes are sent one at a time (write_mu_, held across the
// transaction), so they reach etcd in the order they were made. mu_ guards
// what the store remembers and is never held across a call to etcd. After
// Destroy or Deprovision every operation fails with state::kClosedText.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cluster/etcd_client.h"
#include "state/state_store.h"

namespace cluster {

// The keys of a site under the cluster's prefix P (ending in "/").
std::string StateKey(const std::string& prefix, const std::string& site);
std::string OwnerKey(const std::string& prefix, const std::string& site);

// The stored form of a daemon state, and back (a text that is no JSON
// object fails).
std::string EncodeDaemonState(const state::DaemonState& state);
base::Result<state::DaemonState> DecodeDaemonState(const std::string& json);

class EtcdStateStore : public state::StateStore {
 public:
  struct Options {
    // Hears of an import and of a state left in etcd by Deprovision; null:
    // the `main` logger.
    std::shared_ptr<base::Logger> log;
    // How long a confirmation of the ownership stands (see above).
    std::chrono::milliseconds ownership_bound{1000};
  };

  // Opens the state of `site` for the ownership whose owner key was made
  // at revision `token`, in one transaction that also checks it: kFenced
  // when the owner key is gone or newer. `import_dir`: the configuration's
  // state directory, imported when etcd has no state of the site (empty:
  // none). A local store that exists but cannot be read fails the open,
  // so that a state is never passed over unseen.
  static base::Result<std::shared_ptr<EtcdStateStore>> Open(std::shared_ptr<EtcdClient> client,
                                                            std::string prefix, std::string site,
                                                            std::int64_t token,
                                                            std::string import_dir,
                                                            Options options);
  ~EtcdStateStore() override = default;
  EtcdStateStore(const EtcdStateStore&) = delete;
  EtcdStateStore& operator=(const EtcdStateStore&) = delete;

  base::Status PutDaemonState(const state::DaemonState& state) override EXCLUDES(mu_, write_mu_);
  // The state as last read or written.
  base::Result<state::DaemonState> GetDaemonState() override EXCLUDES(mu_);
  base::Result<std::vector<state::StrLnlAlarm>> ScanLnlAlarms(std::ostream& trace) override
      EXCLUDES(mu_);
  base::Status CheckOwnership() override EXCLUDES(mu_);
  void Destroy() override EXCLUDES(mu_);
  // Closes the store, then deletes the site's state key in a fenced
  // transaction; a deletion refused or not made is logged.
  void Deprovision() override EXCLUDES(mu_, write_mu_);

  const std::string& site() const { return site_; }
  std::int64_t token() const { return token_; }

 private:
  using Clock = std::chrono::steady_clock;

  EtcdStateStore(std::shared_ptr<EtcdClient> client, std::string prefix, std::string site,
                 std::int64_t token, Options options);

  // The error of a refused write or check; `owner` is the owner key as the
  // refusal read it (none when it is gone).
  base::Error FencedError(const std::optional<KeyValue>& owner) const;
  // Notes etcd's word on a call sent at `sent`: the ownership stands
  // (Heard), it is gone (Fenced), or no member answered (Unreachable).
  void Heard(Clock::time_point sent) EXCLUDES(mu_);
  void Fenced(const base::Error& error) EXCLUDES(mu_);
  void Unreachable() EXCLUDES(mu_);
  // The import, at Open, when etcd holds no state of the site.
  base::Status ImportFrom(const std::string& dir) EXCLUDES(mu_, write_mu_);

  // Set at construction.
  const std::shared_ptr<EtcdClient> client_;
  const std::string site_;
  const std::int64_t token_;
  const std::string state_key_;
  const std::string owner_key_;
  const std::shared_ptr<base::Logger> log_;
  const std::chrono::milliseconds ownership_bound_;

  base::Mutex write_mu_;  // held across each write's transaction; before mu_

  mutable base::Mutex mu_;  // guards every field below
  bool closed_ GUARDED_BY(mu_) = false;
  state::DaemonState held_ GUARDED_BY(mu_);
  // When a call that etcd answered as "still the owner" was sent.
  std::optional<Clock::time_point> confirmed_ GUARDED_BY(mu_);
  // The last call found no member; cleared by the next answer.
  bool unreachable_ GUARDED_BY(mu_) = false;
  // The refusal, once etcd refused a write or a check.
  std::optional<base::Error> fenced_ GUARDED_BY(mu_);
};

}  // namespace cluster
