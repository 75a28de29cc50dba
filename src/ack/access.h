// Who may acknowledge: the endpoint's access settings, and how a site's
// configuration gives them (its Ack* keys). The endpoint applies them
// (endpoint.h); a daemon reads them from its configuration at each start
// of the endpoint.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "config/records.h"
#include "httpserver/server.h"

namespace ack {

// Who may acknowledge, and how many may be connected. The defaults let
// everyone in over plain HTTP.
struct Access {
  std::vector<base::IpPrefix> allow_from;  // empty: every source
  std::string token;                       // empty: no Authorization asked for
  httpserver::TlsFiles tls;                // cert_file empty: plain HTTP
  std::size_t max_connections = 64;
  std::size_t max_connections_per_source = 16;
};

// Who may acknowledge, as `config` says: AckAllowFrom, AckToken, the three
// AckTls files, and the two connection limits (0 or less: the default). An
// AckAllowFrom entry that is not an address or a CIDR prefix fails with
// "AckAllowFrom: " and the reason, so that the endpoint stays closed
// rather than open to every source.
base::Result<Access> AccessOf(const config::Config& config);

}  // namespace ack
