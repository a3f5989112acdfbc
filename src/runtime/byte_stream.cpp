#include "runtime/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/context.hpp"
#include "runtime/sync.hpp"

namespace vumo::runtime {

namespace {

// One direction of a memory pipe: a ring buffer with a reader and a writer.
struct Channel {
  explicit Channel(std::size_t cap) : ring(cap) {}

  std::mutex mu;
  std::vector<std::uint8_t> ring;
  std::size_t head = 0, size = 0;
  bool writer_closed = false;  // no more data will come: the reader sees eof
  bool reader_closed = false;  // nobody reads: the writer fails
  WakeSignal readable, writable;
};

class MemoryEnd final : public ByteStream {
 public:
  MemoryEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryEnd() override { Close(); }

  // Every wake is given after the channel's lock is let go: a task woken
  // on a pool that is gone is destroyed at once, on this thread, and may let
  // go of the other end, whose Close takes the same lock. The channel is
  // held for the call, as that may be the last reference to this end too.
  boost::asio::awaitable<IoResult> ReadSome(MutByteView buf) override {
    const std::shared_ptr<Channel> keep = in_;
    Channel& c = *keep;
    for (;;) {
      std::optional<IoResult> out;
      {
        std::lock_guard lk(c.mu);
        if (c.reader_closed) {
          out = IoResult{0, false, Error("stream_closed")};
        } else if (c.size > 0) {
          std::size_t n = std::min(buf.size(), c.size);
          std::size_t first = std::min(n, c.ring.size() - c.head);
          std::memcpy(buf.data(), c.ring.data() + c.head, first);
          std::memcpy(buf.data() + first, c.ring.data(), n - first);
          c.head = (c.head + n) % c.ring.size();
          c.size -= n;
          out = IoResult{n, false, std::nullopt};
        } else if (c.writer_closed) {
          out = IoResult{0, true, std::nullopt};
        }
      }
      if (out) {
        if (out->bytes > 0) c.writable.Notify();
        co_return *out;
      }
      Status st = co_await c.readable.Wait(Context::Background());
      if (!st.ok()) co_return IoResult{0, false, st.error()};
    }
  }

  boost::asio::awaitable<IoResult> WriteSome(std::span<const ByteView> parts) override {
    const std::shared_ptr<Channel> keep = out_;
    Channel& c = *keep;
    for (;;) {
      std::optional<IoResult> out;
      {
        std::lock_guard lk(c.mu);
        if (c.writer_closed) {
          out = IoResult{0, false, Error("stream_closed")};
        } else if (c.reader_closed) {
          out = IoResult{0, false, Error("stream_broken")};
        } else if (std::size_t room = c.ring.size() - c.size; room > 0) {
          std::size_t n = 0;
          for (ByteView p : parts) {
            std::size_t take = std::min(p.size(), room - n);
            std::size_t tail = (c.head + c.size + n) % c.ring.size();
            std::size_t first = std::min(take, c.ring.size() - tail);
            std::memcpy(c.ring.data() + tail, p.data(), first);
            std::memcpy(c.ring.data(), p.data() + first, take - first);
            n += take;
            if (n == room) break;
          }
          c.size += n;
          out = IoResult{n, false, std::nullopt};
        }
      }
      if (out) {
        if (out->bytes > 0) c.readable.Notify();
        co_return *out;
      }
      Status st = co_await c.writable.Wait(Context::Background());
      if (!st.ok()) co_return IoResult{0, false, st.error()};
    }
  }

  void Close() override {
    // The flags under the locks, the wakes after them (see ReadSome); the
    // channels are held here, as a woken task may let go of this end.
    const std::shared_ptr<Channel> in = in_, out = out_;
    {
      std::lock_guard lk(in->mu);
      in->reader_closed = true;
    }
    {
      std::lock_guard lk(out->mu);
      out->writer_closed = true;
    }
    for (Channel* c : {in.get(), out.get()}) {
      c->readable.Notify();
      c->writable.Notify();
    }
  }

 private:
  std::shared_ptr<Channel> in_, out_;
};

}  // namespace

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> MakeMemoryPipe(std::size_t capacity) {
  auto a_to_b = std::make_shared<Channel>(std::max<std::size_t>(capacity, 1));
  auto b_to_a = std::make_shared<Channel>(std::max<std::size_t>(capacity, 1));
  return {std::make_shared<MemoryEnd>(b_to_a, a_to_b), std::make_shared<MemoryEnd>(a_to_b, b_to_a)};
}

}  // namespace vumo::runtime
