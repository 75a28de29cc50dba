// DirectoryMode: one daemon per configuration file of a directory tree, in
// one process (`daemon -confdir DIR`).
//
// Every directory_scan (5 s; the first scan one interval after Start) the
// tree is walked and each configuration file that has no running watcher
// gets one ("Found conf: %s"); a watcher that ends is logged ("%s is turned
// of because of %v") and forgotten, so the next scan that still finds the
// file starts it again. The scan is a ticker on the shared executor; each
// watcher runs its daemon in cycles (conf_watcher.h).
//
// The known-file map is shared by the scan and every watcher's end and is
// guarded by one lock, held for each lookup and update.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/conf_watcher.h"

namespace daemons {

class DirectoryMode {
 public:
  DirectoryMode(std::string confdir, WatchOptions options);
  // Stop.
  ~DirectoryMode();
  DirectoryMode(const DirectoryMode&) = delete;
  DirectoryMode& operator=(const DirectoryMode&) = delete;

  // Starts the scan ticker; returns at once.
  void Start();
  // Stops scanning and ends every watcher, destroying (not deprovisioning)
  // its daemon, and waits until all of them have ended: the program's stop
  // on SIGTERM or SIGINT.
  void Stop();

  // The configuration files of the tree at `root`, in walk order: the root
  // first, then each directory's entries in lexical order, depth first,
  // symbolic links not followed, unreadable entries passed over. A path
  // counts when it ends in ".json" (letter case included).
  static std::vector<std::string> FindConfFiles(const std::string& root);
  // Whether `path` names a configuration file by its name alone.
  static bool IsConfPath(const std::string& path);

  // The paths that have a watcher now, sorted.
  std::vector<std::string> Watched() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace daemons
