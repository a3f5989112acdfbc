#pragma once
// The session stream: sealed messages in both directions over one pipe
// between two devices (share browsing). Each direction has its own key set
// and frame counter, both from 0; writers take turns a whole message at a
// time, and one task reads.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/frames.hpp"
#include "seal/keys.hpp"
#include "seal/session_frames.hpp"

namespace vumo::seal {

class SessionConn {
 public:
  // send: the keys of what this end writes, derived with (own id, other id);
  // recv: with (other id, own id). With a worker pool, frames of more than
  // a few kilobytes are sealed and opened there, off the I/O threads.
  SessionConn(runtime::WsConnPtr conn, const TransferKeys& send, const TransferKeys& recv,
              runtime::WorkerPool* workers = nullptr);

  // Sends one message. "session_message_too_big" beyond 11,534,336 bytes,
  // before anything is sent. A failed or cancelled write leaves the other
  // end out of step: every later Write then fails with the same error.
  template <class Head>
  boost::asio::awaitable<Status> Write(const runtime::Context& ctx, const Head& head, ByteView tail) {
    auto msg = EncodeSessionMessage(head, tail);
    if (!msg) co_return msg.error();
    co_return co_await WriteMessage(ctx, *msg);
  }
  boost::asio::awaitable<Status> WriteMessage(const runtime::Context& ctx, const SessionMessage& msg);

  // Receives one message, fills head and returns the tail. Errors of the
  // connection come unchanged (a frame longer than 262,208 bytes is its
  // "message_too_large"); "session_frame_invalid" for a text message, a frame
  // that does not open (lost, repeated, reordered or forged), a trailer, an
  // empty frame or a wrong length prefix or head; "session_message_too_big"
  // for a message growing beyond the limit. One task reads.
  template <class Head>
  boost::asio::awaitable<Result<Bytes>> Read(const runtime::Context& ctx, Head& head) {
    if (Status s = co_await ReadWhole(ctx); !s) co_return s.error();
    auto tail = DecodeSessionMessage(assembler_.message(), head);
    if (!tail) co_return tail.error();
    co_return assembler_.TakeTail(tail->size());
  }

  std::uint64_t send_index() const { return sealer_.next_seq(); }
  std::uint64_t recv_index() const { return assembler_.next_seq(); }

 private:
  boost::asio::awaitable<Status> ReadWhole(const runtime::Context& ctx);

  runtime::WsConnPtr conn_;
  runtime::WorkerPool* workers_;

  runtime::AsyncSemaphore write_mu_{1};
  // Guarded by write_mu_.
  SessionSealer sealer_;
  FrameBuffer write_buf_;
  std::optional<Error> write_failed_;

  // The reading task's own: frames are read into read_buf_ (262,208 bytes)
  // and opened where they lie.
  SessionAssembler assembler_;
  FrameBuffer read_buf_;
};

}  // namespace vumo::seal
