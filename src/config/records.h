// The configuration one daemon runs from, as LoadConfig reads it from a
// configuration file (config/config.h). Plain data: the OpenAccess client's
// log-in, the daemon and the installer's dry run read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace config {

struct LnlCredentials {
  std::string Name;
  std::string Password;
  std::string Oidc;
  std::string Directory_id;
};

// The acknowledge endpoint's address when the configuration names none.
inline constexpr const char* kDefaultAckAddress = ":3333";

struct Config {
  std::shared_ptr<LnlCredentials> Credentials;  // may be absent
  std::string Version;
  std::string LnlUrl;
  std::string ZenthraUrl;
  std::string DevicesUrl;
  std::string AlarmsUrl;
  std::string StateUrl;
  bool LnlInsecure = false;
  std::string ApplicationId;
  // host:port of the acknowledge endpoint; an empty host is every interface.
  std::string AckAddress = kDefaultAckAddress;
  // Who may acknowledge; all optional (absent: as without them).
  std::vector<std::string> AckAllowFrom;  // addresses and CIDR prefixes; empty: every source
  std::string AckToken;            // the bearer token (clear after loading); empty: none asked for
  std::string AckTlsCertFile;      // PEM certificate (chain allowed); set: HTTPS only
  std::string AckTlsKeyFile;       // PEM key of that certificate
  std::string AckTlsClientCaFile;  // PEM CA that must sign client certificates
  // Connections of the acknowledge endpoint; 0: the defaults (64, 16).
  std::int64_t AckMaxConnections = 0;
  std::int64_t AckMaxConnectionsPerSource = 0;
  // How many live events may wait for publishing (a slow Zenthra) before
  // the daemon gives them up, drops its subscription and recovers them from
  // the event log after reconnecting; 0: the default (100000).
  std::uint64_t LiveEventsBound = 0;
};

}  // namespace config
