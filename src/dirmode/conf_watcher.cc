#include "dirmode/conf_watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/ticker.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "oaapi/loggers.h"

namespace dirmode {
namespace {

constexpr const char* kStoppedText = "directory mode stopped";

bool IsRestart(const base::Error& error) { return error.Is(base::ErrorKind::kRestartWatcher); }

}  // namespace

// One cycle: its daemon, its checker ticker and its runner thread, and the
// first finish signal. Everything here belongs to this cycle alone; the
// watcher learns of its end only through OnCycleEnd.
class ConfWatcher::Cycle : public std::enable_shared_from_this<Cycle> {
 public:
  struct Files {
    std::string conf, devices, events;
    std::int64_t conf_time = 0, devices_time = 0, events_time = 0;
  };

  Cycle(std::weak_ptr<ConfWatcher> watcher, Files files, std::unique_ptr<daemons::Daemon> daemon,
        std::shared_ptr<base::Logger> log, std::chrono::milliseconds check_period)
      : watcher_(std::move(watcher)),
        files_(std::move(files)),
        log_(std::move(log)),
        check_period_(check_period),
        daemon_(std::move(daemon)) {}

  // Starts the checker and the runner.
  void Run() EXCLUDES(mu_) {
    std::weak_ptr<Cycle> weak = weak_from_this();
    // Under the lock, so that a check or a runner that finishes at once
    // finds both in place.
    base::MutexLock lock(&mu_);
    checker_ = std::make_unique<base::Ticker>(check_period_, [weak] {
      if (auto self = weak.lock()) self->Check();
    });
    // The runner refers to the cycle by `this`: the cycle's last step joins
    // it before the last reference to the cycle can go.
    runner_ = std::jthread([this] { RunDaemon(); });
  }

  // The first call ends the cycle with `error`; later ones are dropped.
  // Never blocks: the teardown runs on the blocking pool.
  void Finish(base::Error error, bool deprovision) EXCLUDES(mu_) {
    std::unique_ptr<base::Ticker> ticker;
    {
      base::MutexLock lock(&mu_);
      if (finished_) return;
      finished_ = true;
      error_ = std::move(error);
      ticker = std::move(checker_);
    }
    if (ticker) ticker->Stop();
    auto self = shared_from_this();
    base::Executor::Blocking().Post(
        [self, deprovision, ticker = std::shared_ptr(std::move(ticker))]() mutable {
          // Waits for a check that may still be running on another thread.
          ticker.reset();
          if (deprovision) {
            self->daemon_->Deprovision();
          } else {
            self->daemon_->Destroy();
          }
          bool complete;
          {
            base::MutexLock lock(&self->mu_);
            self->torn_down_ = true;
            complete = self->runner_ended_;
          }
          if (complete) self->Complete();
        });
  }

 private:
  // The runner: the daemon's Start, in the daemon's own control thread.
  void RunDaemon() EXCLUDES(mu_) {
    base::Status st = daemon_->Start();
    if (!st) {
      Finish(st.error(), false);
    } else if (auto fenced = daemon_->FenceError()) {
      // Its site runs elsewhere now: this host makes no new daemon of it.
      Finish(*fenced, false);
    } else {
      log_->Info("{} daemon has stopped. Restarting.", files_.conf);
      Finish(base::Error(kRestartConfText, base::ErrorKind::kRestartWatcher), false);
    }
    bool complete;
    {
      base::MutexLock lock(&mu_);
      runner_ended_ = true;
      complete = torn_down_;
    }
    if (complete) Complete();
  }

  // The checker, on the shared executor: a few stat calls.
  void Check() {
    if (!IsFileExist(files_.conf)) {
      Finish(base::Error(kConfDeletedText), true);
      return;
    }
    const std::pair<const std::string*, std::int64_t> watched[] = {
        {&files_.conf, files_.conf_time},
        {&files_.devices, files_.devices_time},
        {&files_.events, files_.events_time},
    };
    for (const auto& [path, recorded] : watched) {
      auto t = GetModifiedTime(*path);
      if (!t) {
        Finish(t.error(), false);
        return;
      }
      if (*t != recorded) {
        Finish(base::Error(kRestartConfText, base::ErrorKind::kRestartWatcher), false);
        return;
      }
    }
  }

  // Both the teardown and the runner are done: the runner is joined (it has
  // at most its return left) and the daemon released on the blocking pool,
  // then the watcher hears of the end.
  void Complete() EXCLUDES(mu_) {
    auto self = shared_from_this();
    base::Executor::Blocking().Post([self] {
      if (self->runner_.joinable()) self->runner_.join();
      self->daemon_.reset();
      base::Error error;
      {
        base::MutexLock lock(&self->mu_);
        error = self->error_;
      }
      if (auto watcher = self->watcher_.lock()) watcher->OnCycleEnd(self, error);
    });
  }

  // Set at construction.
  const std::weak_ptr<ConfWatcher> watcher_;
  const Files files_;
  const std::shared_ptr<base::Logger> log_;
  const std::chrono::milliseconds check_period_;
  // Used by the runner and the teardown; released by the last step only.
  std::unique_ptr<daemons::Daemon> daemon_;
  std::jthread runner_;  // set by Run, joined by the last step

  base::Mutex mu_;  // guards every field below
  std::unique_ptr<base::Ticker> checker_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  base::Error error_ GUARDED_BY(mu_);
  bool torn_down_ GUARDED_BY(mu_) = false;
  bool runner_ended_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<ConfWatcher> ConfWatcher::Make(std::string conf_file, WatchOptions options,
                                               EndFn on_end) {
  return std::shared_ptr<ConfWatcher>(
      new ConfWatcher(std::move(conf_file), std::move(options), std::move(on_end)));
}

ConfWatcher::ConfWatcher(std::string conf_file, WatchOptions options, EndFn on_end)
    : conf_file_(std::move(conf_file)), options_(std::move(options)), on_end_(std::move(on_end)) {}

ConfWatcher::~ConfWatcher() = default;

bool ConfWatcher::IsFileExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Result<std::int64_t> ConfWatcher::GetModifiedTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return base::Fail(fmt::format("stat {}: {}", path, std::strerror(err)),
                      err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kPlain);
  }
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

void ConfWatcher::Start() { BeginCycle(); }

void ConfWatcher::Stop() {
  std::shared_ptr<Cycle> cycle;
  {
    base::MutexLock lock(&mu_);
    stopped_ = true;
    cycle = cycle_;
  }
  // Without a cycle the watcher is between two, or not started yet: the
  // next BeginCycle sees stopped_ and ends it.
  if (cycle) cycle->Finish(base::Error(kStoppedText), false);
}

void ConfWatcher::BeginCycle() {
  bool stopped;
  {
    base::MutexLock lock(&mu_);
    stopped = stopped_;
  }
  if (stopped) return End(base::Error(kStoppedText));
  config::SecretForms forms;
  auto config = config::LoadConfig(config::FileLocation(conf_file_), options_.password_key, &forms);
  if (!config) return End(config.error());
  Cycle::Files files;
  files.conf = conf_file_;
  auto devices = config::WatchedPath("DevicesUrl", config->DevicesUrl);
  if (!devices) return End(devices.error());
  auto events = config::WatchedPath("AlarmsUrl", config->AlarmsUrl);
  if (!events) return End(events.error());
  files.devices = std::move(*devices);
  files.events = std::move(*events);
  std::pair<const std::string*, std::int64_t*> times[] = {
      {&files.conf, &files.conf_time},
      {&files.devices, &files.devices_time},
      {&files.events, &files.events_time},
  };
  for (auto& [path, time] : times) {
    auto t = GetModifiedTime(*path);
    if (!t) return End(t.error());
    *time = *t;
  }

  daemons::Daemon::Options daemon_options;
  daemon_options.timings = options_.timings;
  daemon_options.settings = options_.settings;
  daemon_options.log =
      daemons::DaemonLogger(options_.log ? options_.log : base::MainLogger(), conf_file_);
  // Named by its file: the process runs many configurations.
  if (const std::string read = config::SecretFormsText(forms); !read.empty()) {
    daemon_options.log->Info("{}: {}", conf_file_, read);
  }
  daemon_options.oaapi_log = options_.oaapi_log ? options_.oaapi_log : oaapi::QuietLogger();
  daemon_options.metrics = options_.metrics;
  daemon_options.metrics_conf = conf_file_;
  daemon_options.open_store = options_.open_store;
  daemon_options.on_fenced = options_.on_fenced;
  {
    base::MutexLock lock(&mu_);
    daemon_options.connect_at_once = options_.connect_at_once && first_cycle_;
    first_cycle_ = false;
  }
  auto cycle =
      std::make_shared<Cycle>(weak_from_this(), std::move(files),
                              std::make_unique<daemons::Daemon>(std::move(*config), daemon_options),
                              daemon_options.log, options_.timings.conf_check);
  {
    base::MutexLock lock(&mu_);
    if (!stopped_) {
      cycle_ = cycle;
      // Under the lock, so that a Stop finds the cycle running.
      cycle->Run();
      return;
    }
  }
  End(base::Error(kStoppedText));
}

void ConfWatcher::OnCycleEnd(const std::shared_ptr<Cycle>& cycle, const base::Error& error) {
  bool stopped;
  {
    base::MutexLock lock(&mu_);
    if (cycle_ == cycle) cycle_.reset();
    stopped = stopped_;
  }
  if (!IsRestart(error)) return End(error);
  if (stopped) return End(base::Error(kStoppedText));
  BeginCycle();
}

void ConfWatcher::End(const base::Error& error) {
  {
    base::MutexLock lock(&mu_);
    if (ended_) return;
    ended_ = true;
  }
  // on_end may drop the last outside reference to this watcher.
  auto self = shared_from_this();
  if (on_end_) on_end_(error);
}

}  // namespace dirmode
