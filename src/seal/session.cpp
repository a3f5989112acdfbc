/*
 * Moves whole messages over one WebSocket connection, cutting each into sealed frames on the way
 * out and joining opened frames on the way in. A writer holds write_mu_ from its first piece to
 * its last, so frames go out in the order the sealer numbered them. Reading takes no lock and
 * relies on there being one reader.
 */
#include "seal/session.hpp"

#include <algorithm>

#include "runtime/executor.hpp"

namespace vumo::seal {
namespace {

// Below this a frame is sealed or opened where the task runs: the hop to a
// worker would cost more than the cipher.
constexpr std::size_t kInlineCrypto = 16 * 1024;

}  // namespace

SessionConn::SessionConn(runtime::WsConnPtr conn, const TransferKeys& send, const TransferKeys& recv,
                         runtime::WorkerPool* workers)
    : conn_(std::move(conn)), workers_(workers), sealer_(send.DataSealer()), assembler_(recv.DataOpener()) {
  read_buf_.resize(kFrameMaxSize);
}

boost::asio::awaitable<Status> SessionConn::WriteMessage(const runtime::Context& ctx,
                                                         const SessionMessage& msg) {
  if (msg.size() > kSessionMessageMax) co_return Error("session_message_too_big");
  // A failed wait for the turn is not kept in write_failed_: nothing has been sealed yet, so the
  // frame numbers are still in step.
  if (Status s = co_await write_mu_.Acquire(ctx); !s) co_return s.error();
  runtime::SemaphoreGuard guard(write_mu_);
  if (write_failed_) co_return *write_failed_;
  std::size_t offset = 0;
  do {
    ByteView frame;
    std::size_t piece = std::min(kSessionPieceMax, msg.size() - offset);
    if (workers_ != nullptr && piece > kInlineCrypto) {
      // The coroutine is suspended while the worker runs, so the locals captured by reference stay
      // alive and SealPiece can advance offset.
      frame = co_await runtime::RunOnWorker(*workers_,
                                            [&] { return sealer_.SealPiece(msg, offset, write_buf_); });
    } else {
      frame = sealer_.SealPiece(msg, offset, write_buf_);
    }
    Status st = co_await conn_->WriteBinary(ctx, frame);
    if (!st) {
      // Sealing has already used this frame's number, so later frames would leave a gap the reader
      // rejects. The stored error stops the next writer before it seals.
      write_failed_ = st.error();
      co_return st;
    }
  } while (offset < msg.size());
  co_return Ok();
}

boost::asio::awaitable<Status> SessionConn::ReadWhole(const runtime::Context& ctx) {
  for (;;) {
    auto msg = co_await conn_->Read(ctx, MutByteView(read_buf_.data(), read_buf_.size()));
    if (!msg) co_return msg.error();
    if (msg->type == runtime::WsType::kText) co_return Error("session_frame_invalid");
    MutByteView frame = msg->data;
    Result<bool> done = false;
    if (workers_ != nullptr && frame.size() > kInlineCrypto) {
      done = co_await runtime::RunOnWorker(*workers_, [&] { return assembler_.Add(frame); });
    } else {
      done = assembler_.Add(frame);
    }
    if (!done) co_return done.error();
    if (*done) co_return Ok();
  }
}

}  // namespace vumo::seal
