#include "internal/a2a/protocol/endpoint.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "internal/common/strings.h"

namespace zarn::protocol {

namespace {

namespace ip = boost::asio::ip;

using Address = std::variant<ip::address_v4, ip::address_v6>;

// Exactly four decimal parts of 0..255 without leading zeros; nothing else
// (no short forms, no octal or hex parts).
std::optional<ip::address_v4> parseIPv4(std::string_view s) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    uint32_t part = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      part = part * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || part > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
    if (++parts == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return ip::make_address_v4(value);
}

// An IP literal: IPv4 as above, or IPv6 in any standard text form optionally
// followed by "%" and a non-empty zone. IPv4-mapped IPv6 is unwrapped.
std::optional<Address> parseIP(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return std::nullopt;
  if (s.find(':') == std::string_view::npos) {
    if (auto v4 = parseIPv4(s)) return Address(*v4);
    return std::nullopt;
  }
  std::string_view addr = s;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return std::nullopt;  // a zone must have a name
    addr = s.substr(0, pct);
  }
  // The longest IPv6 text (with an embedded IPv4 tail) is 45 characters.
  if (addr.size() > 45) return std::nullopt;
  boost::system::error_code ec;
  ip::address_v6 v6 = ip::make_address_v6(std::string(addr), ec);
  if (ec) return std::nullopt;
  if (v6.is_v4_mapped()) return Address(ip::make_address_v4(ip::v4_mapped, v6));
  return Address(v6);
}

ip::network_v4 net4(uint32_t addr, unsigned short prefix) {
  return ip::network_v4(ip::make_address_v4(addr), prefix);
}

ip::network_v6 net6(uint8_t b0, uint8_t b1, unsigned short prefix) {
  ip::address_v6::bytes_type bytes{};
  bytes[0] = b0;
  bytes[1] = b1;
  return ip::network_v6(ip::address_v6(bytes), prefix);
}

// Loopback, link-local unicast, link-local multicast, multicast, unspecified
// and private ranges.
bool isLocal(const ip::address_v4& a) {
  static const std::array<ip::network_v4, 7> kNets = {
      net4(0x7F000000, 8),   // 127.0.0.0/8 loopback
      net4(0xA9FE0000, 16),  // 169.254.0.0/16 link-local unicast
      net4(0xE0000000, 24),  // 224.0.0.0/24 link-local multicast
      net4(0xE0000000, 4),   // 224.0.0.0/4 multicast
      net4(0x0A000000, 8),   // 10.0.0.0/8 private
      net4(0xAC100000, 12),  // 172.16.0.0/12 private
      net4(0xC0A80000, 16),  // 192.168.0.0/16 private
  };
  if (a.is_unspecified()) return true;
  const ip::network_v4 host(a, 32);
  for (const auto& n : kNets) {
    if (host.is_subnet_of(n)) return true;
  }
  return false;
}

bool isLocal(const ip::address_v6& a) {
  static const std::array<ip::network_v6, 4> kNets = {
      net6(0xFE, 0x80, 10),  // fe80::/10 link-local unicast
      net6(0xFF, 0x02, 16),  // ff02::/16 link-local multicast
      net6(0xFF, 0x00, 8),   // ff00::/8 multicast
      net6(0xFC, 0x00, 7),   // fc00::/7 unique local (private)
  };
  if (a.is_loopback() || a.is_unspecified()) return true;
  const ip::network_v6 host(a, 128);
  for (const auto& n : kNets) {
    if (host.is_subnet_of(n)) return true;
  }
  return false;
}

bool isLocal(const Address& a) {
  return std::visit([](const auto& x) { return isLocal(x); }, a);
}

}  // namespace

bool EndpointAllowed(std::string_view host, bool allowLocal) {
  const std::string h = common::AsciiLower(common::TrimSpace(host));
  if (h.empty()) return false;
  if (h == "localhost" || std::string_view(h).ends_with(".localhost")) return allowLocal;
  std::optional<Address> addr = parseIP(h);
  if (!addr) return true;  // a host name; names are not resolved
  return isLocal(*addr) ? allowLocal : true;
}

bool AddressIsLocal(std::string_view ipLiteral) {
  std::optional<Address> addr = parseIP(common::TrimSpace(ipLiteral));
  return addr && isLocal(*addr);
}

}  // namespace zarn::protocol
