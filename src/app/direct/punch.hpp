#pragma once
// Punched connections between two devices behind address translators: both
// connect at the same moment from their own listening port to the other's,
// so that each outgoing attempt opens a mapping the other's can pass. The
// resulting TCP connection may be a simultaneous open, in which both ends
// dialled; a 25-byte preamble exchanged before TLS settles which end is the
// TLS server. LAN dials carry no preamble.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/direct/addr.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app::direct {

inline constexpr std::string_view kPreambleMagic = "VUMOP2P1";
inline constexpr std::size_t kPreambleSize = 25;
inline constexpr std::size_t kPreambleRandom = 16;
inline constexpr std::uint8_t kPreambleDialed = 'D';    // from an end that dialled the connection
inline constexpr std::uint8_t kPreambleListened = 'L';  // from an end that accepted it
// One punch cycle, and the pace of plain dials.
inline constexpr runtime::Duration kPunchCycle = std::chrono::milliseconds(250);
// The preamble's bound when the caller's context has no deadline.
inline constexpr runtime::Duration kPreambleWait = std::chrono::seconds(3);

inline constexpr std::string_view kPreambleInvalid = "direct_preamble_invalid";
// The local port of a punch could not be bound (or the address is taken).
inline constexpr std::string_view kPortBusy = "direct_port_busy";
inline constexpr std::string_view kDialFailed = "direct_dial_failed";

using Preamble = std::array<std::uint8_t, kPreambleSize>;

// The magic, the role byte and 16 fresh random bytes.
Preamble newPreamble(std::uint8_t role);

// On a connection this device dialled: whether it is the TLS server, given
// its own preamble and the one received. An "L" makes it the client; two
// "D"s (a simultaneous open) make the end with the greater random bytes the
// server; equal random bytes, a wrong magic or role are
// "direct_preamble_invalid".
Result<bool> dialerDecision(const Preamble& own, ByteView received);
// At a listener: the 25 bytes must carry the magic and the role "D".
Status listenerCheck(ByteView received);

// Writes this device's "D" preamble while reading the other's, both at
// once, bounded by ctx; whether this device must be the TLS server.
boost::asio::awaitable<Result<bool>> dialerPreamble(const runtime::Context& ctx,
                                                    boost::asio::ip::tcp::socket& socket);
// The rest of the preamble on an accepted connection whose first byte has
// been read, then an "L" preamble back; the accepting device is the TLS
// server afterwards.
boost::asio::awaitable<Status> listenerPreamble(const runtime::Context& ctx,
                                                boost::asio::ip::tcp::socket& socket, std::uint8_t first);

// EADDRINUSE or EADDRNOTAVAIL.
bool addrBusy(const boost::system::error_code& ec);

using Dialled = Result<boost::asio::ip::tcp::socket>;

// A dial to the address and port from the local port, bound beside the
// listener on it (the punch socket options), IPv4 or IPv6 only after the
// target's family, with the direct keep-alive; ends with ctx. A bind that
// fails, or a connect refused for a taken address, is "direct_port_busy";
// any other failure "direct_dial_failed" (or the context's cause).
boost::asio::awaitable<Dialled> punchDial(const runtime::Context& ctx, int local_port, const IpAddr& addr,
                                          int port);
// An ordinary dial from any local port, with the direct keep-alive.
boost::asio::awaitable<Dialled> plainDial(const runtime::Context& ctx, const IpAddr& addr, int port);

// The two dials reachTarget uses; tests replace them.
struct ReachDials {
  std::function<boost::asio::awaitable<Dialled>(const runtime::Context&, int, const IpAddr&, int)> punch;
  std::function<boost::asio::awaitable<Dialled>(const runtime::Context&, const IpAddr&, int)> plain;
};

// A TCP connection to the address and port: a punch from the local port
// every 250 ms and, once the local port has failed to bind (or with no
// local port at all), one plain dialler beside it, paced the same way. The
// first connection wins; one that comes later is closed. `busy` runs each
// time the local port fails to bind. Fails with ctx's cause when it ends
// first.
boost::asio::awaitable<Dialled> reachTarget(const runtime::Context& ctx, int local_port, const IpAddr& addr,
                                            int port, std::function<void()> busy, ReachDials dials = {});

}  // namespace vumo::app::direct
