// Addresses as the settings write them, the allow list's prefixes, the
// token comparison and the per-reason limiter of log lines.
#include "base/address.h"

#include <gtest/gtest.h>

#include "base/rate_limit.h"

namespace {

// Runs a table through base::ParseHostPort. A row with a port of 0 or more must parse to exactly
// that host and port; a row with -1 must fail with exactly the given text, so a reworded message
// breaks this test.
TEST(ParseHostPortTest, FormsAndFaults) {
  struct Case {
    std::string address;
    std::string host;  // for a good address
    int port;          // -1: an error is expected
    std::string error;
  };
  // The edges matter most here: ports 0 and 65535 pass while 65536 fails, and an empty host is
  // accepted but an empty port is not. An IPv6 host needs its brackets: "[::1]:9" parses, "::1:80"
  // does not. The message repeats the address and then adds its own colon, hence the double colon
  // for "host:".
  const std::vector<Case> cases = {
      {"127.0.0.1:50056", "127.0.0.1", 50056, ""},
      {":3333", "", 3333, ""},
      {"[::1]:9", "::1", 9, ""},
      {"[]:9", "", 9, ""},
      {"host.example:0", "host.example", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"", "", -1, "address : missing port in address"},
      {"9100", "", -1, "address 9100: missing port in address"},
      {"host:", "", -1, "address host:: invalid port"},
      {"host:65536", "", -1, "address host:65536: invalid port"},
      {"host:http", "", -1, "address host:http: invalid port"},
      {"host:+80", "", -1, "address host:+80: invalid port"},
      {"host:-1", "", -1, "address host:-1: invalid port"},
      {"host: 80", "", -1, "address host: 80: invalid port"},
      {"::1:80", "", -1, "address ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = base::ParseHostPort(c.address);
    // A failed parse has no host or port to read, so a fault row ends here, before the checks that
    // dereference the result.
    if (c.port < 0) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(IpPrefixTest, ContainsAndFaults) {
  struct Case {
    std::string prefix;
    std::string address;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},  // a dual-stack listener's form
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // IPv4 prefixes hold IPv4 only
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::7", true},
      {"2001:db8::/32", "2001:db9::7", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.address);
    auto prefix = base::IpPrefix::Parse(c.prefix);
    ASSERT_TRUE(prefix) << prefix.error().message();
    auto address = base::ParseIpAddress(c.address);
    ASSERT_TRUE(address) << address.error().message();
    EXPECT_EQ(prefix->Contains(*address), c.contained);
  }
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"", ": not an IP address or CIDR prefix"},
      {"localhost", "localhost: not an IP address or CIDR prefix"},
      {"10.0.0.0/", "10.0.0.0/: prefix length must be 0 to 32"},
      {"10.0.0.0/33", "10.0.0.0/33: prefix length must be 0 to 32"},
      {"10.0.0.0/-1", "10.0.0.0/-1: prefix length must be 0 to 32"},
      {"::/129", "::/129: prefix length must be 0 to 128"},
      {"10.0.0.1/8", "10.0.0.1/8: address has bits set beyond the prefix length"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8: prefix length must be 0 to 32"},
      {"fe80::1%eth0", "fe80::1%eth0: not an IP address or CIDR prefix"},
      {"1.2.3", "1.2.3: not an IP address or CIDR prefix"},
  };
  for (const auto& [text, error] : faults) {
    auto prefix = base::IpPrefix::Parse(text);
    ASSERT_FALSE(prefix) << text;
    EXPECT_EQ(prefix.error().message(), error);
  }
}

TEST(IpAddressTest, TextRoundTrip) {
  // Each text is already in its shortest lower-case form, so parsing and writing it must give back
  // the same characters.
  for (const std::string text : {"127.0.0.2", "::1", "2001:db8::7", "10.0.0.1"}) {
    auto address = base::ParseIpAddress(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(base::IpAddressText(*address), text);
  }
  // A mapped address is written as the IPv4 address it stands for.
  EXPECT_EQ(base::IpAddressText(*base::ParseIpAddress("::ffff:127.0.0.1")), "127.0.0.1");
}

// Checks the answers, not the time taken. The unequal pairs differ in length in either direction,
// in one character's case, or by one side being empty.
TEST(ConstantTimeEqualsTest, Cases) {
  EXPECT_TRUE(base::ConstantTimeEquals("s3cret", "s3cret"));
  EXPECT_TRUE(base::ConstantTimeEquals("", ""));
  EXPECT_FALSE(base::ConstantTimeEquals("s3cre", "s3cret"));
  EXPECT_FALSE(base::ConstantTimeEquals("s3cret!", "s3cret"));
  EXPECT_FALSE(base::ConstantTimeEquals("S3cret", "s3cret"));
  EXPECT_FALSE(base::ConstantTimeEquals("", "s3cret"));
  EXPECT_FALSE(base::ConstantTimeEquals("s3cret", ""));
  // A byte of zero where the secret ends is no match either.
  EXPECT_FALSE(base::ConstantTimeEquals(std::string("ab\0", 3), "ab"));
  // The explicit length of 3 keeps the zero byte; built from the literal alone, the string would
  // stop there and equal "ab".
  EXPECT_FALSE(base::ConstantTimeEquals("ab", std::string("ab\0", 3)));
}

// Allow returns nullopt for a call held back, and otherwise how many calls of that key were held
// back since the last one let through. Zero therefore still means allowed.
TEST(PerKeyLimiterTest, OnePerPeriodPerKeyWithTheCountHeldBack) {
  using Clock = base::PerKeyLimiter::Clock;
  Clock::time_point now{};
  // The limiter reads its time through this lambda, which refers to the local variable, so the
  // test moves the clock by adding to it and never sleeps.
  base::PerKeyLimiter limiter(std::chrono::seconds(1), [&] { return now; });
  EXPECT_EQ(limiter.Allow("a"), 0u);
  EXPECT_EQ(limiter.Allow("a"), std::nullopt);
  EXPECT_EQ(limiter.Allow("b"), 0u);  // another reason has its own period
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(limiter.Allow("a"), std::nullopt);
  // Exactly one full period after the first "a" is enough. The two refusals, at 0 and 999 ms, make
  // the count 2.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(limiter.Allow("a"), 2u);  // two held back since the last one
  EXPECT_EQ(limiter.Allow("a"), std::nullopt);
  now += std::chrono::seconds(5);
  EXPECT_EQ(limiter.Allow("a"), 1u);
  // The count belongs to the key: the one earlier "b" was let through, so nothing was held back
  // for it, whatever happened to "a".
  EXPECT_EQ(limiter.Allow("b"), 0u);
}

}  // namespace
