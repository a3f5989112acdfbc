#pragma once
// Buffered writing of a received file: bytes gather in a buffer of 1 MiB and
// go to the file with pwrite at the position that follows the bytes before
// them, and the disk is asked to start writing them back at once, so that a
// later sync of the file has little left to do. Batches take their writers from a process-wide pool, so the
// buffers are made once and reused across items and batches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.hpp"

namespace vumo::app::transfer {

// The write stage's buffer.
inline constexpr std::size_t kWriteBuffer = 1 << 20;

class BufferedWriter {
 public:
  // A writer that discards until Reset points it at a file.
  BufferedWriter();
  BufferedWriter(int fd, std::int64_t at);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Points the writer at the file, to write from `at`; what it held is
  // dropped. fd -1 is the discarding sink.
  void Reset(int fd, std::int64_t at);
  // 0 or the errno of the failed write.
  int Write(ByteView data);
  int Flush();
  // Whether writing n more bytes fills the buffer, so that the write goes
  // to the disk.
  bool WouldFlush(std::size_t n) const { return buf_.size() + n >= kWriteBuffer; }

 private:
  int fd_ = -1;
  std::int64_t at_ = 0;
  Bytes buf_;
};

// Writers of kWriteBuffer bytes, shared by every batch of the process; safe
// for concurrent use. A writer is made only when the pool is empty.
class WriterPool {
 public:
  static WriterPool& Shared();
  // A writer pointed at the file.
  std::unique_ptr<BufferedWriter> Take(int fd, std::int64_t at);
  // Points the writer at the discarding sink and keeps it for the next Take.
  void Give(std::unique_ptr<BufferedWriter> w);
  std::size_t idle();

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<BufferedWriter>> idle_;
};

}  // namespace vumo::app::transfer
