#pragma once
// Path words of opened pipes and the reason codes recorded when a pipe goes
// through the relay instead of a direct path.

#include <string_view>

namespace vumo::app::pipe {

inline constexpr std::string_view kRoleSend = "send";
inline constexpr std::string_view kRoleRecv = "recv";

inline constexpr std::string_view kPathLan = "lan";
inline constexpr std::string_view kPathNat = "nat";
inline constexpr std::string_view kPathDirect6 = "direct6";
inline constexpr std::string_view kPathRelay = "relay";

// Why a pipe went through the relay. The first four mean no attempt was
// made; the others reduce an attempt's failure texts (relayCode).
inline constexpr std::string_view kWhyDirectOff = "direct_off";          // this device does not listen
inline constexpr std::string_view kWhyNoCandidate = "no_candidate";      // announced, yet nothing to try
inline constexpr std::string_view kWhyNoDirect = "vumo_no_direct";       // the device offers no direct path
inline constexpr std::string_view kWhyRecentFailure = "recent_failure";  // failed within the memory
inline constexpr std::string_view kWhyPortBusy = "port_busy";
inline constexpr std::string_view kWhyDeclined = "declined";
inline constexpr std::string_view kWhyRefused = "refused";
inline constexpr std::string_view kWhyUnreachable = "unreachable";
inline constexpr std::string_view kWhyTimeout = "timeout";
inline constexpr std::string_view kWhyPreamble = "preamble";
inline constexpr std::string_view kWhyFailed = "failed";

// The relay's refusal of a pipe beyond the device's limit.
inline constexpr std::string_view kRelayTooManyPipes = "too_many_pipes";

// A direct-only job without a direct path.
inline constexpr std::string_view kDirectUnavailable = "direct_unavailable";

// One reason code for an attempt's failure texts ("lan:dial_failed,nat:
// port_busy"): the first of port_busy, declined, refused, unreachable,
// dial_timeout, timeout, preamble that occurs anywhere in the text, in that
// order of priority (dial_timeout counts as timeout); "failed" for none.
std::string_view relayCode(std::string_view text);

// Why no direct attempt can be made: "direct_off" when this device does not
// listen, else "no_candidate" when the device's direct information is known
// and it announces "direct", else "vumo_no_direct".
std::string_view noDirectCode(bool listening, bool knows_direct);

}  // namespace vumo::app::pipe
