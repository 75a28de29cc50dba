/*
 * Turns the cluster settings from text into a checked ClusterOptions, and a lease time into the
 * timings of ownership. MakeClusterOptions stops at the first setting that fails: the endpoints
 * decide whether cluster mode is on, then come the names, the lease time, the TLS pair and last
 * the password, which is read from disk. The TLS files are not opened here, only their paths are
 * passed on. TimingsFor stands apart and needs nothing but the lease time.
 */
#include "cluster/cluster_options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace cluster {
namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  // Text of blanks only has no first character to keep, and substr would throw if it were given
  // npos as its start.
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  // For two blanks, "a b" and one more blank, first is 2 and last is 4, so 3 characters are kept,
  // the inner blank among them.
  return s.substr(first, last - first + 1);
}

// Keeps each part as it was written, scheme included, because the scheme later decides between TLS
// and plain text. Empty parts are skipped, so "a:1,,b:2," gives two endpoints, and "" or "," gives
// an empty list, which the caller takes as cluster mode off.
base::Result<std::vector<std::string>> ParseEndpoints(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) {
    part = Trim(part);
    if (part.empty()) continue;
    // The scheme is cut from a copy used for the check alone: its slashes would fail the test for
    // '/' below.
    std::string rest = part;
    for (const char* scheme : {"http://", "https://"}) {
      if (rest.rfind(scheme, 0) == 0) rest = rest.substr(std::char_traits<char>::length(scheme));
    }
    // The last colon is the one before the port, so "[::1]:2379" is split at index 5 and not
    // inside the address.
    const auto colon = rest.rfind(':');
    // Turns down "host" (no colon), ":2379" (no host), "host:" (no port) and "host:2379/x" (a
    // path).
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size() ||
        rest.find('/') != std::string::npos) {
      return base::Fail(fmt::format("-etcd-endpoints: \"{}\" is not host:port", part));
    }
    out.push_back(part);
  }
  return out;
}

// Takes its text by value, since it cuts the "s" off while the caller still quotes the original.
// The error text is only the end of a sentence that the caller begins with the option and its
// value.
base::Result<std::chrono::seconds> ParseTtl(std::string text) {
  if (!text.empty() && text.back() == 's') text.pop_back();
  long value = 0;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data(), last, value);
  // from_chars stops at the first character that is no digit without calling it an error, so "5x"
  // is caught by end != last. A number too large for long sets ec.
  if (text.empty() || ec != std::errc() || end != last || value < 1 || value > 3600) {
    return base::Fail("not a whole number of seconds from 1 to 3600");
  }
  return std::chrono::seconds(value);
}

base::Result<std::string> ReadPassword(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("{} {}: cannot be read", what, path));
  std::stringstream ss;
  // An empty file makes this insertion set ss's fail bit, but str() still gives "", which is
  // reported below as empty.
  ss << in.rdbuf();
  std::string pw = ss.str();
  // One line break at the end is the file's, not the password's.
  if (!pw.empty() && pw.back() == '\n') pw.pop_back();
  // Comes after the '\n' so that a "\r\n" ending goes as a whole; of two line breaks at the end,
  // the first stays in the password.
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  if (pw.empty()) return base::Fail(fmt::format("{} {}: is empty", what, path));
  return pw;
}

}  // namespace

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  // Compares with ASCII ranges because isalnum depends on the locale and is undefined for negative
  // char values.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string HostName() {
  // Zeroed, and gethostname is given one byte less than the size, so a name cut short still ends
  // in a null byte.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

base::Result<std::optional<ClusterOptions>> MakeClusterOptions(const ClusterFlags& flags,
                                                               const std::string& credentials_dir) {
  auto endpoints = ParseEndpoints(flags.endpoints);
  if (!endpoints) return base::Fail(endpoints.error());
  if (endpoints->empty()) {
    // Cluster settings without endpoints would be silently ignored.
    for (const auto& [name, value] : {std::pair{"-cluster", &flags.cluster},
                                      {"-node", &flags.node},
                                      {"-lease-ttl", &flags.lease_ttl},
                                      {"-etcd-user", &flags.user},
                                      {"-etcd-password-file", &flags.password_file},
                                      {"-etcd-ca-file", &flags.ca_file},
                                      {"-etcd-cert-file", &flags.cert_file},
                                      {"-etcd-key-file", &flags.key_file}}) {
      // The list's order decides which option is named: with both -node and -etcd-user given, the
      // error names -node.
      if (!value->empty()) {
        return base::Fail(fmt::format("{} is given without -etcd-endpoints", name));
      }
    }
    // A success that holds an empty optional: cluster mode is off, which callers must tell apart
    // from a failure.
    return std::optional<ClusterOptions>();
  }
  ClusterOptions o;
  o.endpoints = std::move(*endpoints);
  if (!flags.cluster.empty()) o.cluster = flags.cluster;
  if (!IsPlainName(o.cluster)) {
    return base::Fail(fmt::format(
        "-cluster: \"{}\" is not a name of 1 to 128 letters, digits, '.', '_' or '-'", o.cluster));
  }
  // The host name passes the same check as a given one, so a machine whose name has other
  // characters needs -node.
  o.node = flags.node.empty() ? HostName() : flags.node;
  if (!IsPlainName(o.node)) {
    return base::Fail(fmt::format(
        "-node: \"{}\" is not a name of 1 to 128 letters, digits, '.', '_' or '-'", o.node));
  }
  if (!flags.lease_ttl.empty()) {
    auto ttl = ParseTtl(flags.lease_ttl);
    if (!ttl) {
      return base::Fail(
          fmt::format("-lease-ttl: \"{}\" is {}", flags.lease_ttl, ttl.error().message()));
    }
    o.lease_ttl = *ttl;
  }
  o.ca_file = flags.ca_file;
  o.cert_file = flags.cert_file;
  o.key_file = flags.key_file;
  // True when just one of the two is empty; both or neither is accepted.
  if (o.cert_file.empty() != o.key_file.empty()) {
    return base::Fail("-etcd-cert-file and -etcd-key-file go together");
  }
  o.user = flags.user;
  if (!flags.password_file.empty()) {
    if (o.user.empty()) return base::Fail("-etcd-password-file is given without -etcd-user");
    auto pw = ReadPassword(flags.password_file, "etcd password file");
    if (!pw) return base::Fail(pw.error());
    o.password = std::move(*pw);
  } else if (!o.user.empty()) {
    // Stays empty without a credentials directory, as the joined path would otherwise point at the
    // root directory.
    const std::string credential =
        credentials_dir.empty() ? "" : credentials_dir + "/" + kPasswordCredential;
    // Opened once just to see that it is there, so that a missing credential gets the message
    // naming both ways to give a password.
    if (credential.empty() || !std::ifstream(credential)) {
      return base::Fail(
          fmt::format("-etcd-user {}: no password: give -etcd-password-file (or {}) or the systemd "
                      "credential {}",
                      o.user, kPasswordFileEnv, kPasswordCredential));
    }
    auto pw = ReadPassword(credential, "etcd password credential");
    if (!pw) return base::Fail(pw.error());
    o.password = std::move(*pw);
  }
  return std::optional<ClusterOptions>(std::move(o));
}

// Sets every duration of the struct, so those initial values do not survive; only handover_limit
// keeps its own. A lease of 5 s gives keepalive_period 1666 ms, keepalive_retry 500, hold_down
// 15000, startup_settle 2000 (2500 capped) and etcd_retry 1000 (1250 capped).
OwnershipTimings TimingsFor(std::chrono::seconds lease_ttl) {
  using std::chrono::milliseconds;
  // Converted before any division: 5 s / 3 in whole seconds would be 1 s, not 1666 ms.
  const milliseconds ttl = lease_ttl;
  OwnershipTimings t;
  t.lease_ttl = ttl;
  t.keepalive_period = ttl / 3;
  t.keepalive_retry = std::clamp(ttl / 10, milliseconds(100), milliseconds(500));
  t.hold_down = ttl * 3;
  t.claim_fallback = ttl;
  t.startup_settle = std::min(ttl / 2, milliseconds(2000));
  t.retry_after = std::max(ttl, milliseconds(5000));
  t.etcd_retry = std::clamp(ttl / 4, milliseconds(100), milliseconds(1000));
  return t;
}

}  // namespace cluster
