#pragma once
// Acknowledgements of a transfer or batch: the receiver tells the sender
// that a file arrived intact (or why not) in one text message on the data
// pipe, sealed with the control key (kind "ack", the transfer or batch id
// as ref) so that nothing between the devices can forge or replay one.
//
// The sender always demands the sealed form: a plain acknowledgement is
// refused ("ack_not_sealed"), so a relay can never mark an undelivered file
// as delivered.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "applog/log.hpp"
#include "base/error.hpp"
#include "protocol/transfer.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/keys.hpp"

namespace vumo::seal {

// One acknowledgement direction.
struct AckSeal {
  TransferKeys keys;
  std::string ref;      // the transfer id of a single transfer, the batch id of a batch
  bool sealed = false;  // seal when encoding; demand a seal when decoding

  // The message: the plain acknowledgement's compact JSON (its "sealed"
  // ignored), or, when sealed, {"ok":false,"sealed":<its control seal>}.
  Result<std::string> Encode(const protocol::TransferAck& ack) const;

  // A message that is not a TransferAck's JSON gives the JSON error
  // unchanged. A present "sealed" (empty included) must open under this
  // kind and ref into an acknowledgement without a seal of its own, else
  // "control_forged"; without one, "ack_not_sealed" when a seal is
  // demanded.
  Result<protocol::TransferAck> Decode(std::string_view message) const;
};

using AckDecodeFn = std::function<Result<protocol::TransferAck>(std::string_view message)>;

// The sender's decoder of the acknowledgements of one transfer or batch
// from one device. It demands a seal whatever the device has announced.
// "control_forged" and "ack_not_sealed" are logged at level Warn as "ack
// rejected" with the device id, the ref and the code.
AckDecodeFn AckDecoder(const TransferKeys& keys, std::string ref, std::string device_id,
                       std::shared_ptr<applog::Logger> log = applog::Default());

// How long the receiver gives one acknowledgement's write.
inline constexpr runtime::Duration kAckWriteTimeout = std::chrono::seconds(10);

// The receiver's writing of one acknowledgement: encoded as `AckSeal{keys,
// ref, sealed}` does and written as one text message, given 10 seconds
// within ctx. Best effort: when encoding fails nothing is sent, and neither
// that nor a write error is reported (the sender's wait for
// acknowledgements decides what follows). Called by the one task that
// writes on the pipe.
boost::asio::awaitable<void> SendAck(const runtime::Context& ctx, runtime::WsConn& pipe, TransferKeys keys,
                                     std::string ref, bool sealed, protocol::TransferAck ack);

}  // namespace vumo::seal
