// The installer's dry run (`-cmd check`): everything a daemon's start needs,
// tried without starting one, written as a readable report with one line
// per check:
//
//   OK    what works
//   FAIL  what must be mended before the bridge can run as intended
//   WARN  what a daemon starts with, but probably not as meant
//   INFO  what is worth knowing (OnGuard's devices that no row maps)
//   SKIP  what could not be tried because an earlier check failed
//
// A check never changes what a running bridge owns: it logs in with a
// fresh session (like `-cmd login`), asks OnGuard's catalogue, connects to
// the Zenthra publisher and asks the helper a question with no ids, so
// nothing is published; it writes and deletes a probe file of its own in
// an existing state directory (a missing one is never made: made by root,
// it would be root's, and the service's account could not open it) and
// binds the acknowledge address only to close it again. No password, token
// or key ever appears in the report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cluster/cluster_options.h"
#include "config/password.h"
#include "config/records.h"
#include "zenthra/qorv_lenel_helper.h"

namespace check {

struct Options {
  // Every network check is bounded: a connection (TCP, TLS handshake, the
  // gRPC channel) by connect_limit, each answer by answer_limit.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(5);
  std::chrono::milliseconds answer_limit = std::chrono::seconds(20);
  // How many of OnGuard's ids that no row maps are named.
  std::size_t unmapped_examples = 5;
  // The helper's address, as the daemon finds it.
  std::string helper_host = zenthra::kDefaultHelperHost;
  std::uint16_t helper_port = zenthra::kDefaultHelperPort;
  // Where the helper's address comes from besides the default, named in
  // the report when the helper does not answer.
  std::string helper_address_env;
  std::optional<config::PasswordKey> password_key;
  // Cluster mode: the state lives in etcd, so StateUrl is not checked (nor
  // shared between configurations); CheckCluster checks etcd instead.
  bool cluster_mode = false;
  // The account the units run as (their User=), for which the state
  // directory is judged; when there is no such account on this host, the
  // one running the check.
  std::string service_user = "onguard-bridge";
  // The folder below which the units' StateDirectory= lies.
  std::string units_state_root = "/var/lib/onguard-bridge";
};

// What one configuration's checks came to.
struct Outcome {
  int failures = 0;
  int warnings = 0;
  std::optional<config::Config> config;  // when it loaded
};

// Checks the configuration at `location` ("file:" and a path) and writes
// its section of the report to `out`.
Outcome CheckConfiguration(const std::string& location, const Options& options, std::ostream& out);

// `-cmd check -conf LOCATION`: 0 when nothing failed, otherwise 1.
int CheckOne(const std::string& location, const Options& options, std::ostream& out);

// `-cmd check -confdir DIR`: every configuration that directory mode would
// run, one section each, then what the configurations share that they
// cannot (a state directory) or should not (an acknowledge address). 0
// when nothing failed; 1 when anything did, or when there is no
// configuration at all.
int CheckDirectory(const std::string& dir, const Options& options, std::ostream& out);

// Cluster mode's section: etcd answers, the cluster's prefix can be read
// (the hosts, owners and states under it counted) and written (a probe key
// of this node's written and deleted), and whether this node is
// registered. Its failures counted as CheckConfiguration counts them.
Outcome CheckCluster(const cluster::ClusterOptions& cluster, const Options& options,
                     std::ostream& out);

}  // namespace check
