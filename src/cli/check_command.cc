// The `check` command: the installer's dry run over the configuration of
// -conf, or over every configuration that directory mode would run from
// -confdir (when -conf is not given). The report goes to standard output;
// the status is 0 when nothing would keep the bridge from running as
// configured, 1 otherwise.
#include "check/check.h"
#include "cli/command.h"
#include "cli/run.h"

namespace cli {

int RunCheck(CommandContext& ctx) {
  check::Options options;
  options.settings = ctx.settings;
  options.helper_address_env = kHelperAddressEnv;
  options.password_key = ctx.password_key;
  if (!ctx.conf.empty()) return check::CheckOne(ctx.conf, options, ctx.out);
  return check::CheckDirectory(ctx.confdir, options, ctx.out);
}

}  // namespace cli
