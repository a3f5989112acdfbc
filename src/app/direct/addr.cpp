/*
 * Parses, classifies and prints IP addresses, and picks from the machine's network interfaces the
 * ones worth listing. Text goes through ParseAddr, which hands back a mapped IPv4 address as plain
 * IPv4, so the range checks and the printed form agree however the address was written. The
 * interface path runs from systemInterfaces, or another lister passed in, as "address/bits" texts
 * through ParsePrefix, then a test such as lanAddr, and ends as canonical texts without
 * duplicates. Nothing here keeps state between calls; each query asks its lister again.
 */
#include "app/direct/addr.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>

namespace vumo::app::direct {

IpAddr IpAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddr IpAddr::V6(const std::array<std::uint8_t, 16>& b) {
  IpAddr ip;
  ip.v6 = true;
  ip.bytes = b;
  return ip;
}

// True for ::ffff:a.b.c.d, meaning ten zero bytes, two 0xff bytes, then the IPv4 address in bytes
// 12 to 15.
bool IpAddr::IsMapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddr IpAddr::Unmap() const {
  if (!IsMapped()) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpAddr::IsUnspecified() const {
  const std::size_t n = v6 ? 16 : 4;
  return std::all_of(bytes.begin(), bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

bool IpAddr::IsLoopback() const {
  if (!v6) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IpAddr::IsMulticast() const { return v6 ? bytes[0] == 0xff : (bytes[0] & 0xf0) == 0xe0; }

bool IpAddr::IsLinkLocal() const {
  if (!v6) return bytes[0] == 169 && bytes[1] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// For IPv6 this is fc00::/7, so a first byte of fc or fd. In the 172 block the mask accepts 16 to
// 31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32 and fails.
bool IpAddr::IsPrivate() const {
  if (v6) return (bytes[0] & 0xfe) == 0xfc;
  return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) ||
         (bytes[0] == 192 && bytes[1] == 168);
}

// Private ranges pass this test too; publicAddr takes them out.
bool IpAddr::IsGlobalUnicast() const {
  if (IsUnspecified() || IsLoopback() || IsMulticast() || IsLinkLocal()) return false;
  if (!v6 && bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255) return false;
  return true;
}

namespace {

std::string Dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

void AppendHex(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Leading zeros are dropped, but the last digit is written whatever it is: 0x0db8 gives "db8"
    // and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

}  // namespace

// Gives one canonical text per address, which interfaceAddrs relies on to spot duplicates.
// Example: the groups 2001 db8 0 0 1 0 0 1 hold two zero runs of length two; the first is
// shortened, giving "2001:db8::1:0:0:1".
std::string IpAddr::Text() const {
  if (!v6) return Dotted(bytes.data());
  if (IsMapped()) return "::ffff:" + Dotted(bytes.data() + 12);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The longest run of zero groups (two at least); the first of equal runs.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", not as "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment skips the last group of the run. For the all-zero address i goes
      // from 0 to 7, then 8, and the text is just "::".
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    AppendHex(out, groups[i]);
  }
  return out;
}

// Accepts a bare address with an optional "%zone", which is returned beside the address. An empty
// zone, or a zone on a text without a colon, is refused.
std::optional<ParsedAddr> ParseAddr(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string zone;
  if (std::size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (!zone.empty()) return std::nullopt;
    in_addr a4{};
    if (::inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    // s_addr is in network byte order, so its bytes in memory are already a, b, c, d on any host.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a4.s_addr);
    return ParsedAddr{IpAddr::V4(b[0], b[1], b[2], b[3]), ""};
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), a6.s6_addr, 16);
  return ParsedAddr{IpAddr::V6(b).Unmap(), std::move(zone)};
}

std::optional<ParsedAddr> ParsePrefix(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  // Three digits at most, which also keeps std::stoi below from throwing.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto parsed = ParseAddr(text.substr(0, slash));
  if (!parsed || !parsed->zone.empty()) return std::nullopt;
  const int bits = std::stoi(std::string(len));
  // The length counts against the form the address was written in.
  const bool written_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  if (bits > (written_v6 ? 128 : 32)) return std::nullopt;
  return parsed;
}

// Takes "a.b.c.d:port" or "[v6]:port". For "[::1]:80" the bracket closes at index 4, so the host
// is "::1" and the port starts at index 6. Port 0 is accepted, and a zone inside the brackets is
// kept in the result.
std::optional<AddrPort> ParseAddrPort(std::string_view text) {
  std::string_view host, port;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int p = std::stoi(std::string(port));
  if (p > 65535) return std::nullopt;
  auto parsed = ParseAddr(host);
  if (!parsed) return std::nullopt;
  // Brackets hold IPv6 texts only (an IPv4-mapped one is fine).
  if (bracketed && host.find(':') == std::string_view::npos) return std::nullopt;
  return AddrPort{std::move(*parsed), static_cast<std::uint16_t>(p)};
}

std::string JoinAddrPort(const IpAddr& ip, std::uint16_t port) {
  if (ip.v6) return "[" + ip.Text() + "]:" + std::to_string(port);
  return ip.Text() + ":" + std::to_string(port);
}

bool lanAddr(const IpAddr& ip) { return ip.IsPrivate() && !ip.IsLoopback() && !ip.IsLinkLocal(); }

bool publicAddr(const IpAddr& ip) { return ip.IsGlobalUnicast() && !ip.IsPrivate(); }

bool globalV6Addr(const IpAddr& ip) { return ip.v6 && publicAddr(ip); }

// Loopback is let in beside the LAN ranges; public addresses, link-local ones and texts with a
// zone give nullopt.
std::optional<IpAddr> dialableAddr(std::string_view text) {
  auto parsed = ParseAddr(text);
  if (!parsed || !parsed->zone.empty()) return std::nullopt;
  if (!lanAddr(parsed->ip) && !parsed->ip.IsLoopback()) return std::nullopt;
  return parsed->ip;
}

void ipv4First(std::vector<std::string>& texts) {
  // Canonical IPv4 texts never hold a colon; every IPv6 text does.
  std::stable_partition(texts.begin(), texts.end(),
                        [](const std::string& t) { return t.find(':') == std::string::npos; });
}

namespace {

int PrefixBits(const sockaddr* mask) {
  if (!mask) return 0;
  const std::uint8_t* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

// A null address or a family other than IPv4 and IPv6 gives nullopt; the caller then still records
// the interface, without an address from that entry.
std::optional<IpAddr> FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* b =
        reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return IpAddr::V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr, 16);
    return IpAddr::V6(b);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, ::freeifaddrs);
  // getifaddrs lists by address family; the interfaces go in index order,
  // each with its addresses in the order listed.
  std::vector<NetInterface> out;
  // Interface name to its index in out. An index stays valid when push_back moves the elements,
  // but not after the sort below.
  std::map<std::string, std::size_t> at;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto [pos, fresh] = at.try_emplace(it->ifa_name, out.size());
    if (fresh) {
      NetInterface i;
      i.name = it->ifa_name;
      // Makes the list present though empty; interfaceAddrs skips an interface whose list is
      // absent.
      i.addrs.emplace();
      out.push_back(std::move(i));
    }
    NetInterface& i = out[pos->second];
    i.up = i.up || (it->ifa_flags & IFF_UP) != 0;
    i.loopback = i.loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (auto ip = FromSockaddr(it->ifa_addr)) {
      i.addrs->push_back(ip->Text() + "/" + std::to_string(PrefixBits(it->ifa_netmask)));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) {
    return ::if_nametoindex(a.name.c_str()) < ::if_nametoindex(b.name.c_str());
  });
  return out;
}

// Returns the canonical texts of addresses that pass the test, on interfaces that are up and not
// loopback. A failed listing gives an empty result, just like a machine with no match. Texts that
// do not parse are skipped one by one.
std::vector<std::string> interfaceAddrs(const AddrTest& test, const InterfaceLister& list) {
  std::vector<std::string> out;
  auto interfaces = list();
  if (!interfaces) return out;
  for (const NetInterface& i : *interfaces) {
    if (!i.up || i.loopback || !i.addrs) continue;
    for (const std::string& text : *i.addrs) {
      auto parsed = ParsePrefix(text);
      if (!parsed || !test(parsed->ip)) continue;
      std::string canonical = parsed->ip.Text();
      // An address found on two interfaces keeps its first place.
      if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
    }
  }
  return out;
}

std::vector<std::string> privateAddrs(const InterfaceLister& list) {
  std::vector<std::string> out = interfaceAddrs(lanAddr, list);
  ipv4First(out);
  // Cut after the sort, so IPv6 addresses are the first to go.
  if (out.size() > kMaxAnnounced) out.resize(kMaxAnnounced);
  return out;
}

// Unlike privateAddrs, this keeps the lister's order and has no upper limit on the count.
std::vector<std::string> globalAddrs(const InterfaceLister& list) {
  return interfaceAddrs(globalV6Addr, list);
}

}  // namespace vumo::app::direct
