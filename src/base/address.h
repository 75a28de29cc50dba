// Network addresses as the settings write them: "host:port" and ":port"
// for the addresses the program listens on or connects to, and IP addresses
// and CIDR prefixes for the sources an endpoint lets in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct HostPort {
  std::string host;  // without brackets; empty: every interface, or this machine
  std::uint16_t port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits "host:port", "[v6]:port" or ":port"; the port is decimal 0..65535
// (0: a free port, for a listener). The errors read "address A: missing port
// in address", "address A: too many colons in address" and "address A:
// invalid port".
Result<HostPort> ParseHostPort(std::string_view address);

// An IPv4 or IPv6 address, IPv4 kept in its IPv4-mapped IPv6 form so that
// one comparison serves a dual-stack listener's peers of both kinds.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;  // written as IPv4 (or IPv4-mapped)

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Reads an IP address in its text form: dotted IPv4, or IPv6 (with "::",
// an embedded IPv4 tail or an IPv4-mapped form; no zone).
Result<IpAddress> ParseIpAddress(std::string_view text);
std::string IpAddressText(const IpAddress& address);

// An address and the number of leading bits that must match: "10.0.0.0/8",
// "2001:db8::/32"; a plain address is a prefix of all its bits.
class IpPrefix {
 public:
  // A prefix length beyond the address's bits, bits set after the prefix
  // ("10.0.0.1/8") and anything not an address are errors naming `text`.
  static Result<IpPrefix> Parse(std::string_view text);

  bool Contains(const IpAddress& address) const;
  const std::string& text() const { return text_; }

 private:
  IpPrefix() = default;
  IpAddress base_;
  int bits_ = 0;  // over the 128 bits of the mapped form
  std::string text_;
};

// True when `a` and `b` hold the same bytes; the time taken depends on the
// length of `b` alone (the secret), never on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace base
