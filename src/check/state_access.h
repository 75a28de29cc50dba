// Whether the account a daemon runs as could open or make its state
// directory, judged from the file system's owners and modes without
// touching anything: `check` usually runs as root, while the units run as
// their own account, and a directory that root makes (0700) is one that
// account can never open.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace check {

// An account as the kernel weighs it for file access.
struct Account {
  std::string name;  // the user name, or "uid N"
  uid_t uid = 0;
  gid_t gid = 0;
  std::string group;          // the primary group's name, or "gid N"
  std::vector<gid_t> groups;  // every group, the primary one included
};

// The account of that name from the user database; nothing when there is
// none.
std::optional<Account> LookUpAccount(const std::string& name);
// The account this process runs as.
Account ProcessAccount();

struct StateAccess {
  enum class Verdict {
    kOpens,       // the directory exists and the account can open it
    kMakes,       // it does not exist; the account can make it, as the daemon does
    kUnitMakes,   // it does not exist; the units' StateDirectory= makes its folder first
    kCannot,      // the account can neither open nor make it
    kUnreadable,  // this process cannot look (the text says why)
  };
  Verdict verdict = Verdict::kUnreadable;
  // For the report: what was found, and for kCannot what to run.
  std::string text;
};

// Judges `dir` (absolute or relative to the working directory) for
// `account`. `units_state_root` is the folder below which the units'
// StateDirectory= lies (systemd makes it, or the instance's folder in it,
// and hands it to the account at the unit's start): a directory below it
// whose nearest existing parent is that folder or above it is made for the
// account at the first start.
StateAccess JudgeStateAccess(const std::string& dir, const Account& account,
                             const std::string& units_state_root);

}  // namespace check
