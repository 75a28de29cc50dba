// The keys cluster mode keeps in etcd, under the cluster's prefix
// P = "/onguard-bridge/<cluster>/", and the records they hold (JSON):
//
//   P "hosts/" <node>      {"node":..,"since":unix_s,"version":..}
//                          one per live host, under the host's lease
//   P "owners/" <site>     {"node":..,"since":unix_s,"conf_hash":"<sha256 hex>"}
//                          the site's owner, under the owner's lease; its
//                          create revision is the ownership's fencing token
//   P "handover/" <site>   {"node":..,"since":unix_s}
//                          a host that the site is now assigned to asks its
//                          owner to hand it over; under the asker's lease
//   P "state/" <site>      the site's daemon state (the etcd state store)
//
// A site is its configuration file's path relative to -confdir (for a
// -conf daemon, the file's base name). Keys are used as they are: a site
// id is a relative path, and '/' is an ordinary byte in an etcd key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cluster {

class Keys {
 public:
  explicit Keys(std::string cluster);

  const std::string& prefix() const { return prefix_; }
  std::string HostsPrefix() const { return prefix_ + "hosts/"; }
  std::string OwnersPrefix() const { return prefix_ + "owners/"; }
  std::string HandoversPrefix() const { return prefix_ + "handover/"; }
  std::string StatesPrefix() const { return prefix_ + "state/"; }
  std::string Host(const std::string& node) const { return HostsPrefix() + node; }
  std::string Owner(const std::string& site) const { return OwnersPrefix() + site; }
  std::string Handover(const std::string& site) const { return HandoversPrefix() + site; }
  std::string State(const std::string& site) const { return StatesPrefix() + site; }
  // A probe key of `-cmd check` (written and deleted again).
  std::string Probe(const std::string& node) const { return prefix_ + "probe/" + node; }

  // What follows `under` in `key`, when the key lies under it.
  static std::optional<std::string> Below(std::string_view key, std::string_view under);

 private:
  std::string prefix_;
};

// "/onguard-bridge/<cluster>/".
std::string Prefix(const std::string& cluster);

struct HostRecord {
  std::string node;
  std::int64_t since = 0;  // unix seconds of the registration
  std::string version;     // the program's (base::ProgramVersion)
};

struct OwnerRecord {
  std::string node;
  std::int64_t since = 0;  // unix seconds of the claim
  std::string conf_hash;   // of the owner's copy of the configuration
};

struct HandoverRecord {
  std::string node;
  std::int64_t since = 0;
};

std::string Encode(const HostRecord& r);
std::string Encode(const OwnerRecord& r);
std::string Encode(const HandoverRecord& r);
// A record that is no JSON object fails; missing members read as empty.
base::Result<HostRecord> DecodeHost(const std::string& json);
base::Result<OwnerRecord> DecodeOwner(const std::string& json);
base::Result<HandoverRecord> DecodeHandover(const std::string& json);

// The configuration's hash as owner records carry it: SHA-256 (hex) over
// the configuration file and its two mapping files, each as its length
// and bytes, so moving bytes from one file to the next changes it.
std::string ConfHash(const std::string& conf, const std::string& devices,
                     const std::string& events);

}  // namespace cluster
