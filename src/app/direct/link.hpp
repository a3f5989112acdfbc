#pragma once
// The direct-link state of the application: where this device can be
// reached (its LAN and public addresses, its two listening ports), the dial
// candidates towards another device, the path of an inbound connection, and
// the direct listeners with their HTTPS server. One lock guards it all; the
// three address functions are fixed when it is built.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/services.hpp"
#include "app/direct/addr.hpp"
#include "app/direct/listen.hpp"
#include "app/direct/mux_link.hpp"
#include "app/direct/ready.hpp"
#include "app/direct/server.hpp"
#include "app/direct/slots.hpp"
#include "applog/log.hpp"
#include "protocol/hello.hpp"
#include "runtime/context.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::direct {

// The paths of a direct connection.
inline constexpr std::string_view kPathLan = "lan";          // a private address, dialled directly
inline constexpr std::string_view kPathNat = "nat";          // a public IPv4 address, punched
inline constexpr std::string_view kPathDirect6 = "direct6";  // a global IPv6 address, punched

// A remote address to dial and the path a connection to it would take.
struct DirectCandidate {
  IpAddr ip;
  std::string path;
  friend bool operator==(const DirectCandidate&, const DirectCandidate&) = default;
};

struct DirectLinkOptions {
  // The device's LAN addresses (default privateAddrs) and global IPv6
  // addresses (default globalAddrs).
  std::function<std::vector<std::string>()> addrs;
  std::function<std::vector<std::string>()> globals;
  // The test of a public address (default publicAddr).
  AddrTest publicOK;
};

// The listener side of a punched connection whose first byte (already
// read, not 0x16) starts the punching preamble; bounded by ctx. Ok: this
// device is the TLS server on the connection.
using PreambleFn = std::function<boost::asio::awaitable<Status>(const runtime::Context& ctx,
                                                                tcp::socket& socket, std::uint8_t first)>;

// What later parts plug into the listeners, before they start.
struct DirectPlugs {
  DirectRoutes routes;
  // Without it, a connection that does not start with TLS is closed.
  PreambleFn preamble;
  // Run when the listeners stop: ends every multiplexed link.
  std::function<void()> end_links;
};

struct ListenOptions {
  // For the first byte of an accepted connection, and its preamble.
  runtime::Duration first_byte_wait = std::chrono::seconds(3);
  std::size_t max_conns = kMaxDirectConns;
  DirectServerOptions server;
};

inline constexpr std::uint8_t kTlsRecordByte = 0x16;

class DirectLinkState final : public app::DirectLink, public std::enable_shared_from_this<DirectLinkState> {
 public:
  explicit DirectLinkState(DirectLinkOptions options = {});

  // The first and second listening ports; 0 while not listening (the first
  // is the program's test whether direct links are on).
  int listenPort() const override;
  int secondPort() const;

  // This device's direct information, built now and remembered; none while
  // it does not listen.
  std::optional<protocol::DirectInfo> info() override;
  // The remembered direct information while its ports and public addresses
  // are still the current ones (LAN addresses are not compared), else info.
  std::optional<protocol::DirectInfo> announced();

  std::vector<std::string> globals() override;
  // A text that parses as an address without a zone and passes the public
  // test.
  std::optional<IpAddr> publicCandidate(std::string_view text) const;
  // The public candidates among the texts, canonical, each once, IPv4
  // first, at most kMaxAnnounced.
  std::vector<std::string> normalizePublic(std::vector<std::string> addrs) const override;
  // Replaces this device's public addresses; whether the list changed.
  bool setPublic(std::vector<std::string> addrs) override;
  std::vector<std::string> publicAddrs() const;

  // The dial candidates towards a remote device's direct information: its
  // dialable LAN addresses ("lan"), then, when it announced "p2p", its
  // public addresses of a family this device has a public address of
  // ("nat" for IPv4, "direct6" for IPv6). Nothing is deduplicated.
  std::vector<DirectCandidate> candidates(const protocol::DirectInfo& remote, const protocol::DirectInfo& own,
                                          bool p2p) const;

  // Path readiness and the multiplexed links; each does nothing until the
  // links are made (setLinks).
  void touch(const std::string& id) override;
  // Forgets the device's recent one-shot failure (kept by the pipe opener).
  void clearFailure(const std::string& id) override;
  // A network change: every device's one-shot failure is forgotten.
  void forgetFailures() override;
  void readyReset(const std::string& id) override;
  void killMuxSessions(const std::string& id) override;
  void dropMuxSessions(const std::string& id) override;
  std::vector<std::string> readyIds() const override;
  void wakeReady() override;
  void killLinksWhere(const std::function<bool(std::string_view path)>& which, bool reset) override;
  boost::asio::awaitable<void> handleDirectOpen(std::string from) override;
  // A handshake for the link's pipe from the device was just accepted.
  void wantMux(const std::string& id);
  boost::asio::awaitable<void> readyLoop(runtime::Context ctx);
  boost::asio::awaitable<void> watchRelayPipe(runtime::Context ctx, std::string id, std::int64_t total,
                                              std::function<std::int64_t()> progress,
                                              std::function<void()> switch_to_direct) override;
  std::string VumoPath(std::string_view id) const override;
  std::string VumoPathWithin(std::string_view id, runtime::Duration window) const override;
  VumoLinkInfo VumoLink(std::string_view id) const override;

  void setLinks(std::shared_ptr<MuxLinks> links, std::shared_ptr<Readiness> ready);
  std::shared_ptr<MuxLinks> links() const;
  std::shared_ptr<Readiness> readiness() const;

  // Plugs in the routes, the preamble and the link stopper; before start.
  void plug(DirectPlugs plugs);
  DirectPlugs plugs() const;

  // Makes the certificate, opens the listeners for the configured port
  // (-1: off), starts serving and stops everything when ctx ends. Failures
  // are logged; an error means direct links stay off.
  Status start(const boost::asio::any_io_executor& ex, const runtime::Context& ctx, int port,
               applog::Logger& log, ListenOptions options = {});

  // Hands a connection on which this device must be the TLS server to the
  // HTTPS server of the first port, or the second when `second` is set; it
  // is closed when there is no such listener (not listening, stopped).
  void handoffConn(tcp::socket socket, bool second);

  // Open connections of the first or second listener (0 when none).
  std::size_t openConnections(bool second) const;
  // Connections the first or second listener has admitted since it started.
  std::size_t admittedConnections(bool second) const;

  // The one-shot attempts' slots; null before start.
  std::shared_ptr<DirectSlots> slots() const;
  // The application this state belongs to (set by NewDirectLink).
  void setApp(App* app) { app_ = app; }
  App* app() const { return app_; }

 private:
  boost::asio::awaitable<void> acceptDirect(std::shared_ptr<LimitedListener> listener, runtime::Context ctx,
                                            ListenOptions options);
  boost::asio::awaitable<void> sortDirect(DirectConn conn, runtime::Context ctx, ListenOptions options);
  boost::asio::awaitable<void> stopper(runtime::Context ctx);
  void stop();

  const std::function<std::vector<std::string>()> addrs_;
  const std::function<std::vector<std::string>()> globals_;
  const AddrTest public_ok_;

  mutable std::mutex mu_;
  int port_ = 0;
  int port2_ = 0;
  std::vector<std::string> public_;
  std::optional<protocol::DirectInfo> last_;
  DirectPlugs plugs_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<DirectServer> server_;
  std::shared_ptr<ConnLimit> limit_, limit2_;
  std::shared_ptr<DirectSlots> slots_;
  std::shared_ptr<MuxLinks> links_;
  std::shared_ptr<Readiness> ready_;
  App* app_ = nullptr;
};

// The path of an inbound connection from `remote` ("ip:port"), given the
// direct information stored for the device it comes from: "lan" for one of
// its LAN addresses, a private, loopback or link-local address, or an
// address that does not parse; else "nat" for IPv4 and "direct6" for IPv6.
std::string classifyRemote(std::string_view remote, const protocol::DirectInfo& info);

// The application's direct-link state, for the builder of the wiring.
Result<std::shared_ptr<app::DirectLink>> NewDirectLink(App& app, DirectLinkOptions options = {});
// The application's direct-link state when it is this one; null otherwise.
DirectLinkState* DirectOf(const App& app);
// Starts the application's direct listeners with the port of its settings
// (or VUMO_DIRECT_PORT); every failure is logged and leaves direct links off.
boost::asio::awaitable<Status> startDirect(App& app, runtime::Context ctx);

}  // namespace vumo::app::direct
