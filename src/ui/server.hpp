#pragma once
// The local web server: HTTP/1.1 on the listener that start-up opened, one
// task per connection, every request through one chain of checks:
//   1. host check (desktop only): Host must name 127.0.0.1 or localhost;
//   2. shield headers on every answer from here on;
//   3. the router (its own plain 404 and 405);
//   4. the guard around each guarded route: the token header or the
//      session cookie, and for a POST the forgery header (or the token).
// A request's body is read only by the route, so nothing of it is taken
// before the chain has let the request through.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/app.hpp"
#include "app/engine/enqueue.hpp"
#include "app/shares/range_cache.hpp"
#include "app/shares/remote.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "desktop/desktop.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "seal/invite.hpp"
#include "ui/assets.hpp"
#include "ui/events.hpp"
#include "ui/http.hpp"
#include "ui/password.hpp"
#include "ui/stages.hpp"
#include "ui/state.hpp"

namespace vumo::ui {

// Request headers must have arrived this long after the connection opened
// or the previous answer was written.
inline constexpr runtime::Duration kHeaderTimeout = std::chrono::seconds(10);
// A request head may not be larger than this.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// A body that sends nothing for this long is cut.
inline constexpr runtime::Duration kBodyIdleTimeout = std::chrono::seconds(15);
// At shutdown, requests in progress get this long to finish.
inline constexpr runtime::Duration kShutdownGrace = std::chrono::seconds(2);
// The quit route answers first and stops the program this long afterwards.
inline constexpr runtime::Duration kQuitDelay = std::chrono::milliseconds(200);
// Open connections at most; beyond it the connection that has waited
// longest for a request is closed to make room.
inline constexpr std::size_t kMaxConnections = 256;
// A launch code opens the page once, within this long after it was made.
inline constexpr runtime::Duration kLaunchCodeLife = std::chrono::seconds(60);

inline constexpr const char* kTokenHeader = "X-Vumo-Token";
inline constexpr const char* kGuardHeader = "X-Vumo";
inline constexpr const char* kSessionCookie = "vumo_session";

inline constexpr const char* kPageCSP =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// A link the page wants opened: http or https with a host, written again in
// a normal form (scheme in lower case, bytes that do not belong in a URL
// escaped as %XX). None for anything else.
std::optional<std::string> NormalizeOpenURL(std::string_view text);

// Headless server mode: the stored password line and the folder every local
// path must lie in (empty: no limit).
struct Headless {
  std::string password_hash;
  std::string share_root;
};

// The path made absolute (against the working directory), cleaned
// lexically and with its symbolic links resolved; when its end does not
// exist yet, the nearest existing ancestor is resolved and the rest joined
// to it. None when that fails or the path holds a NUL byte.
std::optional<std::string> ResolveExisting(const std::string& path);

// The login item (on the desktop only).
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool Enabled() const = 0;
  virtual Status SetEnabled(bool on) = 0;
  virtual bool Supported() const = 0;
};

// How the interface is shown on the desktop. Every member may be left
// empty: the URL opener is then the desktop layer's, and app windows are
// not available ("no_app_browser", nothing to raise).
struct WindowActions {
  std::function<Status(const std::string& url)> open_url;
  std::function<Status(const std::string& url, const std::string& profile)> open_app_window;
  // True when a running app window of the profile was brought forward.
  std::function<bool(const std::string& profile)> raise_app_window;
};

// What setup and settings ask of the relay. Each member may be left empty:
// registration then fails with "relay_unreachable" and reconnecting does
// nothing.
struct RelayActions {
  // POST /v1/register with this device's card, the name and the join key.
  std::function<boost::asio::awaitable<Status>(runtime::Context ctx, std::string server_url,
                                               std::string device_name, std::string join_key)>
      register_device;
  // Registration through an invitation (the join is recorded).
  std::function<boost::asio::awaitable<Status>(runtime::Context ctx, std::string server_url,
                                               std::string device_name, seal::InviteSecret secret)>
      register_invite;
  // Restarts the relay connection.
  std::function<void()> reconnect;
};

// What the remote routes ask of other devices' shares. Each member may be
// left empty: the share session client's own call is then used
// (app/shares/remote.hpp, app/shares/ranges.hpp).
struct RemoteActions {
  template <class T>
  using Answer = boost::asio::awaitable<Result<T>>;
  std::function<Answer<std::vector<protocol::RemoteShare>>(std::string vumo)> shares;
  std::function<Answer<protocol::RemoteListing>(std::string vumo, std::string share, std::string path,
                                                std::int64_t offset, std::string sort)>
      list;
  std::function<Answer<protocol::SearchResult>(std::string vumo, std::string share, std::string path,
                                               std::string query, std::int64_t offset, std::int64_t limit)>
      search;
  std::function<Answer<std::vector<app::shares::SearchGroup>>(std::string vumo, std::string query,
                                                              std::int64_t limit)>
      search_all;
  std::function<Answer<std::int64_t>(std::string vumo, std::string share, std::vector<std::string> paths)>
      fetch;
  std::function<Answer<Bytes>(runtime::Context ctx, std::string vumo, std::string share, std::string path,
                              std::string kind)>
      image;
  // Chunk n (2 MiB from n × 2 MiB on) of a shared file.
  std::function<Answer<app::shares::RangeChunk>(runtime::Context ctx, std::string vumo, std::string share,
                                                std::string path, std::int64_t n)>
      chunk;
};

struct ServerConfig {
  std::shared_ptr<app::App> app;
  std::string token;  // the UI token, also in "ui.json"
  std::string version;
  std::shared_ptr<applog::Logger> log;
  std::shared_ptr<Autostart> autostart;  // none in headless mode
  // Cancels the program's context.
  std::function<void()> quit;
  // The address written to "ui.json", which the page is opened on.
  std::string addr;
  // The updater's status for the state record; none when no updater runs.
  std::function<json::Value()> update_status;
  // The updater's Start (an error code when it refuses) and Poke; empty
  // when no updater runs.
  std::function<Status()> update_start;
  std::function<void()> update_poke;
  // Set in headless server mode, absent on the desktop.
  std::optional<Headless> headless;
  WindowActions windows;
  // Choosers, opening and revealing files; desktop::System() when none.
  // Also what empty members of `windows` fall back to.
  std::shared_ptr<desktop::Desktop> desktop;
  RelayActions relay;
  RemoteActions remote;
  runtime::Clock* clock = &runtime::Clock::System();
  std::size_t max_connections = kMaxConnections;
  // The front-end files served; the embedded ones unless a test sets others.
  std::optional<AssetTable> assets;
};

// Counters for tests that drive the event stream on a fake clock: each is
// raised just before the wait or step it names.
struct EventCounters {
  std::atomic<std::uint64_t> bus_signals{0};  // change signals taken by open streams
  std::atomic<std::uint64_t> state_waits{0};  // 150 ms waits begun
  std::atomic<std::uint64_t> idle_waits{0};   // waits for the next signal, show or ping begun
  std::atomic<std::uint64_t> streams_ended{0};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerConfig config);

  // Serves the API on the listener until ctx ends; then stops accepting,
  // closes idle connections, gives requests in progress kShutdownGrace and
  // closes what is left. Ok after such a shutdown, else the listener's error.
  boost::asio::awaitable<Status> Serve(runtime::Context ctx, boost::asio::ip::tcp::acceptor listener);

  // Runs one request through the chain.
  boost::asio::awaitable<Response> Handle(Request& req);

  // Whether the request carries the UI token header, or else the session
  // cookie; both compared in time that does not depend on where they
  // differ.
  bool authorized(const Request& req) const;
  // The value the session cookie must carry: the token on the desktop, a
  // value derived from the token and the password line in headless mode.
  std::string sessionValue() const;

  // Shows the interface: raises or signals the app window, or opens one,
  // or opens the default browser, each on an address with a fresh launch
  // code (never the token) and with "&" + query when the query is not
  // empty. Failures are logged. When nothing could be shown (no display, no
  // browser), answers a fresh address for the user to open by hand; empty
  // otherwise. May wait a moment for an opener that gives up: call it off
  // the I/O threads.
  std::string OpenBrowser(const std::string& query);
  // A new launch code: 128 random bits in hex, accepted once by the landing
  // page within kLaunchCodeLife.
  std::string newLaunchCode();

  // Whether a local path may be used: always on the desktop and in
  // headless mode without a share root; otherwise it must lie inside the
  // share root once cleaned lexically and with its symbolic links resolved
  // (a path that does not exist yet is judged by its nearest existing
  // ancestor).
  bool allowedPath(const std::string& path) const;
  // A local path from a request, as the route is to use it: refused with
  // "invalid_request" when it holds a NUL byte (the system would read only
  // what comes before it); with a share root, cleaned lexically once and
  // refused with "path_outside_share_root" unless allowedPath takes that
  // cleaned form. The route uses exactly the text returned, so what was
  // judged is what is used.
  Result<std::string> localPath(std::string_view path) const;
  // Headless mode with a share root: every local path must lie in it.
  bool confined() const { return config_.headless && !config_.headless->share_root.empty(); }
  // The request's paths, each as localPath gives it; otherwise the answer
  // to the first refusal (400 with its code).
  std::variant<std::vector<std::string>, Response> localPaths(const std::vector<std::string>& paths) const;
  // The rule for links met in a folder that is sent: with a share root,
  // only links that stay inside it are followed.
  app::LinkAllowed linkRule() const;
  // The request's paths followed by those of the stage (when stage_id is
  // not empty), each as localPath gives it; otherwise the failure answer
  // (404 "stage_unknown", 400 "path_outside_share_root" or
  // "invalid_request").
  std::variant<std::vector<std::string>, Response> chosenPaths(std::vector<std::string> paths,
                                                               const std::string& stage_id) const;

  // The state record as GET /api/state and the event stream send it: compact JSON with the
  // characters that matter to HTML escaped.
  std::string stateText() const;
  Response stateResponse() const;

  Stages& stages() { return stages_; }
  WindowHub& windows() { return windows_; }
  const ServerConfig& config() const { return config_; }
  bool headless() const { return config_.headless.has_value(); }
  const EventCounters& eventCounters() const { return counters_; }

 private:
  explicit Server(ServerConfig config);
  void Routes();
  Handler Guard(Handler h);
  bool hostAllowed(const Request& req) const;
  bool takeLaunchCode(const std::string& code);
  bool isToken(std::string_view text) const;

  boost::asio::awaitable<Response> handleIndex(Request& req);
  boost::asio::awaitable<Response> handlePing(Request& req);
  boost::asio::awaitable<Response> handleAsset(Request& req);
  boost::asio::awaitable<Response> handleState(Request& req);
  boost::asio::awaitable<Response> handleEvents(Request& req);
  boost::asio::awaitable<Response> handleGroup(Request& req);
  boost::asio::awaitable<Response> handleQuit(Request& req);
  boost::asio::awaitable<Response> handleStage(Request& req);
  boost::asio::awaitable<Response> handleFocus(Request& req);
  boost::asio::awaitable<Response> handleStageGet(Request& req);
  boost::asio::awaitable<Response> handleUnavailable(Request& req);
  boost::asio::awaitable<Response> handleSetup(Request& req);
  boost::asio::awaitable<Response> handleSettings(Request& req);
  boost::asio::awaitable<Response> handleSend(Request& req);
  boost::asio::awaitable<Response> handleUpload(Request& req);
  boost::asio::awaitable<Response> handleJobAction(Request& req);
  boost::asio::awaitable<Response> handleGroupAction(Request& req);
  boost::asio::awaitable<Response> handleClear(Request& req);
  boost::asio::awaitable<Response> handleStageSend(Request& req);
  boost::asio::awaitable<Response> handlePick(Request& req);
  boost::asio::awaitable<Response> handleOpenDownloads(Request& req);
  boost::asio::awaitable<Response> handleAutostart(Request& req);
  boost::asio::awaitable<Response> handleOpenURL(Request& req);
  // Devices, pairing, invitations, the family and the relay (routes_link.cpp).
  boost::asio::awaitable<Response> handleVumoRename(Request& req);
  boost::asio::awaitable<Response> handleVumoReceive(Request& req);
  boost::asio::awaitable<Response> handleVumoForget(Request& req);
  boost::asio::awaitable<Response> handleVumoApprove(Request& req);
  boost::asio::awaitable<Response> handleVumoAck(Request& req);
  boost::asio::awaitable<Response> handleVumoClipboard(Request& req);
  boost::asio::awaitable<Response> handleVumoReport(Request& req);
  boost::asio::awaitable<Response> handlePairStart(Request& req);
  boost::asio::awaitable<Response> handlePairJoin(Request& req);
  boost::asio::awaitable<Response> handlePairCancel(Request& req);
  // One-time transfers (routes_once.cpp).
  boost::asio::awaitable<Response> handleOnceSend(Request& req);
  boost::asio::awaitable<Response> handleOnceReceive(Request& req);
  boost::asio::awaitable<Response> handleOnceAnswer(Request& req);
  boost::asio::awaitable<Response> handleOnceLink(Request& req);
  boost::asio::awaitable<Response> handleOnceCancel(Request& req);
  boost::asio::awaitable<Response> handleInviteCreate(Request& req);
  boost::asio::awaitable<Response> handleInviteAccept(Request& req);
  boost::asio::awaitable<Response> handleInviteRevoke(Request& req);
  boost::asio::awaitable<Response> handleFamilyCreate(Request& req);
  boost::asio::awaitable<Response> handleFamilyDisband(Request& req);
  boost::asio::awaitable<Response> handleFamilyInvite(Request& req);
  boost::asio::awaitable<Response> handleFamilyRemove(Request& req);
  // A family route's answer: the refusal's code with its status, or the
  // family as it is now (and the bus signalled).
  Response familyReply(const Status& st);
  boost::asio::awaitable<Response> handleReconnect(Request& req);
  boost::asio::awaitable<Response> handleUnregister(Request& req);
  boost::asio::awaitable<Response> handleRelayInfo(Request& req);
  boost::asio::awaitable<Response> handleRelayLimits(Request& req);
  // This device's shares and other devices' shares (routes_shares.cpp).
  boost::asio::awaitable<Response> handleShareAdd(Request& req);
  boost::asio::awaitable<Response> handleShareUpdate(Request& req);
  boost::asio::awaitable<Response> handleShareRemove(Request& req);
  boost::asio::awaitable<Response> handleRemoteShares(Request& req);
  boost::asio::awaitable<Response> handleRemoteList(Request& req);
  boost::asio::awaitable<Response> handleRemoteSearch(Request& req);
  boost::asio::awaitable<Response> handleRemoteSearchAll(Request& req);
  boost::asio::awaitable<Response> handleRemoteFetch(Request& req);
  boost::asio::awaitable<Response> handleRemoteImage(Request& req);
  // Pictures and videos of other devices' shares by byte ranges
  // (routes_media.cpp).
  boost::asio::awaitable<Response> handleRemoteVideo(Request& req);
  boost::asio::awaitable<Response> handleRemoteOriginal(Request& req);
  // The photo backup (routes_backup.cpp).
  boost::asio::awaitable<Response> handleBackupGet(Request& req);
  boost::asio::awaitable<Response> handleBackupUpdate(Request& req);
  boost::asio::awaitable<Response> handleBackupPlan(Request& req);
  boost::asio::awaitable<Response> handleBackupMarks(Request& req);
  boost::asio::awaitable<Response> handleBackupUpload(Request& req);
  boost::asio::awaitable<Response> handleBackupResend(Request& req);
  // The self-updater (routes_update.cpp).
  boost::asio::awaitable<Response> handleUpdate(Request& req);
  boost::asio::awaitable<Response> handleUpdateCheck(Request& req);
  // Discovery, linking and sending on the local network (routes_nearby.cpp).
  // The visibility lease a request names: "send" for ?for=send, else
  // "screen".
  static std::string nearbyLease(const Request& req);
  boost::asio::awaitable<Response> handleNearbyVisible(Request& req);
  boost::asio::awaitable<Response> handleNearbyHidden(Request& req);
  boost::asio::awaitable<Response> handleNearbyReceive(Request& req);
  boost::asio::awaitable<Response> handleNearbyLink(Request& req);
  boost::asio::awaitable<Response> handleNearbyAnswer(Request& req);
  boost::asio::awaitable<Response> handleNearbyConfirm(Request& req);
  boost::asio::awaitable<Response> handleNearbyCancel(Request& req);
  boost::asio::awaitable<Response> handleNearbySend(Request& req);
  boost::asio::awaitable<Response> handleNearbyUpload(Request& req);
  // The remote calls, through config_.remote where it has them.
  RemoteActions remote() const;
  Response serveLoginPage() const;
  // Headless mode only.
  boost::asio::awaitable<Response> handleLogin(Request& req);
  boost::asio::awaitable<Response> handleGuestPairStart(Request& req);
  boost::asio::awaitable<Response> handleGuestPairStatus(Request& req);
  boost::asio::awaitable<Response> handleBrowse(Request& req);
  boost::asio::awaitable<Response> handleBrowseMkdir(Request& req);

  // Registers at the relay: through the invitation when the join key holds
  // one, else plainly with the key as it is.
  boost::asio::awaitable<Status> registerDevice(runtime::Context ctx, std::string server_url,
                                                std::string device_name, std::string join_key);
  // Opens ("open") or reveals ("reveal") the file of a job.
  boost::asio::awaitable<Status> openJob(std::string id, std::string action);
  // "open" and "reveal" of jobs and groups are refused in headless mode.
  bool restrictedAction(std::string_view action) const;
  desktop::Desktop& desktop() const;
  // Blocking work (the disk, the settings file) off the I/O threads when
  // the application has a worker pool. (fn captures by reference only: g++ 12
  // may destroy a lambda given in a co_await expression twice.)
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn);
  Response servePage(std::string_view name) const;

  // The event stream of one page until ctx ends or a write fails.
  boost::asio::awaitable<void> streamEvents(runtime::Context ctx, bool window, StreamWriter& out);

  struct Conn;
  struct Conns;
  boost::asio::awaitable<void> Session(std::shared_ptr<Conn> conn, runtime::Context ctx,
                                       std::shared_ptr<Conns> conns);

  const ServerConfig config_;
  const AssetTable assets_;
  Stages stages_;
  WindowHub windows_;
  Router router_;
  EventCounters counters_;
  boost::asio::any_io_executor executor_;  // where connections and delayed work run

  struct LaunchCode {
    std::string code;
    runtime::SteadyTime expires;
  };
  std::mutex codes_mu_;
  std::vector<LaunchCode> codes_;
  LoginLimiter logins_;
};

}  // namespace vumo::ui
