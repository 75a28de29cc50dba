// The `cluster` command: what an operator wants to know of a cluster at a
// glance. It reads the cluster's keys from etcd (read only) and prints
//
//   the hosts: alive (registered under a live lease), the sites each holds,
//     since when it is registered;
//   the sites: the owner, since when, and the time of the last event whose
//     delivery Zenthra confirmed, from the site's state in etcd.
//
// The sites are those etcd knows of (an owner or a state) and, with
// -confdir, those of the local tree. The status is 0 when every site has
// an owner, 1 when one has none (or etcd cannot be read). `-o json` (given
// on the command line) prints the same as one JSON document.
#include <ctime>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cluster/etcd_client.h"
#include "cluster/keys.h"
#include "config/conf_files.h"
#include "dirmode/directory_mode.h"

namespace cli {
namespace {

std::string UtcTime(std::int64_t unix_s) {
  if (unix_s <= 0) return "-";
  const std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

struct HostRow {
  bool alive = false;
  std::int64_t since = 0;
  int sites = 0;
};

struct SiteRow {
  std::string owner;  // empty: none
  std::int64_t since = 0;
  std::int64_t last_confirmed = 0;
  bool has_state = false;
};

}  // namespace

int RunCluster(CommandContext& ctx) {
  if (!ctx.cluster) {
    ctx.log->Error("cluster: no etcd endpoints (-etcd-endpoints or {})", cluster::kEndpointsEnv);
    return 1;
  }
  const cluster::ClusterOptions& c = *ctx.cluster;
  cluster::EtcdOptions eo;
  eo.endpoints = c.endpoints;
  eo.ca_file = c.ca_file;
  eo.cert_file = c.cert_file;
  eo.key_file = c.key_file;
  eo.user = c.user;
  eo.password = c.password;
  auto client = cluster::EtcdClient::Connect(eo);
  if (!client) {
    ctx.log->Error("{}", client.error().message());
    return 1;
  }
  const cluster::Keys keys(c.cluster);
  auto range = (*client)->Get(keys.prefix(), true);
  if (!range) {
    ctx.log->Error("{}", range.error().message());
    return 1;
  }

  std::map<std::string, HostRow> hosts;
  std::map<std::string, SiteRow> sites;
  for (const cluster::KeyValue& kv : range->kvs) {
    if (auto node = cluster::Keys::Below(kv.key, keys.HostsPrefix())) {
      HostRow& h = hosts[*node];
      h.alive = true;
      if (auto r = cluster::DecodeHost(kv.value)) h.since = r->since;
    } else if (auto site = cluster::Keys::Below(kv.key, keys.OwnersPrefix())) {
      SiteRow& s = sites[*site];
      auto r = cluster::DecodeOwner(kv.value);
      s.owner = r && !r->node.empty() ? r->node : "?";
      s.since = r ? r->since : 0;
    } else if (auto site = cluster::Keys::Below(kv.key, keys.StatesPrefix())) {
      SiteRow& s = sites[*site];
      s.has_state = true;
      const nlohmann::json j = nlohmann::json::parse(kv.value, nullptr, false);
      if (j.is_object()) {
        auto it = j.find("LastMessageTimestamp");
        if (it != j.end() && it->is_number_integer()) s.last_confirmed = it->get<std::int64_t>();
      }
    }
  }
  if (!ctx.confdir.empty()) {
    for (const std::string& path : config::FindConfFiles(ctx.confdir)) {
      sites.try_emplace(dirmode::DirectoryMode::SiteId(ctx.confdir, path));
    }
  }
  int ownerless = 0;
  for (const auto& [site, s] : sites) {
    if (s.owner.empty()) {
      ++ownerless;
    } else {
      // An owner whose host record is gone (its lease ending) shows as not
      // alive.
      hosts[s.owner].sites++;
    }
  }

  const bool json_out = ctx.output_type_given && ctx.output_type == "json";
  if (json_out) {
    nlohmann::ordered_json doc;
    doc["cluster"] = c.cluster;
    doc["hosts"] = nlohmann::ordered_json::array();
    for (const auto& [node, h] : hosts) {
      doc["hosts"].push_back(
          {{"node", node}, {"alive", h.alive}, {"sites", h.sites}, {"since", h.since}});
    }
    doc["sites"] = nlohmann::ordered_json::array();
    for (const auto& [site, s] : sites) {
      nlohmann::ordered_json row = {{"site", site}};
      row["owner"] = s.owner.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(s.owner);
      row["since"] = s.since;
      row["last_confirmed"] = s.last_confirmed;
      doc["sites"].push_back(row);
    }
    doc["ownerless"] = ownerless;
    ctx.out << doc.dump(1) << "\n";
  } else {
    std::size_t node_width = 4, site_width = 4;
    for (const auto& [node, h] : hosts) node_width = std::max(node_width, node.size());
    for (const auto& [site, s] : sites) {
      site_width = std::max(site_width, site.size());
      node_width = std::max(node_width, s.owner.size());
    }
    ctx.out << fmt::format("Cluster {}: {} hosts, {} sites\n", c.cluster, hosts.size(),
                           sites.size());
    ctx.out << "Hosts\n";
    ctx.out << fmt::format("  {:<{}}  {:<5}  {:>5}  {}\n", "NODE", node_width, "ALIVE", "SITES",
                           "SINCE");
    for (const auto& [node, h] : hosts) {
      ctx.out << fmt::format("  {:<{}}  {:<5}  {:>5}  {}\n", node, node_width,
                             h.alive ? "yes" : "no", h.sites, UtcTime(h.since));
    }
    ctx.out << "Sites\n";
    ctx.out << fmt::format("  {:<{}}  {:<{}}  {:<23}  {}\n", "SITE", site_width, "OWNER",
                           node_width, "SINCE", "LAST CONFIRMED EVENT");
    for (const auto& [site, s] : sites) {
      ctx.out << fmt::format("  {:<{}}  {:<{}}  {:<23}  {}\n", site, site_width,
                             s.owner.empty() ? "-" : s.owner, node_width, UtcTime(s.since),
                             UtcTime(s.last_confirmed));
    }
    if (ownerless == 0) {
      ctx.out << fmt::format("Result: every site has an owner\n");
    } else {
      ctx.out << fmt::format("Result: {} of {} sites without an owner\n", ownerless, sites.size());
    }
  }
  ctx.out << std::flush;
  return ownerless == 0 ? 0 : 1;
}

}  // namespace cli
