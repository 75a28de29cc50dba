// StateStore: what one bridge daemon remembers across restarts, as the
// daemon and its OpenAccess client use it: the daemon state (session id,
// subscription id, time of the last handled message) and the saved alarm
// records the logged-event retrieval reads.
//
// Two stores implement it: StateDB, a LevelDB directory on this host (the
// default), and cluster::EtcdStateStore, a key in etcd that moves with the
// site from host to host. The daemon chooses one when it loads and holds
// only this interface.
//
// Errors. A store's own faults come back unchanged, as their text. Two kinds
// are told apart, for a store that lives on other hosts:
//   base::ErrorKind::kFenced       the write was refused because this daemon
//                                  no longer owns its site: it must stop
//   base::ErrorKind::kUnavailable  the store could not be reached; the next
//                                  periodic save tries again
// A store's calls may wait on the network for the store's own time limit:
// the daemon never makes them on the shared executor.
//
// Thread-safe: the daemon's save, its event loop, its teardown and the
// OpenAccess client use one store at once. After Destroy or Deprovision
// every operation fails with kClosedText.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace state {

// What a daemon keeps across restarts: the session, the subscription and the
// time of the last handled message (seconds since 1970; 0: none).
struct DaemonState {
  std::string ApiSessionID;
  std::int64_t ApiSubscriptionID = 0;
  std::int64_t LastMessageTimestamp = 0;
};

// An alarm record: a JSON object of scalar values.
using AlarmRecord = nlohmann::json;

// One saved alarm as a scan returns it.
struct StrLnlAlarm {
  std::string Id;  // the alarm's id
  AlarmRecord Alarm;
};

inline constexpr const char* kClosedText = "state store is closed";

class StateStore {
 public:
  virtual ~StateStore() = default;

  // Writes the three fields as one: afterwards the store holds all of them
  // or none changed.
  virtual base::Status PutDaemonState(const DaemonState& state) = 0;
  // What the store holds; a store that never held a state gives the
  // defaults (empty, 0, 0).
  virtual base::Result<DaemonState> GetDaemonState() = 0;

  // Every saved alarm in ascending bytewise id order. Writes the scan's
  // progress lines to `trace` ("SCANNING ALARMS!", "SCANNED n ALARMS!",
  // "SCANNING ALARMS OK!").
  virtual base::Result<std::vector<StrLnlAlarm>> ScanLnlAlarms(std::ostream& trace) = 0;

  // Whether the daemon may still publish for its site: a store that lives
  // on other hosts says kFenced once they no longer see this daemon as the
  // site's owner. It asks them only when its last word from them is older
  // than its own bound, and answers Ok when they cannot be reached (alarms
  // come first); so a daemon that was stopped longer than that bound (a
  // paused process) asks before it publishes again. A store on this host
  // always says Ok.
  virtual base::Status CheckOwnership() { return base::Ok(); }

  // Closes the store; a second call does nothing.
  virtual void Destroy() = 0;
  // Closes the store (when open) and deletes what it holds; a failed
  // deletion is not reported.
  virtual void Deprovision() = 0;
};

}  // namespace state
