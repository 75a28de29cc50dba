// The `daemon` command: with -conf, one bridge daemon run in the main
// thread until its subscription's queue closes; its load error ends the
// program with status 1. With -confdir alone, directory mode, which runs
// until the process is killed. In both modes ONGUARD_BRIDGE_METRICS_ADDR
// turns on the observability endpoint.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "cli/command.h"
#include "daemon/daemon.h"
#include "daemon/directory_mode.h"
#include "metrics/endpoint.h"
#include "oaapi/loggers.h"

namespace cli {
namespace {

// A connection limit from the environment: unset or empty keeps `limit`;
// anything but a positive decimal number is an error.
base::Status LimitFromEnvironment(const char* name, std::size_t& limit) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return base::Ok();
  std::size_t value = 0;
  const char* last = text + std::strlen(text);
  const auto [end, ec] = std::from_chars(text, last, value);
  if (ec != std::errc() || end != last || value == 0) {
    return base::Fail(fmt::format("{}: \"{}\" is not a positive number", name, text));
  }
  limit = value;
  return base::Ok();
}

// The observability endpoint when the environment names its address;
// otherwise none. A bad address or limit is logged and the bridge runs
// without it.
std::unique_ptr<metrics::Endpoint> StartObservability(CommandContext& ctx) {
  const char* address = std::getenv(metrics::kMetricsAddressEnv);
  if (address == nullptr || *address == '\0') return nullptr;
  metrics::Endpoint::Options options;
  options.log = ctx.log;
  base::Status limits =
      LimitFromEnvironment(metrics::kMetricsMaxConnectionsEnv, options.max_connections);
  if (limits) {
    limits = LimitFromEnvironment(metrics::kMetricsMaxConnectionsPerSourceEnv,
                                  options.max_connections_per_source);
  }
  if (!limits) {
    ctx.log->Error("Observability endpoint not started ({}={}): {}", metrics::kMetricsAddressEnv,
                   address, limits.error().message());
    return nullptr;
  }
  auto endpoint = std::make_unique<metrics::Endpoint>(metrics::Registry::Process(), options);
  if (auto st = endpoint->Start(address); !st) {
    ctx.log->Error("Observability endpoint not started ({}={}): {}", metrics::kMetricsAddressEnv,
                   address, st.error().message());
    return nullptr;
  }
  ctx.log->Info("Observability endpoint listening on port {}: /healthz, /readyz, /metrics",
                endpoint->Port());
  return endpoint;
}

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
  // One per process whatever the mode; it lives as long as the command.
  const std::unique_ptr<metrics::Endpoint> observability = StartObservability(ctx);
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
