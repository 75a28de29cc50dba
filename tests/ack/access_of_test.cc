// Who may acknowledge, as a configuration says: what ack::AccessOf makes
// of each Ack* key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ack/access.h"
#include "base/address.h"
#include "config/records.h"

namespace {

base::IpAddress Ip(const std::string& text) {
  auto ip = base::ParseIpAddress(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(base::IpAddress{});
}

TEST(AccessOf, AllowListTokenAndTlsFilesAsConfigured) {
  config::Config config;
  config.AckAllowFrom = {"10.1.2.3", "192.168.0.0/16", "2001:db8::/32"};
  config.AckToken = "zenthra-token-0001";
  config.AckTlsCertFile = "/etc/b/cert.pem";
  config.AckTlsKeyFile = "/etc/b/key.pem";
  config.AckTlsClientCaFile = "/etc/b/ca.pem";
  auto access = ack::AccessOf(config);
  ASSERT_TRUE(access) << access.error().message();

  std::vector<std::string> texts;
  for (const base::IpPrefix& prefix : access->allow_from) texts.push_back(prefix.text());
  EXPECT_EQ(texts, config.AckAllowFrom);
  ASSERT_EQ(access->allow_from.size(), 3u);
  EXPECT_TRUE(access->allow_from[0].Contains(Ip("10.1.2.3")));
  EXPECT_FALSE(access->allow_from[0].Contains(Ip("10.1.2.4")));
  EXPECT_TRUE(access->allow_from[1].Contains(Ip("192.168.77.1")));
  EXPECT_TRUE(access->allow_from[2].Contains(Ip("2001:db8::5")));
  EXPECT_EQ(access->token, "zenthra-token-0001");
  EXPECT_EQ(access->tls.cert_file, "/etc/b/cert.pem");
  EXPECT_EQ(access->tls.key_file, "/etc/b/key.pem");
  EXPECT_EQ(access->tls.client_ca_file, "/etc/b/ca.pem");

  // Nothing configured: everyone, over plain HTTP, with no token.
  auto open = ack::AccessOf(config::Config{});
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_TRUE(open->allow_from.empty());
  EXPECT_EQ(open->token, "");
  EXPECT_EQ(open->tls.cert_file, "");
}

TEST(AccessOf, ConnectionLimitsAboveZeroReplaceTheDefaults) {
  const ack::Access defaults;
  struct Case {
    std::int64_t total, per_source;
    std::size_t want_total, want_per_source;
  };
  const Case cases[] = {
      {0, 0, defaults.max_connections, defaults.max_connections_per_source},
      {-1, -5, defaults.max_connections, defaults.max_connections_per_source},
      {200, 0, 200, defaults.max_connections_per_source},
      {0, 50, defaults.max_connections, 50},
      {1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    config::Config config;
    config.AckMaxConnections = c.total;
    config.AckMaxConnectionsPerSource = c.per_source;
    auto access = ack::AccessOf(config);
    ASSERT_TRUE(access) << access.error().message();
    EXPECT_EQ(access->max_connections, c.want_total) << c.total;
    EXPECT_EQ(access->max_connections_per_source, c.want_per_source) << c.per_source;
  }
}

// An entry that is not an address or a prefix fails the whole list: the
// endpoint stays closed rather than open to every source.
TEST(AccessOf, AnUnreadableAllowListEntryFails) {
  for (const char* bad : {"10.0.0.1/8", "10.0.0.0/33", "host.example", ""}) {
    config::Config config;
    config.AckAllowFrom = {"127.0.0.1", bad};
    auto access = ack::AccessOf(config);
    ASSERT_FALSE(access) << bad;
    EXPECT_EQ(access.error().message().rfind("AckAllowFrom: ", 0), 0u) << access.error().message();
  }
}

}  // namespace
