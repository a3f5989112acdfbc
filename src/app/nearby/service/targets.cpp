/*
 * Works out where UDP broadcasts should go and whether a source address is local. broadcastTargets
 * hands the system's interface list and routeGuess to broadcastTargetsFrom, which does the
 * arithmetic on plain values and so can also be run on made-up interfaces. A list that cannot be
 * read counts as empty, which leads to the route guess. Addresses from the system and from Asio
 * are first turned into direct::IpAddr, so the local-network test sees one form. The functions
 * keep no state between calls.
 */
#include "app/nearby/service/targets.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstring>

namespace vumo::app::nearby {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// The address is stored in network byte order, so reading its bytes in memory order gives a, b, c,
// d of a.b.c.d on any processor. Other address families yield nothing.
std::optional<direct::IpAddr> FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
    return direct::IpAddr::V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
    return direct::IpAddr::V6(b);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> MaskBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return {in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16};
  }
  return {};
}

udp::endpoint V4Endpoint(const std::array<std::uint8_t, 4>& b, int port) {
  return udp::endpoint(asio::ip::address_v4(b), static_cast<unsigned short>(port));
}

void AddOnce(std::vector<udp::endpoint>& out, const udp::endpoint& ep) {
  if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
}

}  // namespace

direct::IpAddr fromAsio(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return direct::IpAddr::V4(b[0], b[1], b[2], b[3]);
  }
  auto b = a.to_v6().to_bytes();
  std::array<std::uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return direct::IpAddr::V6(out).Unmap();
}

std::optional<std::vector<IfaceAddr>> systemIfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<IfaceAddr> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    auto addr = FromSockaddr(i->ifa_addr);
    // An interface entry may have no address or one of another family, such as a link-layer
    // address.
    if (!addr) continue;
    IfaceAddr a;
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.broadcast = (i->ifa_flags & IFF_BROADCAST) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.addr = *addr;
    a.mask = MaskBytes(i->ifa_netmask);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<direct::IpAddr> routeGuess() {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  // A connected UDP socket sends nothing; it only makes the system pick
  // the local address of its route.
  s.connect(udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9), ec);
  if (ec) return std::nullopt;
  udp::endpoint local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  return fromAsio(local.address());
}

std::vector<udp::endpoint> broadcastTargetsFrom(const std::vector<IfaceAddr>& ifaces,
                                                const std::function<std::optional<direct::IpAddr>()>& guess,
                                                int port) {
  std::vector<udp::endpoint> out;
  for (const IfaceAddr& i : ifaces) {
    if (!i.up || !i.broadcast || i.loopback || i.mask.empty()) continue;
    const direct::IpAddr ip = i.addr.Unmap();
    // The size check also drops an IPv4-mapped address that came with a 16-byte IPv6 mask.
    if (!ip.Is4() || !direct::lanAddr(ip) || i.mask.size() != 4) continue;
    std::array<std::uint8_t, 4> b{};
    for (int k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(ip.bytes[k] | ~i.mask[k]);
    AddOnce(out, V4Endpoint(b, port));
  }
  if (out.empty() && guess) {
    if (auto local = guess()) {
      const direct::IpAddr ip = local->Unmap();
      if (ip.Is4() && direct::lanAddr(ip))
        AddOnce(out, V4Endpoint({ip.bytes[0], ip.bytes[1], ip.bytes[2], 255}, port));
    }
  }
  // Added unconditionally, so the result is never empty.
  AddOnce(out, V4Endpoint({255, 255, 255, 255}, port));
  return out;
}

std::vector<udp::endpoint> broadcastTargets(int port) {
  return broadcastTargetsFrom(systemIfaceAddrs().value_or(std::vector<IfaceAddr>{}), routeGuess, port);
}

bool lanSource(const direct::IpAddr& ip) { return direct::lanAddr(ip.Unmap()); }

}  // namespace vumo::app::nearby
