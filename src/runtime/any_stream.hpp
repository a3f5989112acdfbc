#pragma once
// A ByteStream seen as an Asio/Beast stream (AsyncReadStream and
// AsyncWriteStream), so that Beast's HTTP and WebSocket code can run over a
// multiplexed stream or an in-memory pipe. Operations end when the stream is
// closed (close()); per-operation cancellation is not offered.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "runtime/byte_stream.hpp"

namespace vumo::runtime {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Operations complete through `ex`, unless their handler names an
  // executor of its own. Each one runs as a coroutine on the executor of
  // its handler (a WebSocket's strand): no hop to another strand and back
  // for every read and write.
  AnyStream(const executor_type& ex, std::shared_ptr<ByteStream> stream)
      : ex_(ex), stream_(std::move(stream)) {}

  executor_type get_executor() const noexcept { return ex_; }
  ByteStream& stream() { return *stream_; }
  void close() { stream_->Close(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    // The first non-empty buffer: reading less than asked is allowed.
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(ReadInit{this},
                                                                                            token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::vector<ByteView> parts;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) parts.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
      if (parts.size() == 64) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        WriteInit{this}, token, std::move(parts));
  }

 private:
  static boost::system::error_code ToErrorCode(const IoResult& r);
  static boost::asio::awaitable<IoResult> Read(std::shared_ptr<ByteStream> s, boost::asio::mutable_buffer b);
  static boost::asio::awaitable<IoResult> Write(std::shared_ptr<ByteStream> s, std::vector<ByteView> parts);

  // Initiations hold only a pointer: g++ 12 may destroy twice a temporary
  // with a destructor inside a co_await expression.
  struct ReadInit {
    AnyStream* self;
    template <class Handler>
    void operator()(Handler&& handler, boost::asio::mutable_buffer b) const {
      auto hex = boost::asio::get_associated_executor(handler, self->ex_);
      if (b.size() == 0) {
        boost::asio::post(
            hex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code(), 0); });
        return;
      }
      boost::asio::co_spawn(
          hex, Read(self->stream_, b),
          boost::asio::bind_executor(hex, [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
            if (e) r = IoResult{0, false, Error("stream_failed")};
            std::move(h)(ToErrorCode(r), r.bytes);
          }));
    }
  };
  struct WriteInit {
    AnyStream* self;
    template <class Handler>
    void operator()(Handler&& handler, std::vector<ByteView> parts) const {
      auto hex = boost::asio::get_associated_executor(handler, self->ex_);
      if (parts.empty()) {
        boost::asio::post(
            hex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code(), 0); });
        return;
      }
      boost::asio::co_spawn(
          hex, Write(self->stream_, std::move(parts)),
          boost::asio::bind_executor(hex, [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
            if (e) r = IoResult{0, false, Error("stream_failed")};
            std::move(h)(ToErrorCode(r), r.bytes);
          }));
    }
  };

  executor_type ex_;
  std::shared_ptr<ByteStream> stream_;
};

// What Beast calls to close the transport at once.
inline void beast_close_socket(AnyStream& s) { s.close(); }

// Beast's teardown of a WebSocket over an AnyStream: the stream is closed.
void teardown(boost::beast::role_type role, AnyStream& s, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, AnyStream& s, TeardownHandler&& handler) {
  s.close();
  auto ex = boost::asio::get_associated_executor(handler, s.get_executor());
  boost::asio::post(ex, [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(boost::system::error_code());
  });
}

}  // namespace vumo::runtime
