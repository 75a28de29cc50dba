/*
 * Turns address text into comparable values and tests addresses against prefixes, with parse
 * errors that quote the text. Both address families end up in one 16-byte form, so IpPrefix
 * compares bits without asking which family it holds. Its Parse builds on ParseIpAddress, and
 * Contains relies on the bit count that Parse worked out. ParseHostPort and ConstantTimeEquals
 * stand apart from these.
 */
#include "base/address.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace base {

Result<HostPort> ParseHostPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". An unbracketed
  // "::1:80" leaves "::1" as the host and is refused below as ambiguous.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("address {}: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(fmt::format("address {}: too many colons in address", address));
  }
  unsigned number = 0;
  const char* first = port.data();
  const char* last = first + port.size();
  // A trailing character as in "80x" leaves end short of last, and a value too large for unsigned
  // sets ec, so both are refused along with 65536.
  const auto [end, ec] = std::from_chars(first, last, number);
  // from_chars takes no sign, so "+1" and "-1" fail here.
  if (port.empty() || ec != std::errc() || end != last || number > 65535) {
    return Fail(fmt::format("address {}: invalid port", address));
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(number)};
}

Result<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton wants a terminated string; addresses are short.
  if (text.empty() || text.size() > 64) return Fail(fmt::format("{}: not an IP address", text));
  const std::string copy(text);
  IpAddress out;
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    out.bytes[10] = 0xff;
    out.bytes[11] = 0xff;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    std::copy(b, b + 4, out.bytes.begin() + 12);
    out.v4 = true;
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::copy(v6.s6_addr, v6.s6_addr + 16, out.bytes.begin());
    static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                             0, 0, 0, 0, 0xff, 0xff};
    out.v4 = std::equal(kMapped.begin(), kMapped.end(), out.bytes.begin());
    return out;
  }
  return Fail(fmt::format("{}: not an IP address", text));
}

std::string IpAddressText(const IpAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.v4) {
    ::inet_ntop(AF_INET, address.bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, address.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  const auto slash = text.find('/');
  auto address = ParseIpAddress(text.substr(0, slash));
  if (!address) return Fail(fmt::format("{}: not an IP address or CIDR prefix", text));
  // The width follows the form written: "::ffff:10.0.0.0/104" counts the
  // bits of IPv6 even though it names IPv4 addresses.
  const bool written_v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int width = written_v4 ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view length = text.substr(slash + 1);
    const char* first = length.data();
    const char* last = first + length.size();
    const auto [end, ec] = std::from_chars(first, last, bits);
    if (length.empty() || ec != std::errc() || end != last || bits < 0 || bits > width) {
      return Fail(fmt::format("{}: prefix length must be 0 to {}", text, width));
    }
  }
  IpPrefix prefix;
  prefix.base_ = *address;
  prefix.bits_ = bits + (written_v4 ? 96 : 0);
  prefix.text_ = std::string(text);
  // Bits after the prefix must be clear: "10.0.0.1/8" is more likely a
  // typing error than a wish to let in all of 10/8.
  for (int i = prefix.bits_; i < 128; ++i) {
    if (prefix.base_.bytes[i / 8] & (0x80 >> (i % 8))) {
      return Fail(fmt::format("{}: address has bits set beyond the prefix length", text));
    }
  }
  return prefix;
}

bool IpPrefix::Contains(const IpAddress& address) const {
  int full = bits_ / 8;
  for (int i = 0; i < full; ++i) {
    if (address.bytes[i] != base_.bytes[i]) return false;
  }
  const int rest = bits_ % 8;
  // Besides saving work, this return keeps a full 128-bit prefix from reading bytes[16], one past
  // the end.
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[full] & mask) == (base_.bytes[full] & mask);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of b is looked at whatever a holds; a shorter or longer a
  // differs through the length and through the bytes compared with zero.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  // Differences are gathered without an early exit. With a "abc" and b "ab" the bytes looked at
  // all match, and only the length term makes the result false.
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= x ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace base
