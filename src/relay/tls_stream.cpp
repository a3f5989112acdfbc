#include "relay/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace vumo::relay::server {
namespace {

// Bytes taken from the socket at once while data is coming.
constexpr std::size_t kMaxInput = 64 * 1024;
// Plain bytes sealed at once by one write: four full records.
constexpr std::size_t kMaxWrite = 64 * 1024;
// What TLS adds to a full record at most (header, tag, padding).
constexpr std::size_t kRecordOverhead = 256;
// What reading may leave for the next write to send (an alert, a key
// update): a peer that makes OpenSSL answer again and again while the relay
// only reads is cut off before that grows.
constexpr std::size_t kMaxOutputWhileReading = 16 * 1024;

TlsStream::Core* CoreOf(BIO* bio) { return static_cast<TlsStream::Core*>(BIO_get_data(bio)); }

// A BIO that hands OpenSSL what the stream read and takes what OpenSSL
// writes, holding nothing of its own.
BIO_METHOD* StreamBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vumo relay stream");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int len) {
      BIO_clear_retry_flags(bio);
      return CoreOf(bio)->BioWrite(data, len);
    });
    BIO_meth_set_read(m, [](BIO* bio, char* data, int len) {
      BIO_clear_retry_flags(bio);
      int n = CoreOf(bio)->BioRead(data, len);
      if (n < 0) BIO_set_retry_read(bio);
      return n;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(boost::beast::tcp_stream&& tcp, ssl_ctx_st* ctx)
    : core_(std::make_unique<Core>(std::move(tcp), ctx)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

TlsStream::executor_type TlsStream::get_executor() noexcept { return core_->tcp.get_executor(); }
TlsStream::next_layer_type& TlsStream::next_layer() noexcept { return core_->tcp; }
const TlsStream::next_layer_type& TlsStream::next_layer() const noexcept { return core_->tcp; }
bool TlsStream::HasTlsState() const { return core_->HasTlsState(); }
std::size_t TlsStream::HeldBytes() const { return core_->HeldBytes(); }

TlsStream::Core::Core(boost::beast::tcp_stream&& t, ssl_ctx_st* ctx) : tcp(std::move(t)), ctx_(ctx) {}

TlsStream::Core::~Core() {
  if (ssl_) SSL_free(ssl_);
}

boost::beast::error_code TlsStream::Core::Failure(int ret) {
  int kind = SSL_get_error(ssl_, ret);
  if (kind == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return boost::asio::ssl::error::stream_truncated;
  return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
}

TlsStream::Core::Step TlsStream::Core::Handshake() {
  if (!ssl_) {
    // Nothing is made for a connection that has sent nothing yet.
    if (in_pos_ >= in_len_) return {Step::kNeedInput};
    ssl_ = SSL_new(ctx_);
    BIO* bio = ssl_ ? BIO_new(StreamBioMethod()) : nullptr;
    if (!bio) {
      ERR_clear_error();
      return {Step::kFailed, 0, boost::asio::error::no_memory};
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_accept_state(ssl_);
  }
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    handshake_done_ = true;
    return {Step::kDone};
  }
  if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return {Step::kNeedInput};
  return {Step::kFailed, 0, Failure(r)};
}

TlsStream::Core::Step TlsStream::Core::Read(boost::asio::mutable_buffer into) {
  if (!handshake_done_) return {Step::kFailed, 0, boost::asio::error::not_connected};
  if (into.size() == 0) return {Step::kDone};
  ERR_clear_error();
  std::size_t n = 0;
  int r = SSL_read_ex(ssl_, into.data(), into.size(), &n);
  if (out_.size() > kMaxOutputWhileReading) return {Step::kFailed, 0, boost::asio::error::no_buffer_space};
  if (r == 1) return {Step::kDone, n};
  if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return {Step::kNeedInput};
  return {Step::kFailed, 0, Failure(r)};
}

TlsStream::Core::Step TlsStream::Core::Write(boost::asio::const_buffer from) {
  if (!handshake_done_) return {Step::kFailed, 0, boost::asio::error::not_connected};
  if (from.size() == 0) return {Step::kDone};
  std::size_t want = std::min(from.size(), kMaxWrite);
  out_.reserve(out_.size() + want + (want / (16 * 1024) + 1) * kRecordOverhead);
  ERR_clear_error();
  std::size_t n = 0;
  int r = SSL_write_ex(ssl_, from.data(), want, &n);
  if (r == 1) return {Step::kDone, n};
  return {Step::kFailed, 0, Failure(r)};
}

void TlsStream::Core::Shutdown() {
  if (!handshake_done_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

boost::asio::mutable_buffer TlsStream::Core::InputSpace() {
  boost::beast::error_code ec;
  std::size_t ready = tcp.socket().available(ec);
  if (ec || ready == 0) {
    // A quiet connection waits with a few bytes of room and nothing else.
    in_buf_.reset();
    in_cap_ = 0;
    in_data_ = small_.data();
    return boost::asio::buffer(small_);
  }
  std::size_t want = std::min(ready, kMaxInput);
  if (in_cap_ < want) {
    in_buf_.reset(new unsigned char[want]);  // no need to clear what the socket fills
    in_cap_ = want;
  }
  in_data_ = in_buf_.get();
  return boost::asio::buffer(in_buf_.get(), in_cap_);
}

void TlsStream::Core::Received(std::size_t n) {
  in_len_ = n;
  in_pos_ = 0;
}

int TlsStream::Core::BioRead(char* data, int len) {
  if (in_pos_ >= in_len_ || len <= 0) return -1;
  std::size_t n = std::min(in_len_ - in_pos_, static_cast<std::size_t>(len));
  std::memcpy(data, in_data_ + in_pos_, n);
  in_pos_ += n;
  return static_cast<int>(n);
}

int TlsStream::Core::BioWrite(const char* data, int len) {
  if (len <= 0) return 0;
  out_.insert(out_.end(), data, data + len);
  return len;
}

boost::asio::const_buffer TlsStream::Core::TakeOutput() {
  flushing_.swap(out_);
  return boost::asio::buffer(flushing_);
}

void TlsStream::Core::Flushed() { std::vector<unsigned char>().swap(flushing_); }

void teardown(boost::beast::role_type, TlsStream& stream, boost::beast::error_code& ec) {
  stream.next_layer().socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
  stream.next_layer().socket().close(ec);
}

}  // namespace vumo::relay::server
