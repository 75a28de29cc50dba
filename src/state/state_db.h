// StateDB: what one bridge daemon remembers across restarts, kept in a
// LevelDB directory: the OpenAccess session token, the event subscription id,
// the time of the last handled message, and saved alarm records. The state
// store of a daemon on one host (state/state_store.h).
//
// Keys and values:
//   "SESSID"          the session id's bytes as they are
//   "SUBID", "MSGTS"  the two numbers, 8 bytes each, little-endian signed
//   "ALARM:" + id     an alarm record in MessagePack
// Absent daemon-state keys read as their defaults (empty, 0, 0).
//
// An alarm record is a JSON object whose values are scalars: text, float,
// signed integer, boolean or null. MessagePack keeps each value's kind, so a
// record comes back as it was saved; a record holding a nested object or
// array is refused.
//
// The directory holds the session token: it is kept 0700 and every file the
// store writes 0600, whatever the process's umask (the files are made through
// an Env that sets their mode; other code of the process may want another
// umask). A directory that group or others could enter is tightened, with
// one log line.
//
// Deprovision deletes the store's own files only (LevelDB's CURRENT, LOCK,
// LOG, LOG.old, MANIFEST-*, *.log, *.ldb, *.sst, *.dbtmp), then the
// directory if nothing else is left: a StateUrl naming a folder that holds
// other things (other sites' state) loses none of them, and what is left is
// logged.
//
// Every operation holds mu_ for its whole length. After Destroy or
// Deprovision every operation fails with "state store is closed".
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "state/state_store.h"

namespace leveldb {
class DB;
}

namespace state {

class StateDB : public StateStore {
 public:
  ~StateDB() override;
  StateDB(const StateDB&) = delete;
  StateDB& operator=(const StateDB&) = delete;

  // Writes the three daemon-state keys in one atomic batch.
  base::Status PutDaemonState(const DaemonState& state) override;
  base::Result<DaemonState> GetDaemonState() override;

  base::Status PutLnlAlarm(const std::string& id, const AlarmRecord& alarm);
  // An id never saved gives LevelDB's not-found error (kind kNotFound).
  base::Result<AlarmRecord> GetLnlAlarm(const std::string& id);
  // Every saved alarm in ascending bytewise key order (an alarm's Id is its
  // key without "ALARM:"), with the scan's progress lines in `trace`.
  base::Result<std::vector<StrLnlAlarm>> ScanLnlAlarms(std::ostream& trace) override;
  // Deletes the alarms in one atomic batch; unknown ids are no fault.
  base::Status DeleteLnlAlarms(const std::vector<std::string>& ids);

  // Closes the store; a second call does nothing.
  void Destroy() override;
  // Closes the store and deletes its files, then its directory when nothing
  // else is in it; other entries stay and are logged. A failed deletion is
  // not reported.
  void Deprovision() override;

  const std::string& filename() const { return filename_; }

 private:
  friend base::Result<std::shared_ptr<StateDB>> NewStateDB(const std::string& path,
                                                           std::shared_ptr<base::Logger> log);
  StateDB(std::string filename, std::shared_ptr<base::Logger> log, std::unique_ptr<leveldb::DB> db);

  base::Result<std::string> GetStringOrDefault(const std::string& key, const std::string& def)
      REQUIRES(mu_);
  base::Result<std::int64_t> GetInt64OrDefault(const std::string& key, std::int64_t def)
      REQUIRES(mu_);

  // Set at construction.
  const std::string filename_;
  const std::shared_ptr<base::Logger> log_;

  base::Mutex mu_;  // held for the whole of every operation
  // Guarded by mu_.
  std::unique_ptr<leveldb::DB> db_ GUARDED_BY(mu_);  // null once closed
};

// Opens (creating if needed, with mode 0700) the store in directory `path`.
// A directory another StateDB holds open fails with LevelDB's lock error.
// `log` (null: the `main` logger) hears of a directory tightened and, at
// Deprovision, of what was left in it.
base::Result<std::shared_ptr<StateDB>> NewStateDB(const std::string& path,
                                                  std::shared_ptr<base::Logger> log = nullptr);

// Whether `name` is the name of a file LevelDB writes in its directory.
bool IsStoreFileName(const std::string& name);

// The MessagePack form of an alarm record, and back.
base::Result<std::string> EncodeAlarm(const AlarmRecord& alarm);
base::Result<AlarmRecord> DecodeAlarm(const std::string& bytes);

}  // namespace state
