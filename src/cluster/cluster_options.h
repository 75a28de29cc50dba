// ClusterOptions: cluster mode's process-level settings, and the timings
// of site ownership that follow from the lease's time to live.
//
// Cluster mode is on when etcd endpoints are given. The settings come from
// the command line, or, for an option not given there, from its
// environment variable (the systemd units set those). The etcd password is
// never an option's or a variable's value: it is read from a file
// (-etcd-password-file) or the systemd credential "etcd-password".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace cluster {

// The settings as text, from the command line or the environment; empty:
// not given.
struct ClusterFlags {
  std::string endpoints;      // -etcd-endpoints: comma-separated host:port or URL
  std::string cluster;        // -cluster
  std::string node;           // -node
  std::string lease_ttl;      // -lease-ttl: whole seconds ("5" or "5s")
  std::string ca_file;        // -etcd-ca-file
  std::string cert_file;      // -etcd-cert-file
  std::string key_file;       // -etcd-key-file
  std::string user;           // -etcd-user
  std::string password_file;  // -etcd-password-file
};

// The environment variable of each setting.
inline constexpr const char* kEndpointsEnv = "ONGUARD_BRIDGE_ETCD_ENDPOINTS";
inline constexpr const char* kClusterEnv = "ONGUARD_BRIDGE_CLUSTER";
inline constexpr const char* kNodeEnv = "ONGUARD_BRIDGE_NODE";
inline constexpr const char* kLeaseTtlEnv = "ONGUARD_BRIDGE_LEASE_TTL";
inline constexpr const char* kCaFileEnv = "ONGUARD_BRIDGE_ETCD_CA_FILE";
inline constexpr const char* kCertFileEnv = "ONGUARD_BRIDGE_ETCD_CERT_FILE";
inline constexpr const char* kKeyFileEnv = "ONGUARD_BRIDGE_ETCD_KEY_FILE";
inline constexpr const char* kUserEnv = "ONGUARD_BRIDGE_ETCD_USER";
inline constexpr const char* kPasswordFileEnv = "ONGUARD_BRIDGE_ETCD_PASSWORD_FILE";
// The systemd credential holding the password
// (LoadCredential=etcd-password:/etc/onguard-bridge/etcd-password).
inline constexpr const char* kPasswordCredential = "etcd-password";

inline constexpr const char* kDefaultCluster = "default";
inline constexpr std::chrono::seconds kDefaultLeaseTtl{5};

struct ClusterOptions {
  std::vector<std::string> endpoints;
  std::string ca_file, cert_file, key_file;
  std::string user, password;
  std::string cluster = kDefaultCluster;
  std::string node;  // this host's name; the host name by default
  std::chrono::seconds lease_ttl = kDefaultLeaseTtl;
};

// Reads the settings; nullopt when no endpoint is given (cluster mode
// off). `credentials_dir` is $CREDENTIALS_DIRECTORY (empty: none). A
// value that cannot be used is an error naming its option.
base::Result<std::optional<ClusterOptions>> MakeClusterOptions(const ClusterFlags& flags,
                                                               const std::string& credentials_dir);

// Whether `name` may be a cluster or node name: 1 to 128 of A-Z a-z 0-9 . _ -
// (a key's part, and a label operators read).
bool IsPlainName(const std::string& name);

// The machine's host name (gethostname), or "localhost" when it has none.
std::string HostName();

// How ownership times what it does, all from the lease's time to live.
struct OwnershipTimings {
  std::chrono::milliseconds lease_ttl{5000};
  // A keep-alive about every ttl / 3; after a failed one, again every
  // keepalive_retry, so a lease is refreshed soon after etcd is back.
  std::chrono::milliseconds keepalive_period{1666};
  std::chrono::milliseconds keepalive_retry{250};
  // A host joined must have been alive this long before sites are handed
  // over to it (a host that flaps makes no site move).
  std::chrono::milliseconds hold_down{15000};
  // The k-th host of an ownerless site's preference claims it after k of
  // these (the first at once).
  std::chrono::milliseconds claim_fallback{5000};
  // A starting host waits this long before its first claims, so that hosts
  // started together see each other and claim their own shares.
  std::chrono::milliseconds startup_settle{1000};
  // A site whose daemon ended by a fault here is started again after this.
  std::chrono::milliseconds retry_after{5000};
  // How often a host whose etcd calls fail tries again, and the period of
  // a full read of hosts and owners when the watches are down.
  std::chrono::milliseconds etcd_retry{500};
  // How many sites one host hands over at a time.
  int handover_limit = 2;
};

OwnershipTimings TimingsFor(std::chrono::seconds lease_ttl);

}  // namespace cluster
