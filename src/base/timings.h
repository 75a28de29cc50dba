// Timings and Settings: every duration the system waits on, and the fixed
// paths and ports, in one place. The program uses the defaults; tests build
// them with short values and port 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct Timings {
  // Daemon
  milliseconds connect_wait = seconds(5);        // before each connection attempt
  milliseconds state_save_period = seconds(1);   // periodic DaemonState save
  milliseconds stat_period = seconds(2);         // statistics report
  milliseconds oneway_window = seconds(5);       // StateRecievingA window
  milliseconds directory_scan = seconds(5);      // directory mode scan
  milliseconds conf_check = seconds(5);          // directory mode: a configuration's files checked
  milliseconds step_wait = seconds(10);          // directory mode step wait
  milliseconds ack_bind_retry = seconds(5);      // acknowledge endpoint: next bind attempt
  milliseconds ack_request_limit = seconds(30);  // acknowledge endpoint: to send one request
  milliseconds stop_limit = seconds(20);         // SIGTERM/SIGINT: the daemons' teardown, at most
  // How far OnGuard's clock may be from the daemon's reading of it: the
  // margin when OnGuard's answers tell its time (Date headers: whole
  // seconds, late by the answer's travel), the allowance when they do not.
  milliseconds server_clock_margin = seconds(10);
  milliseconds server_clock_allowance = minutes(5);
  // OpenAccess client
  milliseconds dispatch_period = seconds(1);     // pending events -> queue
  milliseconds refresh_period = seconds(1);      // subscription refresher
  milliseconds timeouter_limit = seconds(30);    // timeouter runner
  milliseconds first_block_bound = seconds(60);  // wait for a subscription's first block
  milliseconds http_timeout = seconds(120);      // whole REST request
  milliseconds http_connect_timeout = seconds(30);
  milliseconds http_tls_timeout = seconds(10);
  // Event bridge
  milliseconds bridge_fail_wait = seconds(10);     // wait before giving up a failed step
  milliseconds reconnect_limit = minutes(5);       // a whole reconnect
  milliseconds bridge_idle_timeout = seconds(60);  // hub silent this long: gone
  // Zenthra
  milliseconds thrift_connect_timeout = seconds(10);
  milliseconds thrift_reply_timeout = seconds(60);

  static Timings Defaults() { return Timings{}; }
};

struct Settings {
  std::string global_conf_path = "/opt/lenel/bin/global-conf.json";
  std::string ack_listen_address = "0.0.0.0";
  std::uint16_t ack_port = 3333;  // acknowledge endpoint; 0 picks a free port
  std::string helper_host = "127.0.0.1";
  std::uint16_t helper_port = 50056;  // de-duplication helper service

  static Settings Defaults() { return Settings{}; }
};

}  // namespace base
