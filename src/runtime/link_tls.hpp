#pragma once
// TLS for long-lived bulk links (the direct links between devices), client
// or server. The same TLS on the wire as Asio's ssl::stream, with fewer
// copies, system calls and hand-offs per byte:
// - OpenSSL runs over a BIO of our own: what the socket gives is handed to
//   it from one 256 KiB block, and what it writes is gathered and sent in
//   one piece;
// - a read takes every record the block already holds, as far as the
//   caller's buffer reaches, not one record per read;
// - a write seals up to 256 KiB (sixteen records) and sends them with one
//   system call.
// Asio's ssl::stream moves each 16 KiB record through its own buffers with
// a system call and a hand-off for each.
//
// One read, one write and one handshake or shutdown may be in flight at
// once, all on the stream's strand, as for any Asio stream. What OpenSSL
// has to send while reading (a key update) goes out with the next write; a
// peer that keeps making it answer while nothing is written fails its read
// once 16 KiB wait.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>

struct ssl_st;
struct ssl_ctx_st;

namespace vumo::runtime {

class LinkTlsStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;

  // Plain bytes taken from the socket, and sealed by one write, at most.
  static constexpr std::size_t kBlock = 256 * 1024;

  // `ctx` (with its certificate, for a server) must outlive the stream.
  LinkTlsStream(boost::beast::tcp_stream&& tcp, ssl_ctx_st* ctx);
  LinkTlsStream(LinkTlsStream&&) noexcept;
  LinkTlsStream& operator=(LinkTlsStream&&) noexcept;
  ~LinkTlsStream();

  executor_type get_executor() noexcept;
  next_layer_type& next_layer() noexcept;
  const next_layer_type& next_layer() const noexcept;
  // OpenSSL's connection, for what the handshake settled (the exporter).
  ssl_st* native_handle() noexcept;

  // Completes with void(error_code).
  template <class Token>
  auto async_handshake(handshake_type type, Token&& token);
  // Completes with void(error_code, std::size_t).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token);
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token);
  // Sends close_notify, without waiting for the peer's. void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token);

  class Core;

 private:
  std::unique_ptr<Core> core_;
};

// The state behind a LinkTlsStream; its address stays put while the stream
// moves, since OpenSSL's BIO and the operations in flight point at it.
class LinkTlsStream::Core {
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
  Step Handshake(handshake_type type);
  Step Read(boost::asio::mutable_buffer into);
  // Seals the bytes of `from` (up to kBlock of them) into the output.
  Step Write(const boost::asio::const_buffer* from, std::size_t count);
  void Shutdown();

  // Where the next bytes from the socket go, and how many came.
  boost::asio::mutable_buffer InputSpace();
  void Received(std::size_t n);

  // What OpenSSL wrote: taken to be sent (one batch at a time).
  bool HasOutput() const { return out_.size > 0; }
  boost::asio::const_buffer TakeOutput();
  void Flushed();

  ssl_st* ssl() const { return ssl_; }

  // For the BIO.
  int BioRead(char* data, int len);
  int BioWrite(const char* data, int len);

  boost::beast::tcp_stream tcp;

 private:
  boost::beast::error_code Failure(int ret);

  ssl_st* ssl_ = nullptr;
  bool started_ = false;
  bool handshake_done_ = false;
  // A failure that came after bytes a read still delivered: the next read's.
  boost::beast::error_code held_failure_;
  std::unique_ptr<unsigned char[]> in_buf_;
  std::size_t in_len_ = 0, in_pos_ = 0;
  // Sealed bytes, appended without first clearing the room they take.
  struct Output {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0, capacity = 0;
    void Reserve(std::size_t n);
  };
  Output out_, flushing_;
};

namespace link_tls_detail {

using boost::beast::error_code;
using Step = LinkTlsStream::Core::Step;

template <class Buffers>
boost::asio::mutable_buffer FirstMutable(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
       ++it) {
    boost::asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

// The first buffers of a sequence (a WebSocket frame's header and its
// payload come as several), as many as are sealed at once.
struct ConstParts {
  static constexpr std::size_t kMax = 16;
  boost::asio::const_buffer parts[kMax];
  std::size_t count = 0;

  template <class Buffers>
  explicit ConstParts(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMax; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) parts[count++] = b;
    }
  }
};

// Where an operation is: the states every one below goes through.
enum class At { kStart, kReading, kFlushing, kDelivering };

struct HandshakeOp {
  LinkTlsStream::Core* core;
  LinkTlsStream::handshake_type type;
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
    last = core->Handshake(type);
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
  LinkTlsStream::Core* core;
  Buffers buffers;
  At at = At::kStart;
  Step last{};

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (at == At::kDelivering) return self.complete(last.ec, last.bytes);
    if (at == At::kReading) {
      // The socket ended without close_notify: what came may be cut short,
      // which must not read as the stream's end.
      if (ec == boost::asio::error::eof) ec = boost::asio::ssl::error::stream_truncated;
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
  LinkTlsStream::Core* core;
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
        return self.complete(last.ec, last.bytes);
      case At::kStart: {
        const ConstParts parts(buffers);
        last = core->Write(parts.parts, parts.count);
        break;
      }
      case At::kReading:
        break;
    }
    // What a read left to send goes too, in the order OpenSSL wrote it.
    if (!last.ec && core->HasOutput()) {
      at = At::kFlushing;
      return boost::asio::async_write(core->tcp, core->TakeOutput(), std::move(self));
    }
    at = At::kDelivering;
    boost::asio::post(std::move(self));
  }
};

struct ShutdownOp {
  LinkTlsStream::Core* core;
  At at = At::kStart;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    if (at == At::kDelivering) return self.complete(error_code{});
    if (at == At::kFlushing) {
      core->Flushed();
      return self.complete(ec);
    }
    core->Shutdown();
    if (core->HasOutput()) {
      at = At::kFlushing;
      return boost::asio::async_write(core->tcp, core->TakeOutput(), std::move(self));
    }
    at = At::kDelivering;
    boost::asio::post(std::move(self));
  }
};

// The WebSocket's end over TLS, as Beast ends one over Asio's ssl::stream:
// close_notify, then the TCP stream's own teardown.
struct TeardownOp {
  LinkTlsStream& stream;
  boost::beast::role_type role;
  int step = 0;
  error_code first;

  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    switch (step++) {
      case 0:
        return stream.async_shutdown(std::move(self));
      case 1:
        first = ec;
        // Beast's own, found beside its TCP stream.
        using boost::beast::websocket::async_teardown;
        return async_teardown(role, stream.next_layer(), std::move(self));
      default:
        return self.complete(first ? first : ec);
    }
  }
};

}  // namespace link_tls_detail

template <class Token>
auto LinkTlsStream::async_handshake(handshake_type type, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code)>(
      link_tls_detail::HandshakeOp{core_.get(), type}, token, core_->tcp);
}

template <class Buffers, class Token>
auto LinkTlsStream::async_read_some(const Buffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
      link_tls_detail::ReadOp<Buffers>{core_.get(), buffers}, token, core_->tcp);
}

template <class Buffers, class Token>
auto LinkTlsStream::async_write_some(const Buffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
      link_tls_detail::WriteOp<Buffers>{core_.get(), buffers}, token, core_->tcp);
}

template <class Token>
auto LinkTlsStream::async_shutdown(Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code)>(
      link_tls_detail::ShutdownOp{core_.get()}, token, core_->tcp);
}

// Found by Beast's WebSocket for its closing handshake and its failures.
template <class Handler>
void async_teardown(boost::beast::role_type role, LinkTlsStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::beast::error_code)>(
      link_tls_detail::TeardownOp{stream, role}, handler, stream.next_layer());
}

void teardown(boost::beast::role_type role, LinkTlsStream& stream, boost::beast::error_code& ec);

}  // namespace vumo::runtime
