#include "dirmode/directory_mode.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/notify.h"
#include "base/ticker.h"
#include "cluster/etcd_state_store.h"
#include "cluster/keys.h"
#include "config/conf_files.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/memory_release.h"

namespace dirmode {
namespace {

namespace fs = std::filesystem;

base::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text the end of a fenced site's watcher carries.
constexpr const char* kFencedText = "the site is owned by another host now";

}  // namespace

struct DirectoryMode::Shared : std::enable_shared_from_this<Shared>, cluster::SiteRunner {
  Shared(std::string dir, WatchOptions opts, std::optional<DirectoryCluster> c)
      : confdir(std::move(dir)), options(std::move(opts)), cluster(std::move(c)) {
    if (!options.log) options.log = base::MainLogger();
    if (cluster) {
      if (!cluster->ownership.log) cluster->ownership.log = options.log;
      if (!cluster->ownership.metrics) cluster->ownership.metrics = options.metrics;
      ownership = std::make_unique<cluster::Ownership>(cluster->client, cluster->ownership, this);
    }
  }

  // ---- Cluster mode ----------------------------------------------------------------

  // A site that runs here: its watcher's end tells ownership how it ended.
  struct ClusterSite {
    std::string site;
    std::int64_t token = 0;
    bool stop_asked = false;
    bool fenced = false;
  };

  void ClusterScan() EXCLUDES(mu) {
    (options.metrics ? options.metrics : metrics::Registry::Process())->Beat();
    daemons::ReleaseFreedMemory();
    auto sites = LocalSites(confdir, options.password_key);
    std::size_t running;
    {
      base::MutexLock lock(&mu);
      if (stopping) return;
      site_paths.clear();
      for (const auto& [site, local] : sites) site_paths[site] = local.conf_path;
      running = cluster_sites.size();
    }
    ownership->SetLocalSites(std::move(sites));
    if (options.notify_service) {
      base::NotifyStatus(fmt::format("{} configurations", running));
      base::NotifyReady();
      base::NotifyWatchdog();
    }
  }

  // From ownership's control thread: never waits.
  void StartSite(const cluster::SiteRunner::Start& start) override EXCLUDES(mu) {
    std::shared_ptr<ConfWatcher> watcher;
    {
      base::MutexLock lock(&mu);
      if (stopping) return;
      auto p = site_paths.find(start.site);
      const std::string path =
          p != site_paths.end() ? p->second : config::JoinConfPath(confdir, start.site);
      auto& entry = conf_files[path];
      if (entry) {
        // The last watcher of this path has not ended yet: ownership hears
        // of it as of a daemon that failed, and tries again later.
        options.log->Info("{}: still stopping; started again later", path);
        std::weak_ptr<Shared> weak = weak_from_this();
        base::Executor::Shared().Post([weak, start] {
          if (auto self = weak.lock()) {
            self->ownership->SiteEnded(start.site, cluster::SiteEnd::kFailed, start.token);
          }
        });
        return;
      }
      options.log->Info("Found conf: {}", path);
      WatchOptions per = options;
      std::weak_ptr<Shared> weak = weak_from_this();
      const std::string prefix = cluster::Prefix(cluster->ownership.cluster);
      cluster::EtcdStateStore::Options store_options;
      store_options.log = daemons::DaemonLogger(options.log, path);
      // A confirmation of the ownership stands for a third of the lease at
      // most, so it never outlives the lease.
      store_options.ownership_bound = std::min<std::chrono::milliseconds>(
          store_options.ownership_bound, cluster->ownership.timings.lease_ttl / 3);
      per.open_store =
          [client = cluster->client, prefix, site = start.site, token = start.token, store_options](
              const config::Config& config) -> base::Result<std::shared_ptr<state::StateStore>> {
        // A site that ran on one host with its state in StateUrl brings that
        // state along at its first claim.
        std::string import_dir;
        if (auto dir = config::StateDirectory(config.StateUrl)) import_dir = *dir;
        auto store =
            cluster::EtcdStateStore::Open(client, prefix, site, token, import_dir, store_options);
        if (!store) return base::Fail(store.error());
        return std::shared_ptr<state::StateStore>(std::move(*store));
      };
      per.on_fenced = [weak, path] {
        if (auto self = weak.lock()) self->OnFenced(path);
      };
      per.connect_at_once = start.connect_at_once;
      watcher = ConfWatcher::Make(path, per, [weak, path](const base::Error& error) {
        if (auto self = weak.lock()) self->OnSiteEnd(path, error);
      });
      entry = watcher;
      cluster_sites[path] = ClusterSite{start.site, start.token};
    }
    base::Executor::Shared().Post([watcher] { watcher->Start(); });
  }

  void StopSite(const std::string& site) override EXCLUDES(mu) {
    std::shared_ptr<ConfWatcher> watcher;
    {
      base::MutexLock lock(&mu);
      for (auto& [path, s] : cluster_sites) {
        if (s.site != site) continue;
        s.stop_asked = true;
        watcher = conf_files[path];
      }
    }
    if (watcher) watcher->Stop();
  }

  // A state write of the site's daemon was refused: another host owns it.
  void OnFenced(const std::string& path) EXCLUDES(mu) {
    std::shared_ptr<ConfWatcher> watcher;
    {
      base::MutexLock lock(&mu);
      auto it = cluster_sites.find(path);
      if (it == cluster_sites.end()) return;
      it->second.fenced = true;
      watcher = conf_files[path];
    }
    if (watcher) watcher->Stop();
  }

  void OnSiteEnd(const std::string& path, const base::Error& error) EXCLUDES(mu) {
    ClusterSite s;
    {
      base::MutexLock lock(&mu);
      auto it = cluster_sites.find(path);
      if (it != cluster_sites.end()) {
        s = it->second;
        cluster_sites.erase(it);
      }
    }
    const bool fenced = s.fenced || error.Is(base::ErrorKind::kFenced);
    options.log->Info(
        "{} is turned of because of {}", path,
        fenced && !error.Is(base::ErrorKind::kFenced) ? std::string(kFencedText) : error.message());
    cluster::SiteEnd how = cluster::SiteEnd::kFailed;
    if (fenced) {
      how = cluster::SiteEnd::kFenced;
    } else if (error.message() == kConfDeletedText) {
      how = cluster::SiteEnd::kDeprovisioned;
    } else if (s.stop_asked) {
      how = cluster::SiteEnd::kStopped;
    }
    // The map entry goes before ownership hears of the end, so that a claim
    // that follows finds the path free.
    {
      base::MutexLock lock(&mu);
      conf_files[path] = nullptr;
      ended.SignalAll();
    }
    if (!s.site.empty()) ownership->SiteEnded(s.site, how, s.token);
  }

  void Scan() EXCLUDES(mu) {
    // The scan is directory mode's loop: it shows the process alive to the
    // observability endpoint, as it does to systemd's watchdog.
    (options.metrics ? options.metrics : metrics::Registry::Process())->Beat();
    // What the restarts and reconnections since the last scan freed goes
    // back to the system (memory_release.h).
    daemons::ReleaseFreedMemory();
    const std::vector<std::string> files = config::FindConfFiles(confdir);
    {
      // A file that is gone is no longer the status page's concern.
      base::MutexLock lock(&mu);
      found = std::set<std::string>(files.begin(), files.end());
      for (auto it = end_errors.begin(); it != end_errors.end();) {
        it = found.count(it->first) == 0 ? end_errors.erase(it) : std::next(it);
      }
    }
    for (const auto& path : files) {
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
    end_errors[path] = EndError{error.message(), std::chrono::system_clock::now()};
    ended.SignalAll();
  }

  // The status page's rows of the files that have no watcher now, each
  // with the error its last watcher ended with (until the next scan starts
  // it again). Called under the registry's lock: only this one is taken.
  std::vector<metrics::SiteStatus> NotRunning() const EXCLUDES(mu) {
    std::vector<metrics::SiteStatus> rows;
    base::MutexLock lock(&mu);
    if (stopping) return rows;
    for (const auto& [path, end] : end_errors) {
      auto it = conf_files.find(path);
      if (it != conf_files.end() && it->second) continue;
      metrics::SiteStatus row;
      row.conf = path;
      row.state = "not running";
      row.last_error = end.text;
      row.last_error_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(end.at.time_since_epoch()).count();
      row.problems.push_back("not running: " + end.text);
      rows.push_back(std::move(row));
    }
    return rows;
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
  std::optional<DirectoryCluster> cluster;
  std::unique_ptr<cluster::Ownership> ownership;  // cluster mode

  mutable base::Mutex mu;  // guards every field below
  // Cluster mode: the sites that run here, by path, and each site's path
  // as the last scan found it.
  std::map<std::string, ClusterSite> cluster_sites GUARDED_BY(mu);
  std::map<std::string, std::string> site_paths GUARDED_BY(mu);
  base::CondVar ended;  // signalled when a watcher ends
  std::map<std::string, std::shared_ptr<ConfWatcher>> conf_files GUARDED_BY(mu);
  std::unique_ptr<base::Ticker> scan_ticker GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  // What the last scan found, and why the last watcher of a file ended.
  struct EndError {
    std::string text;
    std::chrono::system_clock::time_point at;
  };
  std::set<std::string> found GUARDED_BY(mu);
  std::map<std::string, EndError> end_errors GUARDED_BY(mu);
  // The files that do not run, shown on the status page (not in cluster
  // mode: there a file without a watcher runs on another host).
  std::unique_ptr<metrics::Registry::RowSourceHandle> not_running_rows;
};

DirectoryMode::DirectoryMode(std::string confdir, WatchOptions options)
    : shared_(std::make_shared<Shared>(std::move(confdir), std::move(options), std::nullopt)) {}

DirectoryMode::DirectoryMode(std::string confdir, WatchOptions options, DirectoryCluster cluster)
    : shared_(
          std::make_shared<Shared>(std::move(confdir), std::move(options), std::move(cluster))) {}

DirectoryMode::~DirectoryMode() { Stop(); }

void DirectoryMode::Start() {
  std::weak_ptr<Shared> weak = shared_;
  const bool cluster = shared_->ownership != nullptr;
  auto ticker = std::make_unique<base::Ticker>(shared_->options.timings.directory_scan, [weak] {
    if (auto self = weak.lock()) self->ownership ? self->ClusterScan() : self->Scan();
  });
  {
    base::MutexLock lock(&shared_->mu);
    if (shared_->stopping || shared_->scan_ticker) return;
    shared_->scan_ticker = std::move(ticker);
  }
  if (!cluster) {
    shared_->not_running_rows = metrics::Registry::AddRowSource(
        shared_->options.metrics ? shared_->options.metrics : metrics::Registry::Process(),
        [weak]() -> std::vector<metrics::SiteStatus> {
          auto self = weak.lock();
          return self ? self->NotRunning() : std::vector<metrics::SiteStatus>{};
        });
  }
  if (cluster) {
    // A host that takes sites over must know its tree at once, not one
    // scan period later.
    shared_->ownership->Start();
    base::Executor::Shared().Post([weak] {
      if (auto self = weak.lock()) self->ClusterScan();
    });
  }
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
  shared_->not_running_rows.reset();
  // Ownership gives its sites up in order (their daemons destroyed, their
  // owner keys deleted) and revokes the lease.
  if (shared_->ownership) shared_->ownership->Stop();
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

std::string DirectoryMode::SiteId(const std::string& confdir, const std::string& path) {
  const fs::path root = fs::path(confdir).lexically_normal();
  const fs::path p = fs::path(path).lexically_normal();
  if (p == root) return p.filename().string();
  return p.lexically_relative(root).string();
}

std::map<std::string, cluster::LocalSite> DirectoryMode::LocalSites(
    const std::string& confdir, const std::optional<config::PasswordKey>& key) {
  std::map<std::string, cluster::LocalSite> sites;
  for (const std::string& path : config::FindConfFiles(confdir)) {
    cluster::LocalSite& s = sites[SiteId(confdir, path)];
    s.conf_path = path;
    auto conf = ReadWhole(path);
    if (!conf) {
      s.problem = conf.error().message();
      continue;
    }
    auto config = config::LoadConfig(config::FileLocation(path), key);
    if (!config) {
      s.problem = config.error().message();
      continue;
    }
    auto devices = config::WatchedPath("DevicesUrl", config->DevicesUrl);
    auto events = config::WatchedPath("AlarmsUrl", config->AlarmsUrl);
    if (!devices || !events) {
      s.problem = (!devices ? devices : events).error().message();
      continue;
    }
    auto devices_text = ReadWhole(*devices);
    auto events_text = ReadWhole(*events);
    if (!devices_text || !events_text) {
      s.problem = (!devices_text ? devices_text : events_text).error().message();
      continue;
    }
    s.conf_hash = cluster::ConfHash(*conf, *devices_text, *events_text);
  }
  return sites;
}

cluster::Ownership* DirectoryMode::ownership() const { return shared_->ownership.get(); }

std::vector<std::string> DirectoryMode::Watched() const {
  std::vector<std::string> out;
  base::MutexLock lock(&shared_->mu);
  for (const auto& [path, watcher] : shared_->conf_files) {
    if (watcher) out.push_back(path);
  }
  return out;
}

}  // namespace dirmode
