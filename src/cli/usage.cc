/*
 * Builds the part of the usage listing that follows the options, from two tables: the commands of
 * Commands() and the environment entries put together here. UsageAfterOptions lays both out in one
 * string and leaves printing to its caller. The defaults in the help lines are formatted in from
 * the constants and default-made option structs of the code that uses them, so a default changed
 * there changes the text too.
 */
#include "cli/usage.h"

#include <algorithm>

#include <fmt/format.h>

#include "check/check.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cluster/cluster_options.h"
#include "config/password.h"
#include "metrics/endpoint.h"
#include "zenthra/qorv_lenel_helper.h"

namespace cli {

// The names are the constants of the code that reads them, so a renamed
// variable is renamed here too; a new one needs its line here.
std::vector<EnvironmentEntry> EnvironmentVariables() {
  // Made only to read its initial values: the two connection limits below print them as the
  // defaults.
  const metrics::Endpoint::Options endpoint;
  // A std::string and not a literal, because the entries below join it to literals with +, which
  // two literals cannot do.
  const std::string unless = ", when that option is not given";
  return {
      {config::kPasswordKeyFileEnv,
       fmt::format("the password key file (else the credential ${}/{})",
                   config::kCredentialsDirectoryEnv, config::kPasswordKeyCredential)},
      {kHelperAddressEnv, fmt::format("host:port of the de-duplication helper (default \"{}\")",
                                      zenthra::HelperAddress(zenthra::kDefaultHelperHost,
                                                             zenthra::kDefaultHelperPort))},
      {kServiceUserEnv,
       fmt::format("the account check judges the state directory for: the units' User= "
                   "(default \"{}\")",
                   check::Options{}.service_user)},
      {metrics::kMetricsAddressEnv,
       "host:port of the daemon's health, readiness and metrics endpoint (off unless set)"},
      {metrics::kMetricsMaxConnectionsEnv,
       fmt::format("that endpoint's connections at once (default {})", endpoint.max_connections)},
      {metrics::kMetricsMaxConnectionsPerSourceEnv,
       fmt::format("that endpoint's connections at once from one address (default {})",
                   endpoint.max_connections_per_source)},
      {cluster::kEndpointsEnv, "-etcd-endpoints" + unless},
      {cluster::kClusterEnv, "-cluster" + unless},
      {cluster::kNodeEnv, "-node" + unless},
      {cluster::kLeaseTtlEnv, "-lease-ttl" + unless},
      {cluster::kCaFileEnv, "-etcd-ca-file" + unless},
      {cluster::kCertFileEnv, "-etcd-cert-file" + unless},
      {cluster::kKeyFileEnv, "-etcd-key-file" + unless},
      {cluster::kUserEnv, "-etcd-user" + unless},
      {cluster::kPasswordFileEnv,
       fmt::format("-etcd-password-file{} (else the credential ${}/{})", unless,
                   config::kCredentialsDirectoryEnv, cluster::kPasswordCredential)},
  };
}

std::string UsageAfterOptions() {
  std::size_t width = 0;
  // A first pass over the table finds the longest name, since the second pass needs the column's
  // width before its first line.
  for (const CommandEntry& c : Commands()) width = std::max(width, c.name.size());
  std::string out = "\nCommands (-cmd NAME):\n";
  for (const CommandEntry& c : Commands()) {
    // The inner braces take the next argument, width: at width 9 a name of 5 characters gets 4
    // blanks, then the 2 that part the columns.
    out += fmt::format("  {:<{}}  {}\n", c.name, width, c.help);
  }
  out += "\nEnvironment:\n";
  for (const EnvironmentEntry& e : EnvironmentVariables()) {
    // The help stands on a line of its own, so no width has to be measured here as it is for the
    // commands.
    out += fmt::format("  {}\n    \t{}\n", e.name, e.help);
  }
  return out;
}

}  // namespace cli
