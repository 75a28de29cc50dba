// Timings and Settings: the daemon's own waits and fixed places, and the
// clients' and the acknowledge endpoint's timings it passes on. Their
// parts are members named after their owners (timings.oaapi,
// timings.zenthra, timings.ack), and each receives its own part by
// reference. The program uses the defaults; tests build
// them with short values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ack/timings.h"
#include "base/error.h"
#include "config/records.h"
#include "oaapi/timings.h"
#include "zenthra/qorv_lenel_helper.h"
#include "zenthra/timings.h"

namespace state {
class StateStore;
}

namespace daemons {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct Timings {
  oaapi::Timings oaapi;                         // the OpenAccess client's
  zenthra::Timings zenthra;                     // the Zenthra clients' and the helper service's
  ack::Timings ack;                             // the acknowledge endpoint's
  milliseconds connect_wait = seconds(5);       // before each connection attempt
  milliseconds state_save_period = seconds(1);  // periodic DaemonState save
  milliseconds stat_period = seconds(2);        // statistics report
  milliseconds oneway_window = seconds(5);      // StateRecievingA window
  milliseconds directory_scan = seconds(5);     // directory mode scan
  milliseconds conf_check = seconds(5);         // directory mode: a configuration's files checked
  milliseconds stop_limit = seconds(20);        // SIGTERM/SIGINT: the daemons' teardown, at most
  // How far OnGuard's clock may be from the daemon's reading of it: the
  // margin when OnGuard's answers tell its time (Date headers: whole
  // seconds, late by the answer's travel), the allowance when they do not.
  milliseconds server_clock_margin = seconds(10);
  milliseconds server_clock_allowance = minutes(5);
  // false: no one-way window opens after a confirmed batch, so every batch
  // is published confirmed (benchmarks measure that path by itself).
  bool oneway_windows = true;
};

struct Settings {
  std::string global_conf_path = "/opt/lenel/bin/global-conf.json";
  // The de-duplication helper service.
  std::string helper_host = zenthra::kDefaultHelperHost;
  std::uint16_t helper_port = zenthra::kDefaultHelperPort;
};

// Opens the state store of the daemon of `config` (Daemon::Options).
using OpenStoreFn =
    std::function<base::Result<std::shared_ptr<state::StateStore>>(const config::Config& config)>;

}  // namespace daemons
