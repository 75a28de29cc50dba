#include "daemon/directory_mode.h"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/notify.h"
#include "base/ticker.h"
#include "daemon/memory_release.h"

namespace daemons {
namespace {

namespace fs = std::filesystem;

// root joined with name, cleaned the way the scan reports paths.
std::string Join(const std::string& dir, const std::string& name) {
  std::string joined = (fs::path(dir) / name).lexically_normal().string();
  return joined.empty() ? std::string(".") : joined;
}

void Walk(const std::string& path, const fs::file_status& status, std::vector<std::string>& found) {
  if (DirectoryMode::IsConfPath(path)) found.push_back(path);
  if (status.type() != fs::file_type::directory) return;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A directory that cannot be read (or read to its end) is passed over
  // with what it gave.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string child = Join(path, name);
    std::error_code sec;
    const fs::file_status st = fs::symlink_status(child, sec);
    if (sec || st.type() == fs::file_type::not_found) continue;
    Walk(child, st, found);
  }
}

}  // namespace

struct DirectoryMode::Shared : std::enable_shared_from_this<Shared> {
  Shared(std::string dir, WatchOptions opts) : confdir(std::move(dir)), options(std::move(opts)) {
    if (!options.log) options.log = base::MainLogger();
  }

  void Scan() EXCLUDES(mu) {
    // The scan is directory mode's loop: it shows the process alive to the
    // observability endpoint, as it does to systemd's watchdog.
    (options.metrics ? options.metrics : metrics::Registry::Process())->Beat();
    // What the restarts and reconnections since the last scan freed goes
    // back to the system (memory_release.h).
    ReleaseFreedMemory();
    for (const auto& path : FindConfFiles(confdir)) {
      std::shared_ptr<ConfWatcher> watcher;
      {
        base::MutexLock lock(&mu);
        if (stopping) return;
        auto& entry = conf_files[path];
        if (entry) continue;
        options.log->Info("Found conf: {}", path);
        std::weak_ptr<Shared> weak = weak_from_this();
        watcher = ConfWatcher::Make(path, options, [weak, path](const base::Error& error) {
          if (auto self = weak.lock()) self->OnWatcherEnd(path, error);
        });
        entry = watcher;
      }
      // Each configuration starts on its own, concurrently with the others.
      base::Executor::Shared().Post([watcher] { watcher->Start(); });
    }
    if (options.notify_service) {
      std::size_t running = 0;
      {
        base::MutexLock lock(&mu);
        for (const auto& [path, watcher] : conf_files) running += watcher != nullptr;
      }
      base::NotifyStatus(fmt::format("{} configurations", running));
      base::NotifyReady();
      base::NotifyWatchdog();
    }
  }

  void OnWatcherEnd(const std::string& path, const base::Error& error) EXCLUDES(mu) {
    options.log->Info("{} is turned of because of {}", path, error.message());
    base::MutexLock lock(&mu);
    conf_files[path] = nullptr;
    ended.SignalAll();
  }

  // Every watcher has ended.
  bool AllEnded() const REQUIRES(mu) {
    for (const auto& [path, watcher] : conf_files) {
      if (watcher) return false;
    }
    return true;
  }

  // Set at construction.
  const std::string confdir;
  WatchOptions options;

  mutable base::Mutex mu;  // guards every field below
  base::CondVar ended;     // signalled when a watcher ends
  std::map<std::string, std::shared_ptr<ConfWatcher>> conf_files GUARDED_BY(mu);
  std::unique_ptr<base::Ticker> scan_ticker GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
};

DirectoryMode::DirectoryMode(std::string confdir, WatchOptions options)
    : shared_(std::make_shared<Shared>(std::move(confdir), std::move(options))) {}

DirectoryMode::~DirectoryMode() { Stop(); }

void DirectoryMode::Start() {
  std::weak_ptr<Shared> weak = shared_;
  auto ticker = std::make_unique<base::Ticker>(shared_->options.timings.directory_scan, [weak] {
    if (auto self = weak.lock()) self->Scan();
  });
  base::MutexLock lock(&shared_->mu);
  if (shared_->stopping || shared_->scan_ticker) return;
  shared_->scan_ticker = std::move(ticker);
}

void DirectoryMode::Stop() {
  std::unique_ptr<base::Ticker> ticker;
  std::vector<std::shared_ptr<ConfWatcher>> watchers;
  {
    base::MutexLock lock(&shared_->mu);
    shared_->stopping = true;
    ticker = std::move(shared_->scan_ticker);
  }
  // Waits for a scan under way; none starts after.
  ticker.reset();
  {
    base::MutexLock lock(&shared_->mu);
    for (const auto& [path, watcher] : shared_->conf_files) {
      if (watcher) watchers.push_back(watcher);
    }
  }
  for (const auto& w : watchers) w->Stop();
  base::MutexLock lock(&shared_->mu);
  while (!shared_->AllEnded()) shared_->ended.Wait(&shared_->mu);
}

std::vector<std::string> DirectoryMode::FindConfFiles(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(root, ec);
  if (ec || st.type() == fs::file_type::not_found) return found;
  Walk(root, st, found);
  return found;
}

bool DirectoryMode::IsConfPath(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
}

std::vector<std::string> DirectoryMode::Watched() const {
  std::vector<std::string> out;
  base::MutexLock lock(&shared_->mu);
  for (const auto& [path, watcher] : shared_->conf_files) {
    if (watcher) out.push_back(path);
  }
  return out;
}

}  // namespace daemons
