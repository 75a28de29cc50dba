// The `check` command: the installer's dry run over the configuration of
// -conf, or over every configuration that directory mode would run from
// -confdir (when -conf is not given); in cluster mode, etcd as well. The
// report goes to standard output;
// the status is 0 when nothing would keep the bridge from running as
// configured, 1 otherwise.
#include <cstdlib>

#include "check/check.h"
#include "cli/command.h"
#include "cli/options.h"

namespace cli {

int RunCheck(CommandContext& ctx) {
  check::Options options;
  options.helper_host = ctx.settings.helper_host;
  options.helper_port = ctx.settings.helper_port;
  options.helper_address_env = kHelperAddressEnv;
  options.password_key = ctx.password_key;
  options.cluster_mode = ctx.cluster.has_value();
  if (const char* user = std::getenv(kServiceUserEnv); user != nullptr && *user != '\0') {
    options.service_user = user;
  }
  const int status = !ctx.conf.empty() ? check::CheckOne(ctx.conf, options, ctx.out)
                                       : check::CheckDirectory(ctx.confdir, options, ctx.out);
  if (!ctx.cluster) return status;
  // Cluster mode: etcd as well, in a section of its own at the end.
  ctx.out << "\n";
  const check::Outcome cluster = check::CheckCluster(*ctx.cluster, options, ctx.out);
  return status == 0 && cluster.failures == 0 ? 0 : 1;
}

}  // namespace cli
