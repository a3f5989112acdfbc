#pragma once
// The owner's side of share sessions: admitting a "share_open", the pipe
// and the salt exchange, and serving the requests, at most four at a time,
// each on a task of its own. Who may do what is decided here (the device in
// the book and not pending, the share existing and admitting it; a missing
// share answers as a forbidden one does, "share_denied"); "shares" and
// "fetch" are answered here, the other operations by the parts that own
// them (ShareOps).

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "app/shares/sessions.hpp"
#include "base/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/share.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// Whether a session id may name a pipe: 8 to 64 of A-Z, a-z, 0-9, "_", "-".
bool ValidSessionID(std::string_view id);

// Serves one "share_open" until its session ends. An envelope that does not
// decode, has a bad session id or a salt under 16 bytes, or comes from a
// device not in the book (pending ones are let in: every operation checks
// again), gets no answer at all. The pipe is opened with role "recv" within
// 30 s ("failed to open share session" is logged otherwise); the owner's 32
// salt bytes are its first message. At the program's end the pipe is closed
// with 1001 "shutdown".
boost::asio::awaitable<void> serveShareOpen(App& app, protocol::Envelope env);

// The answer to one request of the device (its "id" is the caller's to set).
boost::asio::awaitable<shareAnswer> answerShareWithBody(App& app, std::string device, Bytes body,
                                                        protocol::shareRequest req);
// The answer to the operations without bodies: "shares", "list", "search",
// "fetch" (and "share_request_invalid" for any other).
boost::asio::awaitable<protocol::shareResponse> answerShare(App& app, std::string device,
                                                            protocol::shareRequest req);

}  // namespace vumo::app::shares
