/*
 * Decides from stat results whether an account could use a directory, and words the finding for a
 * report, with a command that mends it where one applies. JudgeStateAccess walks the path from the
 * root down, remembers the deepest part that exists, then weighs either the directory itself or
 * that nearest parent. LookUpAccount and ProcessAccount build the accounts, whose uid and group
 * list are compared with each stat record. The first obstacle ends the judgement, so the text
 * names one problem at a time.
 */
#include "check/state_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace check {
namespace {

namespace fs = std::filesystem;

std::string UserName(uid_t uid) {
  // The strings in `pw` point into this buffer, so the name is copied into the returned string
  // before the buffer goes. An entry too long for it, or an id without one, falls back to "uid N".
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return fmt::format("uid {}", uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return fmt::format("gid {}", gid);
}

// "root:root, mode 0700"
std::string OwnerAndMode(const struct stat& st) {
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a directory's
  // 040700 prints as 0700.
  return fmt::format("owner {}:{}, mode {:04o}", UserName(st.st_uid), GroupName(st.st_gid),
                     st.st_mode & 07777);
}

// Whether `account` has all of `bits` (4 read, 2 write, 1 search) on a
// file: the owner's bits for its owner, the group's for a member, the
// others' otherwise, as the kernel weighs them. Root may do anything.
bool May(const Account& account, const struct stat& st, unsigned bits) {
  if (account.uid == 0) return true;
  unsigned granted;
  // Just one class counts, with no falling through: an owner whose own bits are 0 is refused even
  // where the group's would allow it.
  if (st.st_uid == account.uid) {
    granted = (st.st_mode >> 6) & 7u;
  } else if (std::find(account.groups.begin(), account.groups.end(), st.st_gid) !=
             account.groups.end()) {
    // For a group member, mode 0750 gives 5 here: a request for 1 (search) passes, one for 3
    // (write and search) does not, as 5 & 3 is 1.
    granted = (st.st_mode >> 3) & 7u;
  } else {
    granted = st.st_mode & 7u;
  }
  return (granted & bits) == bits;
}

std::string MakeCommand(const Account& a, const std::string& path) {
  return fmt::format("install -d -o {} -g {} -m 0700 {}", a.name, a.group, path);
}

std::string ChownCommand(const Account& a, const std::string& path) {
  return fmt::format("chown -R {}:{} {}", a.name, a.group, path);
}

// Whether `path` lies strictly below `root` (both normal and absolute).
bool Below(const fs::path& path, const fs::path& root) {
  // Compares whole path components, not characters, so /a/bc is not below /a/b. An equal path
  // leaves nothing after the root and is not below it either.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() && p != path.end();
}

bool AtOrAbove(const fs::path& path, const fs::path& root) {
  return path == root || Below(root, path);
}

}  // namespace

std::optional<Account> LookUpAccount(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  Account a;
  a.name = found->pw_name;
  a.uid = found->pw_uid;
  a.gid = found->pw_gid;
  a.group = GroupName(a.gid);
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // When the array is too small the call returns -1 and puts the needed count in `n`, so the
  // second call has room for all groups.
  if (::getgrouplist(a.name.c_str(), a.gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    ::getgrouplist(a.name.c_str(), a.gid, groups.data(), &n);
  }
  groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  a.groups = std::move(groups);
  if (std::find(a.groups.begin(), a.groups.end(), a.gid) == a.groups.end()) {
    a.groups.push_back(a.gid);
  }
  return a;
}

Account ProcessAccount() {
  Account a;
  a.uid = ::geteuid();
  a.gid = ::getegid();
  a.name = UserName(a.uid);
  a.group = GroupName(a.gid);
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    a.groups.resize(static_cast<std::size_t>(n));
    // The second resize trims to what was really fetched; a failure's -1 becomes an empty list.
    a.groups.resize(static_cast<std::size_t>(std::max(::getgroups(n, a.groups.data()), 0)));
  }
  // getgroups need not report the effective group, so it is added here; a duplicate does no harm
  // to a membership search.
  a.groups.push_back(a.gid);
  return a;
}

StateAccess JudgeStateAccess(const std::string& dir, const Account& account,
                             const std::string& units_state_root) {
  using Verdict = StateAccess::Verdict;
  const fs::path target = fs::absolute(fs::path(dir)).lexically_normal();
  const std::string path = target.string();
  // From the root down: the directories the account must pass through,
  // up to the first that does not exist.
  fs::path walked;
  fs::path nearest;  // the deepest that exists
  struct stat nearest_st {};
  bool exists = false;
  for (const fs::path& part : target) {
    if (part.empty()) continue;  // a trailing separator
    walked /= part;
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0) {
      // A missing part just ends the walk, with `nearest` at its parent. Other errors, such as a
      // refused search, mean this process cannot tell.
      if (errno == ENOENT) break;
      return {Verdict::kUnreadable,
              fmt::format("stat {}: {}", walked.string(), std::strerror(errno))};
    }
    if (walked == target) {
      exists = true;
      nearest = walked;
      nearest_st = st;
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      return {Verdict::kCannot, fmt::format("{} is not a directory", walked.string())};
    }
    if (!May(account, st, 1)) {
      return {Verdict::kCannot,
              fmt::format("{} cannot pass through {} ({}): give it search permission there or "
                          "choose a StateUrl it can reach",
                          account.name, walked.string(), OwnerAndMode(st))};
    }
    nearest = walked;
    nearest_st = st;
  }

  if (exists) {
    // The daemon tightens the directory and its files to 0700 and 0600,
    // which only their owner may do, so the account must own them all.
    if (account.uid != 0 && nearest_st.st_uid != account.uid) {
      return {Verdict::kCannot, fmt::format("{} cannot open it ({}); run: {}", account.name,
                                            OwnerAndMode(nearest_st), ChownCommand(account, path))};
    }
    if (!May(account, nearest_st, 7)) {
      return {Verdict::kCannot, fmt::format("{} cannot open it ({}); run: chmod 0700 {}",
                                            account.name, OwnerAndMode(nearest_st), path)};
    }
    if (account.uid != 0) {
      std::error_code ec;
      for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // lstat judges a symbolic link by its own owner, not its target's.
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid == account.uid) continue;
        return {Verdict::kCannot,
                fmt::format("{} cannot open the store in it: {} is not its ({}); run: {}",
                            account.name, it->path().filename().string(), OwnerAndMode(st),
                            ChownCommand(account, path))};
      }
    }
    return {Verdict::kOpens,
            fmt::format("{} can open it ({})", account.name, OwnerAndMode(nearest_st))};
  }

  // Missing: the daemon makes it, and its missing parents, at its start.
  const std::string parent = nearest.string();
  // Creating an entry takes write and search (2 + 1) on the parent; a root-owned 0755 parent
  // grants others 5, which lacks write.
  if (May(account, nearest_st, 3)) {
    return {Verdict::kMakes,
            fmt::format("it does not exist yet: {} can make it in {} ({}), as the daemon does at "
                        "its start",
                        account.name, parent, OwnerAndMode(nearest_st))};
  }
  if (!units_state_root.empty()) {
    const fs::path root = fs::path(units_state_root).lexically_normal();
    // With the root /var/lib/x, a missing /var/lib/x/a passes while /var/lib is the nearest
    // parent. Once /var/lib/x/a exists, a missing /var/lib/x/a/b does not, because its nearest
    // parent lies below the root.
    if (Below(target, root) && AtOrAbove(nearest, root)) {
      return {Verdict::kUnitMakes,
              fmt::format("it does not exist yet: systemd makes the unit's state folder below {} "
                          "for {} at the unit's first start (StateDirectory=), and the daemon "
                          "makes the rest",
                          root.string(), account.name)};
    }
  }
  return {Verdict::kCannot,
          fmt::format("{} cannot make it: its nearest existing parent {} is not writable to it "
                      "({}); run: {}",
                      account.name, parent, OwnerAndMode(nearest_st), MakeCommand(account, path))};
}

}  // namespace check
