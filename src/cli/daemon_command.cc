// The `daemon` command: with -conf, one bridge daemon, run until its
// subscription's queue closes; its load error ends the program with status
// 1. With -confdir alone, directory mode. In both modes
// ONGUARD_BRIDGE_METRICS_ADDR turns on the observability endpoint.
//
// Stopping. SIGTERM or SIGINT destroys every daemon of the process as
// directory mode destroys one when it restarts it: the state is saved one
// last time, connections and endpoints close, and the OnGuard subscription
// stays for the next start to resume. Then the observability endpoint
// closes and the program exits 0. A second signal while that is under way
// ends the process at once, as that signal does by default; a teardown that
// takes longer than timings.stop_limit is given up with status 1.
//
// Cluster mode (etcd endpoints given): directory mode as one host of a
// cluster over -confdir, or over the one file of -conf (a single site run
// active/standby: the host that claims it runs it, the others stand by).
// It never ends by itself; the stop gives every site up to the other
// hosts.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/ticker.h"
#include "cli/command.h"
#include "cli/stop_signals.h"
#include "cluster/etcd_client.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/memory_release.h"
#include "dirmode/directory_mode.h"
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
  // -conf's daemon: the status page names its configuration.
  options.single_conf = ctx.conf;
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
  ctx.log->Info(
      "Observability endpoint listening on port {}: /healthz, /readyz, /metrics, /status, "
      "/status.json",
      endpoint->Port());
  return endpoint;
}

// How a wait for signals ended.
enum class Outcome {
  kEnded,    // the work ended by itself (a Wake), no stop asked for
  kStopped,  // a signal asked for the stop, and `stop` has done it
};

// Waits until the work ends by itself (someone calls signals.Wake()) or a
// signal comes. On a signal, `stop` runs in a thread of its own and must
// end in a Wake once everything is down, while this thread keeps watching
// for a second signal (which ends the process at once) and for the limit.
// Returns only when the work is over.
Outcome WaitAndStop(CommandContext& ctx, StopSignals& signals, const std::function<void()>& stop) {
  StopSignals::Event first = signals.Wait();
  if (first.kind != StopSignals::Event::Kind::kSignal) return Outcome::kEnded;
  ctx.log->Info("{}: stopping (state saved, OnGuard subscriptions kept)",
                StopSignals::Name(first.signal));
  std::jthread stopper([&stop] { stop(); });
  for (;;) {
    StopSignals::Event next = signals.Wait(ctx.timings.stop_limit);
    switch (next.kind) {
      case StopSignals::Event::Kind::kWake: ctx.log->Info("Stopped"); return Outcome::kStopped;
      case StopSignals::Event::Kind::kSignal:
        ctx.log->Info("{} while stopping: exiting at once", StopSignals::Name(next.signal));
        StopSignals::EndBy(next.signal);
      case StopSignals::Event::Kind::kTimeOut:
        // The stopper may be stuck for good: nothing joins it.
        ctx.log->Error(
            "Not stopped within {} s: exiting",
            std::chrono::duration_cast<std::chrono::seconds>(ctx.timings.stop_limit).count());
        std::fflush(nullptr);
        std::_Exit(1);
    }
  }
}

int RunDirectoryMode(CommandContext& ctx, StopSignals& signals) {
  dirmode::WatchOptions options;
  options.timings = ctx.timings;
  options.settings = ctx.settings;
  options.log = ctx.log;
  options.oaapi_log = oaapi::QuietLogger();
  options.password_key = ctx.password_key;
  options.notify_service = true;  // under systemd: READY, STATUS, WATCHDOG
  dirmode::DirectoryMode mode(ctx.confdir, options);
  mode.Start();
  // The scan and the daemons run on their own; this thread waits for the
  // stop. Stop destroys every daemon and waits until all have ended.
  WaitAndStop(ctx, signals, [&] {
    mode.Stop();
    signals.Wake();
  });
  return 0;
}

int RunClusterMode(CommandContext& ctx, StopSignals& signals) {
  const cluster::ClusterOptions& c = *ctx.cluster;
  std::string root = ctx.confdir;
  if (!ctx.conf.empty()) {
    // -conf loaded, so it is a "file:" location.
    root = config::LocationPath(ctx.conf).value_or(ctx.conf);
  }
  cluster::EtcdOptions eo;
  eo.endpoints = c.endpoints;
  eo.ca_file = c.ca_file;
  eo.cert_file = c.cert_file;
  eo.key_file = c.key_file;
  eo.user = c.user;
  eo.password = c.password;
  // A member that does not answer is passed over well within a lease, so
  // the keep-alives reach another in time.
  eo.connect_limit = std::min<std::chrono::milliseconds>(eo.connect_limit, c.lease_ttl / 3);
  auto client = cluster::EtcdClient::Connect(eo);
  if (!client) {
    ctx.log->Error("{}", client.error().message());
    return 1;
  }
  std::string endpoints;
  for (const std::string& e : c.endpoints) endpoints += (endpoints.empty() ? "" : ",") + e;
  ctx.log->Info("Cluster mode: cluster {}, node {}, etcd {}, lease {} s", c.cluster, c.node,
                endpoints, c.lease_ttl.count());

  dirmode::WatchOptions options;
  options.timings = ctx.timings;
  options.settings = ctx.settings;
  options.log = ctx.log;
  options.oaapi_log = oaapi::QuietLogger();
  options.password_key = ctx.password_key;
  options.notify_service = true;
  dirmode::DirectoryCluster dc;
  dc.client = *client;
  dc.ownership.cluster = c.cluster;
  dc.ownership.node = c.node;
  dc.ownership.timings = cluster::TimingsFor(c.lease_ttl);
  dc.ownership.log = ctx.log;
  // The daemons' teardown within the process's stop limit, the lease's
  // revocation after it.
  dc.ownership.stop_limit = ctx.timings.stop_limit * 3 / 4;
  dirmode::DirectoryMode mode(root, options, std::move(dc));
  mode.Start();
  WaitAndStop(ctx, signals, [&] {
    mode.Stop();
    signals.Wake();
  });
  return 0;
}

int RunOneDaemon(CommandContext& ctx, StopSignals& signals) {
  daemons::Daemon::Options options;
  options.timings = ctx.timings;
  options.settings = ctx.settings;
  // -conf loaded, so it is a "file:" location; its path names the daemon in
  // the journal as directory mode's paths do.
  options.log = daemons::DaemonLogger(ctx.log, config::LocationPath(ctx.conf).value_or(ctx.conf));
  options.oaapi_log = oaapi::QuietLogger();
  options.notify_service = true;  // under systemd: READY, STATUS, WATCHDOG
  daemons::Daemon daemon(ctx.config, options);
  // What the teardowns of failed subscriptions freed goes back to the
  // system, at directory mode's scan period (memory_release.h).
  base::Ticker release(ctx.timings.directory_scan, [] { daemons::ReleaseFreedMemory(); });
  base::Status result;
  {
    // The daemon's control thread; it wakes this one when Start returns,
    // by itself (the queue closed, a load error) or after Destroy.
    std::jthread runner([&] {
      result = daemon.Start();
      signals.Wake();
    });
    WaitAndStop(ctx, signals, [&daemon] { daemon.Destroy(); });
  }  // joins the runner: Start has returned (the Wake came from it)
  if (!result) {
    ctx.log->Error("{}", result.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int RunDaemon(CommandContext& ctx) {
  auto signals = StopSignals::Make();
  if (!signals) {
    ctx.log->Error("{}", signals.error().message());
    return 1;
  }
  // One per process whatever the mode; closed once every daemon is down.
  std::unique_ptr<metrics::Endpoint> observability = StartObservability(ctx);
  const int status = ctx.cluster        ? RunClusterMode(ctx, **signals)
                     : ctx.conf.empty() ? RunDirectoryMode(ctx, **signals)
                                        : RunOneDaemon(ctx, **signals);
  observability.reset();
  return status;
}

}  // namespace cli
