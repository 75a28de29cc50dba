/*
 * Scores hosts against sites with SHA-256 and deals the sites out under a load cap. Ranking sorts
 * the hosts for one site; Assign walks the sites in a hashed order and gives each to the first
 * host in its ranking with room; Preference puts the assigned host ahead of that same ranking.
 * Names pass through a sorted set first, so neither the order nor the repeats in a caller's lists
 * change the result.
 */
#include "cluster/rendezvous.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <openssl/sha.h>

namespace cluster {
namespace {

std::uint64_t First8(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::uint64_t v = 0;
  // Shifting the bytes in one by one gives the same number on machines of either byte order.
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return v;
}

std::vector<std::string> Unique(const std::vector<std::string>& names) {
  std::set<std::string> seen(names.begin(), names.end());
  return {seen.begin(), seen.end()};
}

}  // namespace

std::uint64_t RendezvousScore(const std::string& host, const std::string& site) {
  return First8(host + "\n" + site);
}

std::vector<std::string> Ranking(const std::string& site, const std::vector<std::string>& hosts) {
  std::vector<std::pair<std::uint64_t, std::string>> scored;
  for (const std::string& h : Unique(hosts)) scored.emplace_back(RendezvousScore(h, site), h);
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> out;
  out.reserve(scored.size());
  for (auto& [score, h] : scored) out.push_back(std::move(h));
  return out;
}

std::map<std::string, std::string> Assign(const std::vector<std::string>& sites,
                                          const std::vector<std::string>& hosts,
                                          double load_factor) {
  std::map<std::string, std::string> out;
  const std::vector<std::string> live = Unique(hosts);
  const std::vector<std::string> all = Unique(sites);
  if (live.empty() || all.empty()) return out;
  load_factor = std::max(load_factor, 1.0);
  // For 31 sites on 3 hosts at factor 1 this is ceil(10.33), so 11. The small subtraction keeps a
  // quotient that rounding left just above a whole number from gaining an extra place.
  const auto cap = static_cast<std::size_t>(std::ceil(
      load_factor * static_cast<double>(all.size()) / static_cast<double>(live.size()) - 1e-9));
  // An order of the sites' own: by name, the sites of one customer (one
  // folder) would fill the first host before the others are looked at.
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const std::string& s : all) order.emplace_back(First8("order\n" + s), s);
  std::sort(order.begin(), order.end());
  std::map<std::string, std::size_t> load;
  for (const auto& [key, site] : order) {
    // As the factor is at least 1, the caps together cover all sites, so the search ends at a host
    // with room.
    for (const std::string& h : Ranking(site, live)) {
      if (load[h] < std::max<std::size_t>(cap, 1)) {
        ++load[h];
        out[site] = h;
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> Preference(const std::string& site, const std::string& assigned,
                                    const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  if (!assigned.empty()) out.push_back(assigned);
  for (std::string& h : Ranking(site, hosts)) {
    // The assigned host is skipped here because it already stands first; it would otherwise appear
    // twice and push later hosts one delay back.
    if (h != assigned) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace cluster
