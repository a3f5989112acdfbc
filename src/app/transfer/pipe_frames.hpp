#pragma once
// Frames on a transfer's data pipe. One FrameWriter per pipe on the sending
// side and one FrameReader on the receiving side count the frames alike, so
// a lost, repeated or reordered frame fails to open: a single file starts at
// firstCounter(offset), a batch at 0 and keeps counting across its items.
// Each keeps one buffer for the life of the pipe; nothing is allocated per
// frame.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/hash.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/frames.hpp"
#include "seal/keys.hpp"

namespace vumo::app::transfer {

class FrameWriter {
 public:
  FrameWriter(const seal::TransferKeys& keys, std::uint64_t first_counter);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Seals 1 to 262,144 bytes of file data as the next chunk frame and writes
  // it as one binary message. `data` is left as it is (it may be hashed at
  // the same time).
  boost::asio::awaitable<Status> writeChunk(const runtime::Context& ctx, runtime::WsConn& pipe,
                                            ByteView data);
  // The trailer: the file's size and the SHA-256 of the whole file.
  boost::asio::awaitable<Status> writeTrailer(const runtime::Context& ctx, runtime::WsConn& pipe,
                                              std::uint64_t size, const crypto::Digest256& sha256);
  // The counter the next frame takes.
  std::uint64_t next() const { return sealer_.next_seq(); }

 private:
  seal::FrameSealer sealer_;
  seal::FrameBuffer buf_;
};

// One message from the sender.
struct PipeMessage {
  enum Kind { kChunk, kTrailer, kText };
  Kind kind = kChunk;
  // Chunk: the file data; trailer: its 40 bytes; text: the message. Valid
  // until the next read.
  MutByteView data;
};

class FrameReader {
 public:
  FrameReader(const seal::TransferKeys& keys, std::uint64_t first_counter);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads the next message into the reader's buffer of 262,208 bytes. A
  // binary one is opened as the next frame, in place, or into `into` when
  // given (the buffer then holds the plaintext and `data` views it); a text
  // one comes as it is and takes no counter. "frame_invalid" for a message
  // longer than the buffer or a frame that does not open: the receiver then
  // closes the pipe 1008 with that reason. Other read errors are returned
  // unchanged (a close by the sender: see PeerClose).
  boost::asio::awaitable<Result<PipeMessage>> read(const runtime::Context& ctx, runtime::WsConn& pipe,
                                                   seal::FrameBuffer* into = nullptr);
  std::uint64_t next() const { return opener_.next_seq(); }

 private:
  seal::FrameOpener opener_;
  seal::FrameBuffer buf_;
};

}  // namespace vumo::app::transfer
