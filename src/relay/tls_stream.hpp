#pragma once
// The server side of TLS for the relay's TCP connections, made to hold as
// little as it can while a connection is quiet, since a relay holds
// thousands of connections that are quiet most of the time:
// - no TLS state is made before the first bytes of the handshake arrive, so
//   a connection that never sends costs the socket and a few hundred bytes;
// - OpenSSL runs over a BIO of our own that reads and writes through the
//   TCP stream (its timeouts hold) and keeps no buffers: bytes read wait in
//   a small buffer while the connection is quiet and a larger one only
//   while data is coming, and what OpenSSL writes is sent and let go;
// - OpenSSL itself lets go of its record buffers whenever they are empty
//   (SSL_MODE_RELEASE_BUFFERS).
// Asio's ssl::stream keeps four 17 KiB buffers for its whole life.
//
// One read, one write and one handshake or shutdown may be in flight at
// once, all on the connection's executor, as for any Asio stream. What
// OpenSSL has to send while reading (a rare alert or key update) goes out
// with the next write; a peer that keeps making it answer while nothing is
// written fails its read once 16 KiB wait.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "relay/drain.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace vumo::relay::server {

class TlsStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;

  // `ctx` (a server context with its certificate) must outlive the stream.
  TlsStream(boost::beast::tcp_stream&& tcp, ssl_ctx_st* ctx);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  executor_type get_executor() noexcept;
  next_layer_type& next_layer() noexcept;
  const next_layer_type& next_layer() const noexcept;

  // The server's handshake. Completes with void(error_code).
  template <class Token>
  auto async_handshake(Token&& token);
  // Completes with void(error_code, std::size_t).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token);
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token);
  // Sends close_notify, without waiting for the peer's. void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token);

  // Whether TLS state exists yet, and the bytes the stream holds in its own
  // buffers (OpenSSL's aside).
  bool HasTlsState() const;
  std::size_t HeldBytes() const;

  class Core;

 private:
  std::unique_ptr<Core> core_;
};

// The state behind a TlsStream; its address stays put while the stream
// moves, since OpenSSL's BIO and the operations in flight point at it.
class TlsStream::Core {
 public:
  Core(boost::beast::tcp_stream&& tcp, ssl_ctx_st* ctx);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // What one step of OpenSSL came to.
  struct Step {
    enum Kind { kDone, kNeedInput, kFailed } kind = kDone;
    std::size_t bytes = 0;
    boost::beast::error_code ec;
  };
  Step Handshake();
  Step Read(boost::asio::mutable_buffer into);
  Step Write(boost::asio::const_buffer from);
  void Shutdown();

  // Where the next bytes from the socket go, and how many came.
  boost::asio::mutable_buffer InputSpace();
  void Received(std::size_t n);

  // What OpenSSL wrote: taken to be sent (one batch at a time), then let go.
  bool HasOutput() const { return !out_.empty(); }
  boost::asio::const_buffer TakeOutput();
  void Flushed();

  bool HasTlsState() const { return ssl_ != nullptr; }
  std::size_t HeldBytes() const { return in_cap_ + out_.capacity() + flushing_.capacity(); }

  // For the BIO.
  int BioRead(char* data, int len);
  int BioWrite(const char* data, int len);

  boost::beast::tcp_stream tcp;

 private:
  boost::beast::error_code Failure(int ret);

  ssl_ctx_st* ctx_;
  ssl_st* ssl_ = nullptr;
  bool handshake_done_ = false;
  // Bytes read from the socket and not yet taken by OpenSSL: in `small_`
  // while the connection is quiet, in `in_buf_` while data keeps coming.
  std::array<unsigned char, 64> small_{};
  std::unique_ptr<unsigned char[]> in_buf_;
  std::size_t in_cap_ = 0;
  const unsigned char* in_data_ = nullptr;
  std::size_t in_len_ = 0, in_pos_ = 0;
  std::vector<unsigned char> out_, flushing_;
};

namespace tls_detail {

using boost::beast::error_code;
using Step = TlsStream::Core::Step;

template <class Buffers>
boost::asio::mutable_buffer FirstMutable(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
       ++it) {
    boost::asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

template <class Buffers>
boost::asio::const_buffer FirstConst(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
       ++it) {
    boost::asio::const_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

// Where an operation is: the states every one below goes through.
enum class At { kStart, kReading, kFlushing, kDelivering };

struct HandshakeOp {
  TlsStream::Core* core;
  At at = At::kStart;
  Step last{};

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (at) {
      case At::kDelivering:
        return self.complete(last.ec);
      case At::kReading:
        if (ec) return self.complete(ec);
        core->Received(n);
        break;
      case At::kFlushing:
        core->Flushed();
        if (ec) return self.complete(ec);
        if (last.kind != Step::kNeedInput) return self.complete(last.ec);
        return ReadMore(self);
      case At::kStart:
        break;
    }
    last = core->Handshake();
    if (core->HasOutput()) {
      at = At::kFlushing;
      return boost::asio::async_write(core->tcp, core->TakeOutput(), std::move(self));
    }
    if (last.kind == Step::kNeedInput) return ReadMore(self);
    if (at == At::kStart) {
      at = At::kDelivering;
      return boost::asio::post(std::move(self));
    }
    self.complete(last.ec);
  }

  template <class Self>
  void ReadMore(Self& self) {
    at = At::kReading;
    core->tcp.async_read_some(core->InputSpace(), std::move(self));
  }
};

template <class Buffers>
struct ReadOp {
  TlsStream::Core* core;
  Buffers buffers;
  At at = At::kStart;
  Step last{};

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (at == At::kDelivering) return self.complete(last.ec, last.bytes);
    if (at == At::kReading) {
      if (ec) return self.complete(ec, 0);
      core->Received(n);
    }
    last = core->Read(FirstMutable(buffers));
    if (last.kind == Step::kNeedInput) {
      at = At::kReading;
      return core->tcp.async_read_some(core->InputSpace(), std::move(self));
    }
    if (at == At::kStart) {
      at = At::kDelivering;
      return boost::asio::post(std::move(self));
    }
    self.complete(last.ec, last.bytes);
  }
};

template <class Buffers>
struct WriteOp {
  TlsStream::Core* core;
  Buffers buffers;
  At at = At::kStart;
  Step last{};

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    switch (at) {
      case At::kDelivering:
        return self.complete(last.ec, last.bytes);
      case At::kFlushing:
        core->Flushed();
        if (ec) return self.complete(ec, 0);
        break;
      case At::kStart:
        last = core->Write(FirstConst(buffers));
        break;
      case At::kReading:
        break;
    }
    // What a read left to send goes too, in the order OpenSSL wrote it.
    if (!last.ec && core->HasOutput()) {
      at = At::kFlushing;
      return boost::asio::async_write(core->tcp, core->TakeOutput(), std::move(self));
    }
    if (at == At::kStart) {
      at = At::kDelivering;
      return boost::asio::post(std::move(self));
    }
    self.complete(last.ec, last.bytes);
  }
};

struct ShutdownOp {
  TlsStream::Core* core;
  At at = At::kStart;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    if (at == At::kDelivering) return self.complete(error_code{});
    if (at == At::kFlushing) {
      core->Flushed();
      if (ec) return self.complete(ec);
    } else {
      core->Shutdown();
    }
    if (core->HasOutput()) {
      at = At::kFlushing;
      return boost::asio::async_write(core->tcp, core->TakeOutput(), std::move(self));
    }
    if (at == At::kStart) {
      at = At::kDelivering;
      return boost::asio::post(std::move(self));
    }
    self.complete(error_code{});
  }
};

// The WebSocket's end over TLS: close_notify, then the TCP stream drained
// (a close_notify that could not be sent still leaves the drain to do).
struct TeardownOp {
  TlsStream& stream;
  int step = 0;

  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    switch (step++) {
      case 0:
        return stream.async_shutdown(std::move(self));
      case 1:
        return AsyncDrain(stream.next_layer(), std::move(self));
      default:
        return self.complete(ec);
    }
  }
};

}  // namespace tls_detail

template <class Token>
auto TlsStream::async_handshake(Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code)>(
      tls_detail::HandshakeOp{core_.get()}, token, core_->tcp);
}

template <class Buffers, class Token>
auto TlsStream::async_read_some(const Buffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
      tls_detail::ReadOp<Buffers>{core_.get(), buffers}, token, core_->tcp);
}

template <class Buffers, class Token>
auto TlsStream::async_write_some(const Buffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
      tls_detail::WriteOp<Buffers>{core_.get(), buffers}, token, core_->tcp);
}

template <class Token>
auto TlsStream::async_shutdown(Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code)>(
      tls_detail::ShutdownOp{core_.get()}, token, core_->tcp);
}

// Found by Beast's WebSocket for its closing handshake and its failures.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::beast::error_code)>(tls_detail::TeardownOp{stream}, handler,
                                                                      stream.next_layer());
}

void teardown(boost::beast::role_type, TlsStream& stream, boost::beast::error_code& ec);

}  // namespace vumo::relay::server
