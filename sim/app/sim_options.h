// The options of the onguard-sim program.
//
// Written like Go's flag package, as onguard-bridge's own options are:
// "-name value", "-name=value", the same with two dashes; a boolean option
// alone means true ("--onguard=false" turns it off). The program takes no
// other arguments.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace simapp {

// The built-in site's password for "admin": a demo value, for a simulator on
// loopback only. Give --admin-password for anything shown to others.
inline constexpr const char* kDemoAdminPassword = "demo-only-password";
// The application id the simulated OnGuard asks for, unless given.
inline constexpr const char* kDemoApplicationId = "0e5d1a00-5e00-4000-8000-00000000d340";

struct Options {
  bool help = false;
  bool onguard = true;
  bool zenthra = true;
  std::uint16_t onguard_port = 0;  // 0: a free port
  std::uint16_t elog_port = 0;
  std::uint16_t helper_port = 0;
  std::uint16_t gateway_port = 0;
  std::string data;  // JSON data file; empty: the built-in site
  std::string admin_password = kDemoAdminPassword;
  std::string application_id = kDemoApplicationId;
  std::string api_version = "1.0";
  std::int64_t event_period_ms = 0;       // 0: no live events
  std::int64_t burst_every_ms = 0;        // 0: no bursts
  std::int64_t burst_size = 10;           // live events per burst
  std::int64_t drop_bridge_after_ms = 0;  // 0: never; else after the first client connected
  std::string sent_log;                   // empty: none (demo_switches.h)
  std::string feed;                       // empty: none
  std::string write_config;               // empty: none
  std::string key_file;                   // empty: next to the configuration
  std::string publish = "thrift";         // ZenthraUrl of the written config: thrift or grpc
};

// Parses the arguments after the program name; the error says what is wrong.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

void PrintUsage(std::ostream& out);

}  // namespace simapp
