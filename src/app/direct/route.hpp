#pragma once
// The direct steps of a pipe opening for the application: the target of a
// pipe (the other device's card, the port pair, the candidates), the dial
// tasks of one attempt, the acceptor behind "GET /v1/direct", and the
// route the pipe opener drives.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/direct/handshake.hpp"
#include "app/direct/link.hpp"
#include "app/direct/server.hpp"
#include "app/direct/slots.hpp"
#include "app/pipe/route.hpp"
#include "protocol/hello.hpp"
#include "runtime/context.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::direct {

// The read limit of a chosen direct pipe: that of a relay pipe.
inline constexpr std::size_t kPipeReadLimit = 263232;
inline constexpr std::string_view kTlsRequired = "tls_required";

// The ports of one pipe: this device's port to punch from, the other's to
// reach, and whether they are the second ports.
struct DirectPorts {
  int local = 0;
  int remote = 0;
  bool second = false;
  friend bool operator==(const DirectPorts&, const DirectPorts&) = default;
};

// The second ports when both ends have one and the sending end's id is not
// lower than the receiving end's; else the first ports. Both ends reach the
// same choice, and the two directions between two devices use different
// pairs.
DirectPorts pipePorts(std::string_view own_id, std::string_view device_id, std::string_view role,
                      int own_port, int own_port2, const protocol::DirectInfo& remote);

struct PipeTarget {
  protocol::Card card;
  std::string role;
  DirectPorts ports;
  std::vector<DirectCandidate> candidates;
  bool ok = false;
};

// Whether and how this device can make a one-shot attempt towards the
// device: it listens, the device is linked (not pending) and announced
// "direct" with a usable port, and there are candidates in at least one
// direction (with none towards it, the attempt only waits).
PipeTarget directTarget(App& app, const std::string& device_id, std::string_view role);

// "GET /v1/direct": the acceptor's handshake within 5 s; a refusal closes
// with 1008 and its reason, an authenticated connection goes to its slot.
boost::asio::awaitable<void> serveDirect(App& app, DirectExchange& exchange);

// Starts one dial task per candidate under the window and returns at once;
// their connections and failure texts reach the slot.
void dialCandidates(App& app, const runtime::Context& window, const SlotPtr& slot, const std::string& pipe,
                    const PipeTarget& target);

// Plugs the acceptor and the listener's preamble into the direct
// listeners (keeping what other parts plugged), before they start.
void plugDirect(App& app, DirectLinkState& state);

// The application's direct route for the pipe opener: a stream of the
// device's multiplexed link when it may be used, else the one-shot attempt.
std::shared_ptr<pipe::DirectRoute> NewAppDirectRoute(App& app);

// Makes the application's multiplexed links and path readiness (once).
void makeAppLinks(App& app, DirectLinkState& state, const boost::asio::any_io_executor& ex);
// The link may be used for pipes to the device: this device listens and
// the device announces "directmux".
bool muxUsable(App& app, const std::string& device_id);
// Both devices know each other's public addresses: this device has some
// (`own`), told them to the device in its last hello, and the device
// announced some in its own.
bool publicExchanged(App& app, const std::string& device_id, const std::vector<std::string>& own);
// Whether a link attempt now would punch on both devices or on neither
// (the readiness round waits until then): the device does not announce
// "p2p", this device is known to have no public address, both know each
// other's, or kPublicWait has passed since the device's first hello and
// since this device's own addresses became unknown.
bool publicSettled(App& app, const std::string& device_id);
// The path readiness loop of the application, until ctx ends.
boost::asio::awaitable<void> readyLoop(App& app, runtime::Context ctx);

}  // namespace vumo::app::direct
