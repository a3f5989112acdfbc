#pragma once
// Where beacons go and where they may come from: the directed broadcast
// address of every private IPv4 network this machine is on (else a guess
// from the address the system would use towards the internet), then the
// limited broadcast address; and the filter that admits only sources on the
// local network.

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/direct/addr.hpp"

namespace vumo::app::nearby {

// One address of a network interface, as getifaddrs lists it.
struct IfaceAddr {
  bool up = false;
  bool broadcast = false;  // the interface supports broadcast
  bool loopback = false;
  direct::IpAddr addr;
  std::vector<std::uint8_t> mask;  // empty when the address carries none
};

// The system's interface addresses; none when they cannot be listed.
std::optional<std::vector<IfaceAddr>> systemIfaceAddrs();
// The local IPv4 address the system would use towards 192.0.2.1 (nothing is
// sent); none when it cannot tell.
std::optional<direct::IpAddr> routeGuess();

// The broadcast destinations for `port`, from the interface addresses and,
// when they give none, the route guess; 255.255.255.255 last, each once.
std::vector<boost::asio::ip::udp::endpoint> broadcastTargetsFrom(
    const std::vector<IfaceAddr>& ifaces, const std::function<std::optional<direct::IpAddr>()>& guess,
    int port);
// broadcastTargetsFrom with the system's interfaces and route.
std::vector<boost::asio::ip::udp::endpoint> broadcastTargets(int port);

// A source on the local network: lanAddr of its unmapped address.
bool lanSource(const direct::IpAddr& ip);

// An Asio address in this program's form, IPv4-mapped ones unmapped.
direct::IpAddr fromAsio(const boost::asio::ip::address& a);

}  // namespace vumo::app::nearby
