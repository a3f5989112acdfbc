#pragma once
// The relay's HTTP calls: registration (with a join key or an invitation),
// this device's invitations, the public address the relay sees, the relay's
// description, this device's limits (cached), reports of abusive devices and
// removal of the device. Each call carries its own time-out and maps every
// outcome onto an error code:
//   "server_url_invalid"  the server URL cannot make a request (this
//                         includes cleartext to a host where only TLS is
//                         allowed)
//   "relay_unreachable"   no answer; for Register and Call also an error
//                         status without a code (Call: other than 404/405),
//                         for Call also an answer that does not decode
//   "relay_outdated"      404 or 405 without a code; a relay without
//                         invitations
//   the relay's own code  whatever it put in its {"error": code} body
// plus the codes named at Observed, ReportDevice and removal. Nothing is
// retried here.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/net/http_client.hpp"
#include "app/store/settings.hpp"
#include "base/error.hpp"
#include "protocol/card.hpp"
#include "protocol/identity.hpp"
#include "protocol/relay.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"
#include "seal/invite.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vumo::app::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Time-outs and answer caps of the calls.
inline constexpr runtime::Duration kCallTimeout = std::chrono::seconds(20);
inline constexpr runtime::Duration kShortCallTimeout = std::chrono::seconds(5);
inline constexpr runtime::Duration kReportTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kCallAnswerBytes = 1u << 20;
inline constexpr std::size_t kErrorCodeBytes = 1024;
inline constexpr std::size_t kObservedBytes = 1024;
inline constexpr std::size_t kInfoBytes = 4096;
inline constexpr std::size_t kLimitsBytes = 4096;
inline constexpr std::size_t kReportErrorBytes = 4096;
// Freshness of the cached limits, and of the knowledge that there are none.
inline constexpr runtime::Duration kLimitsFresh = std::chrono::seconds(60);
inline constexpr runtime::Duration kLimitsUnsupportedFresh = std::chrono::seconds(600);
inline constexpr std::size_t kReportTextMax = 1000;

// The relay's error body.
struct ErrorReply {
  std::string error;
  friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};
VUMO_JSON_FIELDS(ErrorReply, json::F("error", &R::error))

// The body of POST /v1/report.
struct ReportBody {
  std::string target;
  std::string reason;
  std::string text;
  std::int64_t at = 0;  // Unix seconds
  friend bool operator==(const ReportBody&, const ReportBody&) = default;
};
VUMO_JSON_FIELDS(ReportBody, json::F("target", &R::target), json::F("reason", &R::reason),
                 json::F("text", &R::text, json::kOmitEmpty), json::F("at", &R::at))

// The code of a relay error answer, decoded from the first
// kErrorCodeBytes of its body as {"error": code}; "" when it does not decode.
std::string ReadErrorCode(std::string_view body);

// What registration by invitation gives: this device's id, the invitation's
// id and the inviting device's card (valid).
struct InviteRegistration {
  std::string id;
  std::string invite_id;
  protocol::Card inviter;
};

// The relay's description as callers see it: registration "open" (then with
// the wake flag and the relay-wide limits) or "password" (without them).
// error is set only for "server_url_invalid" and "relay_unreachable"; info
// then reads "password", no invitations.
struct RelayInfoResult {
  protocol::RelayInfo info;
  std::optional<Error> error;
};

class RelayHttp {
 public:
  // tls: the client context of relay TLS (NewRelayTls). clock: the wall
  // clock signs requests and dates reports; contexts given to the calls run
  // on the same clock, whose steady time also dates the limits cache.
  RelayHttp(protocol::Identity identity, std::shared_ptr<SettingsStore> settings, runtime::Clock& clock,
            std::shared_ptr<boost::asio::ssl::context> tls);
  virtual ~RelayHttp() = default;
  RelayHttp(const RelayHttp&) = delete;
  RelayHttp& operator=(const RelayHttp&) = delete;

  const protocol::Identity& identity() const { return identity_; }

  // The Authorization header of one request, signed now.
  Headers AuthHeaders(std::string_view method, std::string_view path) const;

  // The generic call behind the invitation calls: 20 s, signed, an optional
  // JSON body; returns the answer's body (at most 1 MiB) when want_result
  // and the status is not 204, else "".
  boost::asio::awaitable<Result<std::string>> Call(const runtime::Context& ctx, std::string_view server_url,
                                                   std::string_view method, std::string_view path,
                                                   std::optional<std::string> body, bool want_result);

  // POST /v1/register with this device's card under device_name and the join
  // key; only 200 is success.
  boost::asio::awaitable<Status> Register(const runtime::Context& ctx, std::string server_url,
                                          std::string device_name, std::string join_key);
  // POST /v1/register with the invitation's token; "join_key_invalid" and an
  // answer without invite id or valid inviter card are "relay_outdated".
  boost::asio::awaitable<Result<InviteRegistration>> RegisterWithInvite(const runtime::Context& ctx,
                                                                        std::string server_url,
                                                                        std::string device_name,
                                                                        const seal::InviteSecret& secret);

  // This device's invitations at the current server URL.
  boost::asio::awaitable<Result<protocol::InviteInfo>> CreateInvite(const runtime::Context& ctx,
                                                                    std::string token_hash,
                                                                    std::int64_t ttl_seconds, bool reusable);
  boost::asio::awaitable<Result<std::vector<protocol::InviteInfo>>> ListInvites(const runtime::Context& ctx);
  boost::asio::awaitable<Status> RevokeInvite(const runtime::Context& ctx, std::string invite_id);

  // The public address the relay sees over kTcp4 or kTcp6 (a connection of
  // its own, pinned to that family), IPv4-mapped IPv6 turned into IPv4.
  // "relay_rejected" for a status other than 200 or an address that is
  // missing, zoned or of the other family.
  boost::asio::awaitable<Result<std::string>> Observed(const runtime::Context& ctx, IpNetwork network);

  // GET /v1/info, unsigned, 5 s.
  boost::asio::awaitable<RelayInfoResult> Info(const runtime::Context& ctx, std::string server_url);

  // This device's limits, from a cache per server URL that is fresh for
  // 60 s (600 s after an answer without usable limits); a fetch that gets no
  // answer keeps what was cached. Calls are serialised, request included.
  boost::asio::awaitable<std::optional<protocol::DeviceLimits>> Limits(const runtime::Context& ctx,
                                                                       std::string server_url);

  // Reports a device. Codes: "report_reason_invalid", "report_text_too_long"
  // (both before any request), "report_limit" (429), "report_target_unknown"
  // (400 "target_unknown"), "report_unsupported" (404 without code, 405),
  // "report_refused" (any other answer but 204).
  boost::asio::awaitable<Status> ReportDevice(const runtime::Context& ctx, std::string target,
                                              std::string reason, std::string text);

  // DELETE /v1/device at server_url; 204 and 404 are success, any other
  // status "unregister_refused".
  boost::asio::awaitable<Status> UnregisterDevice(const runtime::Context& ctx, std::string server_url);

 protected:
  std::shared_ptr<SettingsStore> settings_;
  runtime::Clock& clock_;
  std::shared_ptr<boost::asio::ssl::context> tls_;

 private:
  boost::asio::awaitable<Result<HttpAnswer>> Do(const runtime::Context& ctx, std::string_view server_url,
                                                std::string_view method, std::string_view path,
                                                std::optional<std::string> body, bool sign,
                                                std::size_t max_body, IpNetwork network = IpNetwork::kAny);

  const protocol::Identity identity_;

  struct LimitsCache {
    std::string server_url;
    std::optional<runtime::SteadyTime> fetched_at;
    bool unsupported = false;
    std::optional<protocol::DeviceLimits> value;
  };
  // An async lock: the cache is held across the request.
  runtime::AsyncSemaphore limits_lock_{1};
  LimitsCache limits_;
};

// Removes the device whose identity is stored in data_dir from the relay of
// that folder's settings, without a running program, and clears
// "registered". No "identity.json", or not registered: nothing to do. The
// other errors of reading the folder are returned as they are. trust_pem:
// see NewRelayTls.
boost::asio::awaitable<Status> UnregisterFromRelay(const runtime::Context& ctx, const std::string& data_dir,
                                                   std::string_view trust_pem = {});

}  // namespace vumo::app::net
