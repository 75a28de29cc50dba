// Rendezvous (highest random weight) hashing: which live host runs which
// site, decided by every host alike from the same two lists and nothing
// else, so the hosts agree without asking each other.
//
// A site ranks the hosts by a score of the pair (host, site); its first
// choice is the host of the highest score. Losing a host moves only the
// sites that ranked it first, and a new host takes only the sites that now
// rank it first; the other sites stay where they are.
//
// Scores alone spread 30 sites over 3 hosts anywhere from 5 to 15 a host.
// Assign therefore bounds every host's load (rendezvous hashing with
// bounded loads): the sites are taken in an order of their own hash, each
// going to the first host of its ranking that has fewer than
// ceil(load_factor * sites / hosts). With the default factor of 1 the
// hosts' shares differ by one site at most; a host's death then moves its
// own sites and a few others (1 of the survivors' 20 for 30 sites on 3
// hosts), a joining host takes its share and a few move between the
// others. A larger factor moves fewer and balances less.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cluster {

// The score of `host` for `site`: the first 8 bytes of
// SHA-256(host "\n" site), big-endian. The same on every host and build.
std::uint64_t RendezvousScore(const std::string& host, const std::string& site);

// `hosts` ordered by their score for `site`, highest first (equal scores:
// by name). Duplicates are kept once.
std::vector<std::string> Ranking(const std::string& site, const std::vector<std::string>& hosts);

// The default bound of Assign: a host runs at most an even share, rounded
// up.
inline constexpr double kDefaultLoadFactor = 1.0;

// The host each site is assigned to. Empty when `hosts` is empty. A
// load_factor below 1 counts as 1 (every site must find a host).
std::map<std::string, std::string> Assign(const std::vector<std::string>& sites,
                                          const std::vector<std::string>& hosts,
                                          double load_factor = kDefaultLoadFactor);

// A site's order of preference: its assigned host first, then the others
// of its ranking. The k-th of this list (from 0) claims an ownerless site
// after k fallback delays, so a site whose first choice cannot run it
// (it lacks the file) is still claimed.
std::vector<std::string> Preference(const std::string& site, const std::string& assigned,
                                    const std::vector<std::string>& hosts);

}  // namespace cluster
