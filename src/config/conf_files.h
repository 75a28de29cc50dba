// The configuration files of a directory tree: which paths count as one,
// and how a tree is walked for them. Directory mode runs a daemon for each
// file found; the dry run and the cluster command list the same files, so
// all three walk the tree by this one rule.
#pragma once

#include <string>
#include <vector>

namespace config {

// The configuration files of the tree at `root`, in walk order: the root
// first, then each directory's entries in lexical order, depth first,
// symbolic links not followed, unreadable entries passed over. A path
// counts when it ends in ".json" (letter case included).
std::vector<std::string> FindConfFiles(const std::string& root);

// Whether `path` names a configuration file by its name alone.
bool IsConfPath(const std::string& path);

// `name` under `dir`, spelled as FindConfFiles spells the paths it finds
// (lexically normal; "." for nothing).
std::string JoinConfPath(const std::string& dir, const std::string& name);

}  // namespace config
