/*
 * Turns a transfer acknowledgement into its text message and back. Encode places the plain JSON
 * inside a control seal carried by an otherwise default acknowledgement, and Decode undoes both
 * layers with the same keys and ref. AckDecoder wraps Decode for the sender and logs rejections,
 * while SendAck writes what Encode gives.
 */
#include "seal/ack.hpp"

#include "json/json.hpp"

namespace vumo::seal {

Result<std::string> AckSeal::Encode(const protocol::TransferAck& ack) const {
  protocol::TransferAck plain = ack;
  plain.sealed.reset();
  std::string text = json::EncodeCompact(plain);
  if (!sealed) return text;
  auto seal = keys.SealControl(kControlAck, ref, AsBytes(text));
  if (!seal) return seal.error();
  // The outer ok keeps its default, so the real outcome can be read only inside the seal.
  protocol::TransferAck outer;
  outer.sealed = std::move(*seal);
  return json::EncodeCompact(outer);
}

Result<protocol::TransferAck> AckSeal::Decode(std::string_view message) const {
  auto ack = json::Decode<protocol::TransferAck>(message);
  if (!ack) return ack.error();
  if (ack->sealed.has_value()) {
    auto plain = keys.OpenControl(kControlAck, ref, ack->sealed.value());
    if (!plain) return Error("control_forged");
    auto inner = json::Decode<protocol::TransferAck>(AsChars(*plain));
    // Only one layer is opened; an inner seal, even an empty one, is refused.
    if (!inner || inner->sealed.has_value()) return Error("control_forged");
    return inner;
  }
  if (sealed) return Error("ack_not_sealed");
  return ack;
}

AckDecodeFn AckDecoder(const TransferKeys& keys, std::string ref, std::string device_id,
                       std::shared_ptr<applog::Logger> log) {
  // Copies of the returned function share this one immutable seal and its keys.
  auto seal = std::make_shared<const AckSeal>(AckSeal{keys, std::move(ref), true});
  return [seal, device_id = std::move(device_id), log = std::move(log)](std::string_view message) {
    auto ack = seal->Decode(message);
    if (!ack && (ack.error().is("control_forged") || ack.error().is("ack_not_sealed")) && log) {
      log->Warn("ack rejected", {{"vumo", device_id}, {"ref", seal->ref}, {"error", ack.error().code()}});
    }
    return ack;
  };
}

boost::asio::awaitable<void> SendAck(const runtime::Context& ctx, runtime::WsConn& pipe, TransferKeys keys,
                                     std::string ref, bool sealed, protocol::TransferAck ack) {
  auto text = AckSeal{std::move(keys), std::move(ref), sealed}.Encode(ack);
  if (!text) co_return;
  runtime::Context bounded = ctx.WithTimeout(kAckWriteTimeout);
  (void)co_await pipe.WriteText(bounded, *text);
}

}  // namespace vumo::seal
