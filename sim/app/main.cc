// onguard-sim: the simulated OnGuard server and Zenthra platform as a
// program, for demonstrations and for installers who want to try
// onguard-bridge's commands and a mapping without a site at hand.
//
// It prints one line per service ("onguard https://127.0.0.1:PORT", ...),
// then "ready", and runs until SIGINT or SIGTERM. Its log goes to standard
// error.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge_config.h"
#include "app/demo_switches.h"
#include "app/event_rounds.h"
#include "app/sim_options.h"
#include "app/site.h"
#include "base/log.h"
#include "base/openssl_init.h"
#include "base/ticker.h"
#include "onguard/onguard_sim.h"
#include "zenthra/zenthra_sim.h"

namespace {

using simapp::Options;

// Wall-clock time since the epoch, not a steady clock, because the value goes into event
// timestamps. It is also the clock handed to EventRounds.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tells what arrives, once a second, and forgets what the simulators record
// for tests, so a long run does not grow.
class Watcher {
 public:
  // Either pointer may be null when that simulator is switched off. The simulators must outlive
  // the ticks, which use them without owning them. The ticker is made in the body, once every
  // other field is set.
  Watcher(std::shared_ptr<base::Logger> log, sim::OnGuardSim* onguard, sim::ZenthraSim* zenthra)
      : log_(std::move(log)), onguard_(onguard), zenthra_(zenthra) {
    ticker_ = std::make_unique<base::Ticker>(std::chrono::seconds(1), [this] { Tick(); });
  }
  void Stop() { ticker_->Stop(); }

 private:
  // Compares the simulators' running totals with those kept from the previous tick and logs only
  // differences, so a quiet second adds nothing to the log.
  void Tick() {
    if (onguard_ != nullptr) {
      onguard_->ClearRequests();
      onguard_->bridge().ClearInvocations();
      // Resumed connections count too, so a client that drops and returns between two ticks is
      // still noticed: the socket looks open both times, but the sum goes from 1 to 2.
      const int connects = onguard_->bridge().Connects() + onguard_->bridge().Reconnects();
      const bool open = onguard_->bridge().SocketOpen();
      if (connects != connects_) {
        // A new connection usually changes the open state as well; the else below keeps that to
        // one log line.
        log_->Info("onguard: an event bridge client connected ({} connections in all)", connects);
      } else if (open != open_) {
        log_->Info("onguard: the event bridge client is {}", open ? "connected" : "gone");
      }
      connects_ = connects;
      open_ = open;
    }
    if (zenthra_ != nullptr) {
      const std::size_t elog = zenthra_->Elog().CallCount();
      const std::size_t events = zenthra_->Gateway().EventCount();
      const std::size_t helper = zenthra_->Helper().Calls().size();
      if (elog != elog_) log_->Info("zenthra-elog: {} events received in all", elog);
      if (events != gateway_) log_->Info("zenthra-gateway: {} events received in all", events);
      if (helper != helper_) log_->Info("zenthra-helper: {} queries answered in all", helper);
      elog_ = elog;
      gateway_ = events;
      helper_ = helper;
    }
  }

  std::shared_ptr<base::Logger> log_;
  sim::OnGuardSim* onguard_;
  sim::ZenthraSim* zenthra_;
  // Used by the tick only.
  int connects_ = 0;
  // Starts false, like the zero counts, so the first tick logs nothing if no client has come.
  bool open_ = false;
  std::size_t elog_ = 0, gateway_ = 0, helper_ = 0;
  std::unique_ptr<base::Ticker> ticker_;  // last: ticks use the fields above
};

// Runs the chosen simulators until a stop signal, returning 0, or 1 when a step of the setup
// fails. The signals in the set must already be blocked in every thread, or sigwait could miss
// them.
int Run(const Options& options, const sigset_t& stop_signals) {
  auto log = base::Logger::Stderr("onguard-sim");
  // Logged events are kept in seconds, live ones in milliseconds: 1714550400123 becomes 1714550400
  // here.
  const std::int64_t now = NowMs() / 1000;

  simapp::Site site;
  if (options.data.empty()) {
    site = simapp::BuiltInSite(now);
  } else {
    auto loaded = simapp::LoadSite(options.data, now);
    if (!loaded) {
      log->Error("{}", loaded.error().message());
      return 1;
    }
    site = std::move(*loaded);
  }
  // A data file's own "admin" keeps its password; the option's password applies only when the site
  // has none. The configuration step below dereferences FindUser("admin") and relies on this.
  if (site.FindUser("admin") == nullptr) {
    site.users.insert(site.users.begin(),
                      simapp::SiteUser{"admin", options.admin_password,
                                       site.directories.empty() ? "" : site.directories[0].id});
  }

  // Locals are destroyed in reverse order, so the helpers declared below go before the simulators
  // they refer to, and the burst ticker before the rounds it calls.
  std::unique_ptr<sim::OnGuardSim> onguard;
  std::unique_ptr<sim::ZenthraSim> zenthra;
  std::unique_ptr<simapp::EventRounds> live;
  std::unique_ptr<base::Ticker> bursts;
  std::unique_ptr<simapp::BridgeDrop> drop;
  std::unique_ptr<simapp::ElogFeed> feed;
  std::unique_ptr<Watcher> watcher;
  // Stops the users of the simulators before the simulators themselves. Failed setup steps call it
  // too, when only some of these exist, hence the null checks.
  auto stop_all = [&] {
    if (watcher) watcher->Stop();
    if (bursts) bursts->Stop();
    if (live) live->Stop();
    if (drop) drop->Stop();
    if (onguard) onguard->Stop();
    if (zenthra) zenthra->Stop();
    if (feed) feed->Stop();  // last: writes what ELog took before it stopped
  };

  if (options.onguard) {
    onguard = std::make_unique<sim::OnGuardSim>();
    // The accounts, devices and application id are in place before Start, so the first client
    // already meets the complete site.
    simapp::ApplySite(site, *onguard);
    if (!options.application_id.empty()) onguard->RequireApplicationId(options.application_id);
    if (auto s = onguard->Start(options.onguard_port); !s) {
      log->Error("onguard: cannot start on port {}: {}", options.onguard_port, s.error().message());
      return 1;
    }
  }
  if (options.zenthra) {
    sim::ZenthraSim::Options z;
    z.elog_port = options.elog_port;
    z.helper_port = options.helper_port;
    z.gateway_port = options.gateway_port;
    zenthra = std::make_unique<sim::ZenthraSim>(z);
    // Only counts are reported; the helper still learns every external id.
    zenthra->Elog().SetRecordActions(false);
    zenthra->Gateway().SetRecordBlocks(false);
    if (auto s = zenthra->Start(); !s) {
      log->Error("zenthra: cannot start: {}", s.error().message());
      stop_all();
      return 1;
    }
  }

  if (onguard) std::cout << "onguard " << onguard->BaseUrl() << "\n";
  if (zenthra) {
    std::cout << "zenthra-elog " << zenthra->ElogUrl() << "\n"
              << "zenthra-helper " << zenthra->HelperAddress() << "\n"
              << "zenthra-gateway " << zenthra->GatewayUrl() << "\n";
  }

  // Comes after both Start calls because a port option of 0 means a free port, so the real
  // addresses are known only now.
  if (!options.write_config.empty()) {
    simapp::BridgeConfigRequest request;
    request.path = options.write_config;
    request.key_file = options.key_file;
    request.lnl_url = onguard ? onguard->BaseUrl() : "";
    request.version = options.api_version;
    request.application_id = options.application_id;
    request.user = *site.FindUser("admin");
    // Any value other than "grpc" selects the ELog address; without Zenthra the address stays
    // empty.
    if (zenthra)
      request.zenthra_url = options.publish == "grpc" ? zenthra->GatewayUrl() : zenthra->ElogUrl();
    auto written = simapp::WriteBridgeConfig(request, site);
    if (!written) {
      log->Error("{}", written.error().message());
      stop_all();
      return 1;
    }
    std::cout << "config " << written->config_path << "\n";
    if (!written->key_path.empty()) std::cout << "key-file " << written->key_path << "\n";
    for (const auto& [path, fresh] : {std::pair{written->devices_path, written->devices_written},
                                      std::pair{written->events_path, written->events_written}}) {
      // A kept file is not brought up to date, so devices or event types added to the site since
      // then have no row in it.
      if (!fresh) log->Info("kept the existing mapping file {}", path);
    }
    if (!written->key_path.empty()) {
      log->Info("run onguard-bridge with ONGUARD_BRIDGE_KEY_FILE={} -conf file:{}",
                written->key_path, written->config_path);
    }
  }

  if (zenthra && !options.feed.empty()) {
    auto file = simapp::LineFile::Open(options.feed);
    if (!file) {
      log->Error("{}", file.error().message());
      stop_all();
      return 1;
    }
    // Must follow SetRecordActions(false) above: the feed switches recording back on, since it
    // reads the recorded calls.
    feed = std::make_unique<simapp::ElogFeed>(zenthra->Elog(), site, std::move(*file),
                                              std::chrono::milliseconds(200));
  }
  // Declared after the event rounds and so destroyed before them, while their observer holds it by
  // reference. Both event sources must therefore be stopped before Run returns.
  std::unique_ptr<simapp::LineFile> sent_log;
  if (!options.sent_log.empty()) {
    auto file = simapp::LineFile::Open(options.sent_log);
    if (!file) {
      log->Error("{}", file.error().message());
      stop_all();
      return 1;
    }
    sent_log = std::move(*file);
  }
  if (onguard && (options.event_period_ms > 0 || options.burst_every_ms > 0)) {
    if (site.devices.empty() || site.event_types.empty()) {
      log->Info("no live events: the site has no devices or no event types");
    } else {
      // Needed for bursts alone too: with a period of 0 the rounds are never started, and only the
      // burst ticker calls Emit.
      live = std::make_unique<simapp::EventRounds>(*onguard, site.devices, site.event_types, NowMs);
      if (sent_log) {
        // Set before either ticker exists, since Emit reads the observer without a lock.
        live->SetObserver([&sent_log](const simapp::SiteDevice& device,
                                      const simapp::SiteEventType& type, std::int64_t time_ms) {
          sent_log->Write(simapp::SentLine(device, type, time_ms));
        });
      }
      if (options.event_period_ms > 0) {
        live->Start(std::chrono::milliseconds(options.event_period_ms));
      }
      if (options.burst_every_ms > 0) {
        bursts = std::make_unique<base::Ticker>(std::chrono::milliseconds(options.burst_every_ms),
                                                [&live, n = options.burst_size] {
                                                  // Bursts and periodic ticks draw from one atomic
                                                  // counter, so they continue a single sequence of
                                                  // pairs even when they overlap. With burst_every_ms
                                                  // 5000 and burst_size 10, ten extra events are made
                                                  // every five seconds.
                                                  for (std::int64_t i = 0; i < n; ++i) live->Emit();
                                                });
      }
    }
  }
  if (onguard && options.drop_bridge_after_ms > 0) {
    drop = std::make_unique<simapp::BridgeDrop>(
        onguard->bridge(), std::chrono::milliseconds(options.drop_bridge_after_ms), log);
  }
  watcher = std::make_unique<Watcher>(log, onguard.get(), zenthra.get());

  // The flush also pushes out the address lines above, which may still be buffered when the output
  // is a pipe. A script that reads "ready" has them all.
  std::cout << "ready" << std::endl;

  int signal_number = 0;
  // A signal sent during the setup stays pending and is taken here at once. A nonzero result is an
  // error, not a signal, so the wait is repeated.
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  log->Info("stopping on signal {}", signal_number);
  stop_all();
  return 0;
}

}  // namespace

// Exit codes: 0 after help or a normal stop, 1 when the setup fails, 2 for a command line that
// cannot be used.
int main(int argc, char** argv) {
  // Before anything uses OpenSSL: no exit-time cleanup under threads that
  // may still be inside it.
  base::InitOpenSslWithoutExitCleanup();
  // Every thread started from here on inherits this mask, so the stop
  // signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the peer has closed would otherwise end the process; now the write
  // fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  auto options = simapp::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << options.error().message() << "\n";
    simapp::PrintUsage(std::cerr);
    return 2;
  }
  if (options->help) {
    simapp::PrintUsage(std::cout);
    return 0;
  }
  if (!options->onguard && !options->zenthra) {
    std::cerr << "nothing to run: both -onguard and -zenthra are off\n";
    return 2;
  }
  return Run(*options, stop_signals);
}
