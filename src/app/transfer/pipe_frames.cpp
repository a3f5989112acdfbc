/*
 * Seals file data and trailers into frames for the pipe, and turns arriving messages back into
 * data. The counters live in the sealer and the opener, so both ends must start from the same keys
 * and number and handle frames in one order. Errors come back as values.
 */
#include "app/transfer/pipe_frames.hpp"

#include "app/transfer/protocol.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;

FrameWriter::FrameWriter(const seal::TransferKeys& keys, std::uint64_t first_counter)
    : sealer_(keys.DataSealer(first_counter)) {
  buf_.reserve(kFrameBufferSize);
}

asio::awaitable<Status> FrameWriter::writeChunk(const runtime::Context& ctx, runtime::WsConn& pipe,
                                                ByteView data) {
  // Checked before sealing, so a refused size uses up no counter and writes nothing.
  if (data.empty() || data.size() > kChunkSize) co_return Error("frame_invalid", "chunk size");
  Result<ByteView> frame = sealer_.SealChunk(data, buf_);
  if (!frame) co_return frame.error();
  Status st = co_await pipe.WriteBinary(ctx, *frame);
  co_return st;
}

asio::awaitable<Status> FrameWriter::writeTrailer(const runtime::Context& ctx, runtime::WsConn& pipe,
                                                  std::uint64_t size, const crypto::Digest256& sha256) {
  auto frame = sealer_.SealTrailer(size, sha256);
  Status st = co_await pipe.WriteBinary(ctx, ByteView(frame.data(), frame.size()));
  co_return st;
}

FrameReader::FrameReader(const seal::TransferKeys& keys, std::uint64_t first_counter)
    : opener_(keys.DataOpener(first_counter)) {
  // Sized, not just reserved: read() offers size() bytes to fill, which a mere reserve would leave
  // at 0.
  buf_.resize(kFrameBufferSize);
}

asio::awaitable<Result<PipeMessage>> FrameReader::read(const runtime::Context& ctx, runtime::WsConn& pipe,
                                                       seal::FrameBuffer* into) {
  Result<runtime::WsMessage> msg =
      co_await runtime::ReadMessage(ctx, pipe, MutByteView(buf_.data(), buf_.size()));
  if (!msg) {
    // The buffer holds the largest frame, so a longer message can be none; it gets the same code
    // as a frame that fails to open.
    if (msg.error().is("message_too_large"))
      co_return Error(std::string(kCloseFrameInvalid), "message too long");
    co_return msg.error();
  }
  if (msg->type == runtime::WsType::kText) co_return PipeMessage{PipeMessage::kText, msg->data};
  Result<seal::OpenedFrame> frame =
      into ? opener_.OpenFrame(msg->data, *into) : opener_.OpenInPlace(msg->data);
  if (!frame) co_return Error(std::string(kCloseFrameInvalid), frame.error().text());
  co_return PipeMessage{frame->trailer() ? PipeMessage::kTrailer : PipeMessage::kChunk, frame->plain};
}

}  // namespace vumo::app::transfer
