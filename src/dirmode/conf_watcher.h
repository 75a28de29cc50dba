// ConfWatcher: runs the daemon of one configuration file of directory mode,
// in cycles.
//
// A cycle loads the configuration, records the modification times of the
// configuration file and its two mapping files, makes a daemon and starts
// two tasks: the runner (the daemon's own control thread, which runs Start)
// and the checker (a ticker on the shared executor that looks at the three
// files every conf_check). The first of them to finish the cycle wins: a
// changed time (earlier or later), or a daemon that stopped by itself,
// starts a new cycle with freshly loaded files; a deleted configuration
// file deprovisions the daemon and ends the watcher with "Config file is
// deleted"; a daemon that stopped because its site is owned elsewhere ends
// the watcher with that refusal (kFenced); any other error ends the watcher
// with that error. Later signals of a finished cycle are dropped.
//
// Tearing a cycle down (Destroy or Deprovision, which joins nothing but may
// wait on OnGuard) runs on base::Executor::Blocking(), so that neither the
// scan nor another configuration's checker ever waits for it. A cycle's
// daemon is destroyed and its runner joined before the next cycle begins or
// the watcher ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/password.h"
#include "daemon/options.h"
#include "metrics/registry.h"

namespace dirmode {

// What directory mode gives every daemon it makes.
struct WatchOptions {
  daemons::Timings timings;
  daemons::Settings settings;
  std::shared_ptr<base::Logger> log;        // `main`; null: base::MainLogger()
  std::shared_ptr<base::Logger> oaapi_log;  // null: oaapi::QuietLogger()
  std::optional<config::PasswordKey> password_key;
  // Directory mode is the whole service (systemd): READY after the first
  // scan, the number of configurations as STATUS, the watchdog fed by every
  // scan. The daemons themselves tell systemd nothing.
  bool notify_service = false;
  // Where the daemons register their metrics, each labelled with its
  // configuration file's path; null: the process's registry.
  std::shared_ptr<metrics::Registry> metrics;
  // Passed to each daemon the watcher makes (Daemon::Options).
  daemons::OpenStoreFn open_store;
  std::function<void()> on_fenced;
  // For the daemon of the watcher's first cycle only: a daemon made again
  // for a changed file waits as usual.
  bool connect_at_once = false;
};

// The text of the error that ends a cycle so that a new one follows.
inline constexpr const char* kRestartConfText = "Need to restart conf watcher";
// The error of a watcher whose configuration file was deleted.
inline constexpr const char* kConfDeletedText = "Config file is deleted";

class ConfWatcher : public std::enable_shared_from_this<ConfWatcher> {
 public:
  // Called once, with the error the watcher ended with, from a thread of
  // work of the watcher's (never from inside Start or Stop).
  using EndFn = std::function<void(const base::Error&)>;

  static std::shared_ptr<ConfWatcher> Make(std::string conf_file, WatchOptions options,
                                           EndFn on_end);
  ~ConfWatcher();
  ConfWatcher(const ConfWatcher&) = delete;
  ConfWatcher& operator=(const ConfWatcher&) = delete;

  // Begins the first cycle in the calling thread (loading the configuration
  // is a few small file reads) and returns; the cycles go on by themselves.
  void Start() EXCLUDES(mu_);
  // Ends the watcher: the current cycle's daemon is destroyed (not
  // deprovisioned) and on_end follows. Does not wait.
  void Stop() EXCLUDES(mu_);

  const std::string& ConfFileName() const { return conf_file_; }

  // False only when nothing exists at `path` (ENOENT); true otherwise, a
  // denied permission included.
  static bool IsFileExist(const std::string& path);
  // The file's modification time in whole seconds since 1970-01-01 UTC, or
  // "stat PATH: ..." (kNotFound when nothing is there).
  static base::Result<std::int64_t> GetModifiedTime(const std::string& path);

 private:
  class Cycle;

  ConfWatcher(std::string conf_file, WatchOptions options, EndFn on_end);
  void BeginCycle() EXCLUDES(mu_);
  // From a cycle's last step (on the blocking pool).
  void OnCycleEnd(const std::shared_ptr<Cycle>& cycle, const base::Error& error) EXCLUDES(mu_);
  void End(const base::Error& error) EXCLUDES(mu_);

  // Set at construction.
  const std::string conf_file_;
  const WatchOptions options_;
  const EndFn on_end_;

  base::Mutex mu_;  // guards every field below
  std::shared_ptr<Cycle> cycle_ GUARDED_BY(mu_);
  bool first_cycle_ GUARDED_BY(mu_) = true;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace dirmode
