/*
 * Collects the ".json" paths of a tree by a recursive walk. FindConfFiles checks that the root
 * exists and hands it to Walk, which tests each path by name, then sorts and descends into
 * directories.
 */
#include "config/conf_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace config {
namespace {

namespace fs = std::filesystem;

void Walk(const std::string& path, const fs::file_status& status, std::vector<std::string>& found) {
  // The name is tested before the type, so a directory called "x.json" is listed and still walked.
  if (IsConfPath(path)) found.push_back(path);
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
    const std::string child = JoinConfPath(path, name);
    std::error_code sec;
    // symlink_status reports the link itself, so a linked directory is never entered and cannot
    // cause a loop, while a link whose name ends in ".json" is still listed.
    const fs::file_status st = fs::symlink_status(child, sec);
    if (sec || st.type() == fs::file_type::not_found) continue;
    Walk(child, st, found);
  }
}

}  // namespace

std::vector<std::string> FindConfFiles(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(root, ec);
  if (ec || st.type() == fs::file_type::not_found) return found;
  Walk(root, st, found);
  return found;
}

bool IsConfPath(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
}

std::string JoinConfPath(const std::string& dir, const std::string& name) {
  std::string joined = (fs::path(dir) / name).lexically_normal().string();
  return joined.empty() ? std::string(".") : joined;
}

}  // namespace config
