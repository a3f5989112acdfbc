#pragma once
// The multiplexed link to each device: one direct connection per device
// (made by the one-shot attempt under the pipe "vumo-mux-link", the lower id
// proposing), carrying every pipe to that device as a stream. A pipe over
// the link is a plain WebSocket on a stream, requested as
// "GET /v1/stream?pipe=<id>" by the sending side and acknowledged with the
// text "ok" by the waiting side once both halves have met.
//
// Locks: one mutex guards the link, establishment and rendezvous maps; it
// may be held while a session's table lock is taken (alive) and while the
// path view's lock is taken, never the reverse. A session is never killed
// with it held, since the close callback takes it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/core/services.hpp"
#include "app/mux/server.hpp"
#include "app/mux/session.hpp"
#include "app/pipe/memory.hpp"
#include "app/pipe/route.hpp"
#include "applog/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::direct {

inline constexpr runtime::Duration kEstablishBudget = std::chrono::seconds(9);
inline constexpr std::size_t kLinkReadLimit = 589833;
inline constexpr std::size_t kStreamReadLimit = 263232;
// How long the server side waits for the local waiter, and the waiter for
// the stream.
inline constexpr runtime::Duration kRendezvousWait = std::chrono::seconds(4);
inline constexpr runtime::Duration kStreamDialBudget = std::chrono::milliseconds(4250);
inline constexpr runtime::Duration kStreamAckWait = std::chrono::seconds(5);
inline constexpr std::size_t kMaxRendezvous = 1024;
inline constexpr std::size_t kLinkReceiveBuffer = 262144;
inline constexpr std::string_view kStreamTarget = "/v1/stream";
inline constexpr std::string_view kStreamAck = "ok";
inline constexpr std::string_view kMuxNoAck = "direct_mux_no_ack";
inline constexpr std::string_view kWhyDirectLost = "direct_lost";
inline constexpr std::string_view kWhyCanceled = "canceled";

// The first value of `key` in a URL's query, percent-decoded; "" when absent.
std::string queryValue(std::string_view target, std::string_view key);
// Percent-escapes everything but letters, digits and "-_.~".
std::string queryEscape(std::string_view text);

// The link view of a device for the interface: "direct" while it has a
// link; else "relay" or "direct" after its recorded path word when that is
// at most 120 s old, with its relay reason; else nothing.
VumoLinkInfo linkView(pipe::PathView* paths, bool has_link, const std::string& id);

// What the links use around them. Every member is required.
struct MuxLinkDeps {
  std::string own_id;
  boost::asio::any_io_executor ex;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<applog::Logger> log;
  // The one-shot attempt for the pipe, in the role, under a context of its
  // own: a connection and its path, or the relay reason code.
  std::function<boost::asio::awaitable<pipe::DirectPick>(runtime::Context ctx, std::string pipe,
                                                         std::string id, std::string role)>
      attempt;
  // Forgets the device's recent one-shot failure.
  std::function<void(const std::string& id)> clearFailure;
  // A link to the device has just closed (path readiness tries again soon).
  std::function<void(const std::string& id)> linkDown;
  // Signals the change bus.
  std::function<void()> changed;
  // The path words and relay reasons per device; null: none kept.
  std::function<pipe::PathView*()> paths;
};

// One establishment in progress.
struct muxEstablish {
  runtime::Event done;
  mux::MuxSessionPtr sess;  // the new link, when it was made
  std::string why;          // the reason code when not
};

// The meeting point of the two halves of one stream.
struct muxRendezvous {
  runtime::Event ready;  // the waiting side is waiting
  runtime::Mailbox<runtime::WsConnPtr, 1> conn;
  runtime::Event gone;  // the waiting side has given up
  bool armed = false;
  bool taken = false;
  void finish() { gone.Set(); }
};
using RendezvousPtr = std::shared_ptr<muxRendezvous>;

struct EstablishFor {
  mux::MuxSessionPtr sess;                // the live link
  std::shared_ptr<muxEstablish> pending;  // else the establishment
  bool started = false;                   // which this call started
};

// The devices with a link or an establishment, at one moment.
struct BusyView {
  std::set<std::string> links;
  std::set<std::string> establishing;
};

class MuxLinks : public std::enable_shared_from_this<MuxLinks> {
 public:
  explicit MuxLinks(MuxLinkDeps deps);

  // The device's live link, else the result of its establishment;
  // "canceled" when ctx ends first.
  boost::asio::awaitable<std::pair<mux::MuxSessionPtr, std::string>> muxSessionFor(runtime::Context ctx,
                                                                                   std::string id);
  // The live link; else the establishment in progress; else a new one,
  // started on a task of its own (which first forgets the device's recent
  // failure when `clear` is set).
  EstablishFor establishFor(const std::string& id, bool clear);
  // Registers a link over the WebSocket and starts it; a link the device
  // still had is killed once the new one is registered.
  mux::MuxSessionPtr startMux(runtime::WsConnPtr ws, const std::string& id, const std::string& path);

  // The pipe as a stream of the device's link: "send" dials the stream, any
  // other role waits for it. At most two attempts; none and a reason code
  // when no stream could be had.
  boost::asio::awaitable<pipe::DirectPick> muxPipe(runtime::Context ctx, std::string pipe, std::string id,
                                                   std::string role);

  // Serves "GET /v1/stream" on streams the device opened on its link.
  mux::MuxHandler muxHandler(const std::string& id);
  // The rendezvous of the key, made when there is none; none when
  // kMaxRendezvous exist already.
  RendezvousPtr parkStream(const std::string& key);
  // Removes the key if it still maps to this rendezvous and closes a
  // WebSocket still lying in it.
  void dropStream(const std::string& key, const RendezvousPtr& r);
  // The waiting side of one stream.
  boost::asio::awaitable<runtime::WsConnPtr> awaitStream(runtime::Context ctx, std::string id,
                                                         std::string pipe);
  // The dialling side: opens a stream of the link and requests the pipe on
  // it; fails with the stream's error, the dial's or "direct_mux_no_ack".
  boost::asio::awaitable<Result<runtime::WsConnPtr>> dialStream(runtime::Context ctx, mux::MuxSessionPtr sess,
                                                                std::string pipe);

  // Kills the device's link with "direct_mux_closed"; "" kills every link.
  // With `reset` the links are given up for dead and reset (MuxSession::kill).
  void killMuxSessions(const std::string& id, bool reset = false);
  // Kills, with "direct_mux_closed", every link whose path the test accepts.
  void killLinksWhere(const std::function<bool(std::string_view path)>& which, bool reset = false);

  // Whether the device has a link that is alive.
  bool liveSession(const std::string& id);
  mux::MuxSessionPtr session(const std::string& id);
  // The channel closed at the next link start.
  std::shared_ptr<runtime::Event> upChan();
  BusyView busy();
  std::size_t rendezvousCount();

  // The live link's path; else the recorded path word when it is not older
  // than `window`; else "".
  std::string VumoPathWithin(const std::string& id, runtime::Duration window);
  std::string VumoPath(const std::string& id) { return VumoPathWithin(id, pipe::kPathCurrent); }
  // "direct" while a link exists; else "relay" or "direct" after the fresh
  // recorded path word; the relay reason with it.
  VumoLinkInfo VumoLink(const std::string& id);

  const std::string& ownID() const { return d_.own_id; }
  runtime::Clock& clock() const { return *d_.clock; }
  applog::Logger& log() const { return *d_.log; }
  const boost::asio::any_io_executor& executor() const { return d_.ex; }

 private:
  boost::asio::awaitable<void> establishMux(std::string id, std::shared_ptr<muxEstablish> est, bool clear);
  void onClose(const mux::MuxSessionPtr& sess, const std::string& id, const std::string& path);
  boost::asio::awaitable<void> serveStream(std::string id, mux::MuxHttpExchange& x);
  bool aliveLocked(const std::string& id);
  pipe::PathView* paths() const { return d_.paths ? d_.paths() : nullptr; }

  const MuxLinkDeps d_;
  std::mutex mu_;
  std::map<std::string, mux::MuxSessionPtr> sessions_;
  std::map<std::string, std::shared_ptr<muxEstablish>> estab_;
  std::map<std::string, RendezvousPtr> rendez_;
  std::shared_ptr<runtime::Event> up_ = std::make_shared<runtime::Event>();
};

}  // namespace vumo::app::direct
