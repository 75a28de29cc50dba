#include "ack/access.h"

#include <utility>

#include <fmt/format.h>

namespace ack {

base::Result<Access> AccessOf(const config::Config& config) {
  Access access;
  for (const std::string& entry : config.AckAllowFrom) {
    auto prefix = base::IpPrefix::Parse(entry);
    if (!prefix) return base::Fail(fmt::format("AckAllowFrom: {}", prefix.error().message()));
    access.allow_from.push_back(std::move(*prefix));
  }
  access.token = config.AckToken;
  access.tls.cert_file = config.AckTlsCertFile;
  access.tls.key_file = config.AckTlsKeyFile;
  access.tls.client_ca_file = config.AckTlsClientCaFile;
  if (config.AckMaxConnections > 0) {
    access.max_connections = static_cast<std::size_t>(config.AckMaxConnections);
  }
  if (config.AckMaxConnectionsPerSource > 0) {
    access.max_connections_per_source = static_cast<std::size_t>(config.AckMaxConnectionsPerSource);
  }
  return access;
}

}  // namespace ack
