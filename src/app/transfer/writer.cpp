/*
 * Gathers bytes for a file and writes them out in full buffers, while a locked pool recycles the
 * writers. Write calls Flush only when the buffer is full, so the caller must call Flush for the
 * tail; neither Reset nor Give does it. The pool's mutex covers its list alone: a taken writer
 * belongs to one caller, and its own calls take no lock.
 */
#include "app/transfer/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vumo::app::transfer {

BufferedWriter::BufferedWriter() { buf_.reserve(kWriteBuffer); }

BufferedWriter::BufferedWriter(int fd, std::int64_t at) : fd_(fd), at_(at) { buf_.reserve(kWriteBuffer); }

void BufferedWriter::Reset(int fd, std::int64_t at) {
  fd_ = fd;
  at_ = at;
  buf_.clear();
}

int BufferedWriter::Write(ByteView data) {
  while (!data.empty()) {
    std::size_t room = kWriteBuffer - buf_.size();
    // With 1,048,000 bytes held, a write of 1,000 copies 576, flushes, then keeps the other 424.
    std::size_t n = std::min(room, data.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (buf_.size() == kWriteBuffer) {
      if (int e = Flush()) return e;
    }
  }
  return 0;
}

int BufferedWriter::Flush() {
  if (fd_ < 0) {
    buf_.clear();
    return 0;
  }
  // at_ moves with each pwrite, so the start is kept for the range request below, where a zero
  // length would mean up to the end of the file.
  const std::int64_t start = at_;
  std::size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::pwrite(fd_, buf_.data() + done, buf_.size() - done, static_cast<off_t>(at_));
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno and could loop forever, so it becomes EIO.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      // Whatever was written stays counted; the rest is dropped.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(done));
      return e;
    }
    done += static_cast<std::size_t>(n);
    at_ += n;
  }
  // The disk starts on these bytes now rather than at the next sync, which
  // then finds little left to write; the data is not waited for here.
  if (done > 0) (void)::sync_file_range(fd_, start, static_cast<off_t>(done), SYNC_FILE_RANGE_WRITE);
  buf_.clear();
  return 0;
}

WriterPool& WriterPool::Shared() {
  // Never deleted, so the pool stays usable while other statics are destroyed at exit.
  static WriterPool* pool = new WriterPool();
  return *pool;
}

std::unique_ptr<BufferedWriter> WriterPool::Take(int fd, std::int64_t at) {
  std::unique_ptr<BufferedWriter> w;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      w = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!w) w = std::make_unique<BufferedWriter>();
  w->Reset(fd, at);
  return w;
}

void WriterPool::Give(std::unique_ptr<BufferedWriter> w) {
  if (!w) return;
  w->Reset(-1, 0);
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(w));
}

std::size_t WriterPool::idle() {
  std::lock_guard lk(mu_);
  return idle_.size();
}

}  // namespace vumo::app::transfer
