#pragma once
// The relay connection of this device: one authenticated WebSocket, the
// control channel, kept open by a loop for as long as the device is
// registered, with a status word for the interface, a ping that notices a
// relay gone silent, paced sends, and the dial of relay pipes. The HTTP
// calls come from RelayHttp.
//
// Status words, with their last error:
//   "connecting"  at construction; at the start of every attempt       ""
//   "online"      the control WebSocket is open                         ""
//   "offline"     a dial failed without a code known here   "relay_unreachable"
//                 (with the reason word of RelayFailureReason)
//   "offline"     a session that was online ended                       ""
//   "clock_skew"  the relay refused the dial: "auth_expired"  "auth_expired"
//   "forgotten"   the relay refused the dial: "device_unknown" (the
//                 "registered" setting is cleared at the same moment) "device_unknown"
//   "setup"       the device is not registered                          ""
//                 (or, while automatic enrolment cannot reach the relay,
//                 the failure it noted: NoteEnrollFailure)
//
// Locks: mu_ (connection and status) and the pacer's are never held
// together nor during network input or output; the change callback runs
// after mu_ is released.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/net/relay_http.hpp"
#include "app/net/relay_timing.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::net {

inline constexpr std::string_view kRelayConnecting = "connecting";
inline constexpr std::string_view kRelayOnline = "online";
inline constexpr std::string_view kRelayOffline = "offline";
inline constexpr std::string_view kRelaySetup = "setup";
inline constexpr std::string_view kRelayClockSkew = "clock_skew";
inline constexpr std::string_view kRelayForgotten = "forgotten";

inline constexpr runtime::Duration kDialTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kControlReadLimit = 1u << 20;
inline constexpr std::size_t kPipeReadLimit = 256 * 1024 + 1088;
inline constexpr runtime::Duration kPingInterval = std::chrono::seconds(25);
inline constexpr runtime::Duration kPingTimeout = std::chrono::seconds(15);
inline constexpr runtime::Duration kWriteTimeout = std::chrono::seconds(15);
inline constexpr runtime::Duration kUnregisteredPause = std::chrono::hours(1);

struct RelayStatus {
  std::string word;
  std::string error;
  runtime::WallTime since{};
  // Why the relay could not be reached, when it could not (RelayFailureReason).
  std::string reason;
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

struct RelayClientOptions {
  // Steady time for pauses, pacing and time-outs, wall time for signatures,
  // report times and the status's time. Contexts given to the client
  // (Run's, the calls') run on the same clock. Null: the system clock.
  runtime::Clock* clock = nullptr;
  // Tests only: the one certificate (PEM) trusted for relay TLS instead of
  // the system's roots.
  std::string trust_pem;
  // Where settings are written (blocking); null writes on the calling task.
  runtime::WorkerPool* workers = nullptr;
};

class RelayClient : public RelayHttp {
 public:
  using Handler = std::function<void(const protocol::Envelope&)>;

  // handler: called on the reading task for every envelope that arrives, in
  // order; it must return quickly. on_online: called once per session on
  // the reading task, before the first envelope. changed: called whenever
  // the status word or last error changes (the change bus).
  static Result<std::shared_ptr<RelayClient>> New(protocol::Identity identity,
                                                  std::shared_ptr<SettingsStore> settings,
                                                  std::shared_ptr<applog::Logger> log,
                                                  std::function<void()> changed, Handler handler,
                                                  std::function<void()> on_online,
                                                  RelayClientOptions options = {});

  RelayClient(protocol::Identity identity, std::shared_ptr<SettingsStore> settings,
              std::shared_ptr<applog::Logger> log, std::function<void()> changed, Handler handler,
              std::function<void()> on_online, std::shared_ptr<boost::asio::ssl::context> tls,
              RelayClientOptions options);

  // The connection loop, until ctx ends.
  boost::asio::awaitable<void> Run(runtime::Context ctx);

  // The status word, last error (with its reason) and the time the word
  // last changed.
  RelayStatus Status() const;

  // What the last attempt of automatic enrolment met: the failure that kept
  // it from the relay, or none once an attempt got through. Reported as the
  // error of "setup", the one status in which enrolment works.
  void NoteEnrollFailure(std::optional<Error> failure);

  // Closes the control connection, if any, with 1000 "reconnect", and cuts
  // the loop's current (or next) pause short. Never blocks.
  void Reconnect();

  // Whether a control connection is open and answers a ping within timeout.
  boost::asio::awaitable<bool> Alive(runtime::Duration timeout);

  // Sends one envelope on the control channel after its pacing slot:
  // "relay_offline" without a connection or when the write fails or takes
  // over 15 s; "message_too_large" (before taking a slot) for an envelope
  // over 1 MiB; the context's cause when it ends while waiting for the slot.
  // The relay stamps "from".
  boost::asio::awaitable<vumo::Status> Send(const runtime::Context& ctx, protocol::Envelope env);
  boost::asio::awaitable<vumo::Status> SendBody(const runtime::Context& ctx, std::string type,
                                                std::string to) {
    return Send(ctx, protocol::NewEnvelope(std::move(type), std::move(to)));
  }
  template <json::Record T>
  boost::asio::awaitable<vumo::Status> SendBody(const runtime::Context& ctx, std::string type, std::string to,
                                                const T& body) {
    return Send(ctx, protocol::NewEnvelope(std::move(type), std::move(to), body));
  }

  // Opens the relay pipe "/v1/pipe/<pipe id>/<device id>/<role>" (role
  // "send" or "recv"; "?kind=stream" for a stream pipe) at the current
  // server URL; the caller owns the connection. "quota_exceeded" or another
  // code of the relay's refusal, else "relay_unreachable".
  boost::asio::awaitable<Result<runtime::WsConnPtr>> DialPipeKind(const runtime::Context& ctx,
                                                                  std::string pipe_id, std::string device_id,
                                                                  std::string role, bool stream);

  // When registered: removes the device from the relay at the current
  // server URL, clears "registered" and reconnects (the loop then shows
  // "setup"). Not registered: nothing to do.
  boost::asio::awaitable<vumo::Status> Unregister(const runtime::Context& ctx);

 private:
  struct Dialed {
    runtime::WsConnPtr conn;
    std::optional<Error> error;
    std::string code;  // from the refusal's {"error": code}
  };
  boost::asio::awaitable<Dialed> Dial(const runtime::Context& ctx, const std::string& server_url,
                                      const std::string& path, std::size_t read_limit);
  boost::asio::awaitable<vumo::Status> Session(const runtime::Context& ctx, const std::string& server_url);
  boost::asio::awaitable<vumo::Status> ClearRegistered();
  void SetStatus(std::string_view word, std::string_view error, std::string_view reason = "");

  std::shared_ptr<applog::Logger> log_;
  const std::function<void()> changed_;
  const Handler handler_;
  const std::function<void()> on_online_;
  runtime::WorkerPool* const workers_;

  mutable std::mutex mu_;
  runtime::WsConnPtr conn_;               // only while a session is up
  boost::asio::any_io_executor conn_ex_;  // the session's executor
  std::optional<runtime::Context> session_;
  std::string status_ = std::string(kRelayConnecting);
  std::string last_error_;
  std::string reason_;
  std::string enroll_error_;  // NoteEnrollFailure's, with its reason
  std::string enroll_reason_;
  runtime::WallTime since_{};
  std::optional<runtime::SteadyTime> online_at_;  // the last time "online" was set

  runtime::WakeSignal wake_;
  SendPacer pacer_;
};

}  // namespace vumo::app::net
