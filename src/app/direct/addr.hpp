#pragma once
// IP addresses as direct links see them: parsed without port, held and
// compared as canonical text (dotted decimal for IPv4, the compressed form
// of RFC 5952 for IPv6), an IPv4 address written in IPv6 form always turned
// into plain IPv4. The address classes decide what a device announces and
// what it dials; the machine's own addresses come from its interfaces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::app::direct {

// At most this many LAN addresses, and this many public ones, are announced.
inline constexpr std::size_t kMaxAnnounced = 8;

// An IP address without port or zone.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4

  static IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr V6(const std::array<std::uint8_t, 16>& b);

  bool Is4() const { return !v6; }
  // ::ffff:a.b.c.d
  bool IsMapped() const;
  // The plain IPv4 address of an IPv4-mapped one; itself otherwise.
  IpAddr Unmap() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  // Link-local unicast: 169.254.0.0/16, fe80::/10.
  bool IsLinkLocal() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
  bool IsPrivate() const;
  // Not unspecified, not 255.255.255.255, not loopback, multicast or
  // link-local.
  bool IsGlobalUnicast() const;

  // Canonical text: dotted decimal, or RFC 5952 (lower-case hexadecimal, no
  // leading zeros, the longest run of two or more zero groups, the first of
  // equal runs, as "::"; an IPv4-mapped address as ::ffff:a.b.c.d).
  std::string Text() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct ParsedAddr {
  IpAddr ip;         // IPv4-mapped addresses already unmapped
  std::string zone;  // after "%" in an IPv6 text; empty when none
};

// "a.b.c.d", an IPv6 text, or an IPv6 text with "%zone". No port, no
// brackets, no prefix length. An empty zone, or a zone on an IPv4 address,
// does not parse.
std::optional<ParsedAddr> ParseAddr(std::string_view text);
// "address/prefix-length", as interfaces list their addresses: the address.
std::optional<ParsedAddr> ParsePrefix(std::string_view text);

struct AddrPort {
  ParsedAddr addr;
  std::uint16_t port = 0;
};
// "a.b.c.d:port" or "[ipv6%zone]:port".
std::optional<AddrPort> ParseAddrPort(std::string_view text);

// "a.b.c.d:port" or "[ipv6]:port".
std::string JoinAddrPort(const IpAddr& ip, std::uint16_t port);

// A private address that is neither loopback nor link-local.
bool lanAddr(const IpAddr& ip);
// A global unicast address that is not private (shared address space such
// as 100.64.0.0/10 counts as public).
bool publicAddr(const IpAddr& ip);
// An IPv6 address for which publicAddr holds.
bool globalV6Addr(const IpAddr& ip);
// A text that parses as an address without a zone and is a LAN address or
// loopback.
std::optional<IpAddr> dialableAddr(std::string_view text);

// Stable: every IPv4 text before every IPv6 text, otherwise in order.
void ipv4First(std::vector<std::string>& texts);

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Its addresses as "address/prefix-length" texts, in the system's order;
  // none when they could not be listed.
  std::optional<std::vector<std::string>> addrs;
};
// The machine's interfaces in the system's order; none when they could not
// be listed.
using InterfaceLister = std::function<std::optional<std::vector<NetInterface>>()>;
std::optional<std::vector<NetInterface>> systemInterfaces();

using AddrTest = std::function<bool(const IpAddr&)>;

// The canonical texts of the addresses of the interfaces that are up and
// not loopback, that pass the test, each once, in first-seen order. A
// listing that fails gives no addresses.
std::vector<std::string> interfaceAddrs(const AddrTest& test, const InterfaceLister& list = systemInterfaces);
// LAN addresses: IPv4 first, then at most kMaxAnnounced.
std::vector<std::string> privateAddrs(const InterfaceLister& list = systemInterfaces);
// Global IPv6 addresses, neither sorted nor cut.
std::vector<std::string> globalAddrs(const InterfaceLister& list = systemInterfaces);

}  // namespace vumo::app::direct
