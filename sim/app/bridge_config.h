// Writing a ready configuration for onguard-bridge against the running
// simulated peers: the JSON configuration with an enciphered password, the
// password key it was enciphered with, and mapping files that bridge every
// device and event type of the site. Everything goes next to the
// configuration file, named after it:
//
//   site.json               the configuration (mode 0600)
//   site-password-key       the key (32 hex digits, mode 0600); an existing
//                           key file is used, never replaced
//   site-devices.tsv        DevicesUrl; written only when absent, so an
//   site-events.tsv         AlarmsUrl;  installer's edits are kept
//   site-state/             StateUrl (made by the daemon)
#pragma once

#include <string>
#include <vector>

#include "app/site.h"
#include "base/error.h"
#include "config/password.h"

namespace simapp {

struct BridgeConfigRequest {
  std::string path;      // the configuration file to write
  std::string key_file;  // empty: "<stem>-password-key" next to `path`
  std::string lnl_url;
  std::string version;
  std::string application_id;
  SiteUser user;            // the credentials
  std::string zenthra_url;  // "thrift:..." or "grpc:..."; may be empty
};

struct WrittenBridgeConfig {
  std::string config_path;   // absolute
  std::string key_path;      // absolute; empty when the password is empty
  std::string devices_path;  // absolute
  std::string events_path;
  std::string state_path;
  bool devices_written = false;  // false: an existing file was kept
  bool events_written = false;
};

base::Result<WrittenBridgeConfig> WriteBridgeConfig(const BridgeConfigRequest& request,
                                                    const Site& site);

// The password as a configuration holds it: its bytes enciphered with RC4
// under `key`, in base64 with padding.
std::string EncipherPassword(const std::string& clear, const config::PasswordKey& key);
std::string Base64Encode(const std::vector<std::uint8_t>& bytes);

// The mapping files' text: a header and one row per device (sorted by id,
// each with its own camera id "camera-N") or event type (level "ALERT" for
// types that must be acknowledged, else "INFO"). Fields holding a TAB, a
// double quote or a line break are quoted.
std::string DeviceMappingText(const Site& site);
std::string EventMappingText(const Site& site);

}  // namespace simapp
