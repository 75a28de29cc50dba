// The `daemon` command: with -conf, one bridge daemon run in the main
// thread until its subscription's queue closes; its load error ends the
// program with status 1. With -confdir alone, directory mode, which runs
// until the process is killed.
#include <unistd.h>

#include "cli/command.h"
#include "daemon/daemon.h"
#include "daemon/directory_mode.h"
#include "oaapi/loggers.h"

namespace cli {
namespace {

[[noreturn]] void RunDirectoryMode(CommandContext& ctx) {
  bridge::WatchOptions options;
  options.timings = ctx.timings;
  options.settings = ctx.settings;
  options.log = ctx.log;
  options.oaapi_log = oaapi::QuietLogger();
  options.password_key = ctx.password_key;
  options.notify_service = true;  // under systemd: READY, STATUS, WATCHDOG
  bridge::DirectoryMode mode(ctx.confdir, options);
  mode.Start();
  // The scan and the daemons run on their own; this thread only keeps the
  // process alive until a signal ends it.
  for (;;) pause();
}

}  // namespace

int RunDaemon(CommandContext& ctx) {
  if (ctx.conf.empty()) RunDirectoryMode(ctx);
  bridge::Daemon::Options options;
  options.timings = ctx.timings;
  options.settings = ctx.settings;
  options.log = ctx.log;
  options.oaapi_log = oaapi::QuietLogger();
  options.notify_service = true;  // under systemd: READY, STATUS, WATCHDOG
  bridge::Daemon daemon(ctx.config, options);
  if (auto st = daemon.Start(); !st) {
    ctx.log->Error("{}", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace cli
