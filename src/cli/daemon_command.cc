// The `daemon` command: with -conf, one bridge daemon run in the main
// thread until its subscription's queue closes; its load error ends the
// program with status 1.
#include "cli/command.h"
#include "daemon/daemon.h"
#include "oaapi/loggers.h"

namespace cli {

int RunDaemon(CommandContext& ctx) {
  // Directory mode (-confdir alone) is not part of this program yet.
  if (ctx.conf.empty()) return 0;
  bridge::Daemon::Options options;
  options.timings = ctx.timings;
  options.settings = ctx.settings;
  options.log = ctx.log;
  options.oaapi_log = oaapi::QuietLogger();
  bridge::Daemon daemon(ctx.config, options);
  if (auto st = daemon.Start(); !st) {
    ctx.log->Error("{}", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace cli
