// DirectoryMode: one daemon per configuration file of a directory tree, in
// one process (`daemon -confdir DIR`).
//
// Every directory_scan (5 s; the first scan one interval after Start) the
// tree is walked (config::FindConfFiles) and each configuration file that
// has no running watcher gets one ("Found conf: %s"); a watcher that ends
// is logged ("%s is turned of because of %v") and forgotten, so the next
// scan that still finds the file starts it again. The scan is a ticker on
// the shared executor; each watcher runs its daemon in cycles
// (conf_watcher.h).
//
// The known-file map is shared by the scan and every watcher's end and is
// guarded by one lock, held for each lookup and update.
//
// Cluster mode (DirectoryCluster given): the scan runs at once at Start and
// then every directory_scan, and only tells site ownership
// (cluster/ownership.h) which sites the tree holds and their hashes; a
// site's watcher starts when ownership claims the site for this host and
// ends when ownership gives it up. A site is its file's path relative to
// the directory. Its daemon keeps its state in etcd, each write fenced by
// the ownership's token (a fenced write ends the watcher at once), and a
// site taken over from another host connects at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/ownership.h"
#include "cluster/planner.h"
#include "dirmode/conf_watcher.h"

namespace cluster {
class EtcdClient;
}

namespace dirmode {

// What directory mode needs to run as one host of a cluster.
struct DirectoryCluster {
  std::shared_ptr<cluster::EtcdClient> client;
  cluster::Ownership::Options ownership;
};

class DirectoryMode {
 public:
  DirectoryMode(std::string confdir, WatchOptions options);
  // One host of a cluster.
  DirectoryMode(std::string confdir, WatchOptions options, DirectoryCluster cluster);
  // Stop.
  ~DirectoryMode();
  DirectoryMode(const DirectoryMode&) = delete;
  DirectoryMode& operator=(const DirectoryMode&) = delete;

  // Starts the scan ticker; returns at once.
  void Start();
  // Stops scanning and ends every watcher, destroying (not deprovisioning)
  // its daemon, and waits until all of them have ended: the program's stop
  // on SIGTERM or SIGINT. In cluster mode the owner keys are deleted as the
  // daemons go down, so the other hosts take the sites over at once, and
  // the host's lease is revoked.
  void Stop();

  // The paths that have a watcher now, sorted.
  std::vector<std::string> Watched() const;

  // Cluster mode: a site's id, the path of its configuration file
  // relative to `confdir` (when `confdir` is the file itself: its base
  // name).
  static std::string SiteId(const std::string& confdir, const std::string& path);
  // Cluster mode: the sites of the tree at `confdir`, each with the hash of
  // its configuration and mapping files, or why it cannot run here.
  static std::map<std::string, cluster::LocalSite> LocalSites(
      const std::string& confdir, const std::optional<config::PasswordKey>& key);
  // Cluster mode: this host's ownership (null otherwise).
  cluster::Ownership* ownership() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace dirmode
