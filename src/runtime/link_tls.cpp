#include "runtime/link_tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <climits>
#include <cstring>

namespace vumo::runtime {
namespace {

// What TLS adds to a full record at most (header, tag, padding).
constexpr std::size_t kRecordOverhead = 256;
constexpr std::size_t kRecordPlain = 16 * 1024;
// What reading may leave for the next write to send (see the header).
constexpr std::size_t kMaxOutputWhileReading = 16 * 1024;

LinkTlsStream::Core* CoreOf(BIO* bio) { return static_cast<LinkTlsStream::Core*>(BIO_get_data(bio)); }

// A BIO that hands OpenSSL what the stream read and takes what OpenSSL
// writes.
BIO_METHOD* LinkBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vumo link stream");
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

LinkTlsStream::LinkTlsStream(boost::beast::tcp_stream&& tcp, ssl_ctx_st* ctx)
    : core_(std::make_unique<Core>(std::move(tcp), ctx)) {}
LinkTlsStream::LinkTlsStream(LinkTlsStream&&) noexcept = default;
LinkTlsStream& LinkTlsStream::operator=(LinkTlsStream&&) noexcept = default;
LinkTlsStream::~LinkTlsStream() = default;

LinkTlsStream::executor_type LinkTlsStream::get_executor() noexcept { return core_->tcp.get_executor(); }
LinkTlsStream::next_layer_type& LinkTlsStream::next_layer() noexcept { return core_->tcp; }
const LinkTlsStream::next_layer_type& LinkTlsStream::next_layer() const noexcept { return core_->tcp; }
ssl_st* LinkTlsStream::native_handle() noexcept { return core_->ssl(); }

LinkTlsStream::Core::Core(boost::beast::tcp_stream&& t, ssl_ctx_st* ctx) : tcp(std::move(t)) {
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ ? BIO_new(LinkBioMethod()) : nullptr;
  if (!bio) {
    ERR_clear_error();
    return;  // the handshake fails with no_memory
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

LinkTlsStream::Core::~Core() {
  if (ssl_) SSL_free(ssl_);
}

boost::beast::error_code LinkTlsStream::Core::Failure(int ret) {
  int kind = SSL_get_error(ssl_, ret);
  if (kind == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return boost::asio::ssl::error::stream_truncated;
  return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
}

LinkTlsStream::Core::Step LinkTlsStream::Core::Handshake(handshake_type type) {
  if (!ssl_ || SSL_get_rbio(ssl_) == nullptr) return {Step::kFailed, 0, boost::asio::error::no_memory};
  if (!started_) {
    started_ = true;
    if (type == boost::asio::ssl::stream_base::client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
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

LinkTlsStream::Core::Step LinkTlsStream::Core::Read(boost::asio::mutable_buffer into) {
  if (!handshake_done_) return {Step::kFailed, 0, boost::asio::error::not_connected};
  if (held_failure_) return {Step::kFailed, 0, held_failure_};
  if (into.size() == 0) return {Step::kDone};
  auto* at = static_cast<unsigned char*>(into.data());
  std::size_t got = 0;
  // Every whole record the input holds, as far as the buffer reaches.
  while (got < into.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, at + got, into.size() - got, &n);
    if (out_.size > kMaxOutputWhileReading) return {Step::kFailed, 0, boost::asio::error::no_buffer_space};
    if (r == 1) {
      got += n;
      continue;
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) break;
    boost::beast::error_code ec = Failure(r);
    if (got == 0) return {Step::kFailed, 0, ec};
    held_failure_ = ec;
    break;
  }
  if (got > 0) return {Step::kDone, got};
  return {Step::kNeedInput};
}

LinkTlsStream::Core::Step LinkTlsStream::Core::Write(const boost::asio::const_buffer* from,
                                                     std::size_t count) {
  if (!handshake_done_) return {Step::kFailed, 0, boost::asio::error::not_connected};
  std::size_t want = 0;
  for (std::size_t i = 0; i < count; ++i) want += from[i].size();
  want = std::min(want, kBlock);
  if (want == 0) return {Step::kDone};
  out_.Reserve(out_.size + want + (want / kRecordPlain + count + 1) * kRecordOverhead);
  std::size_t sealed = 0;
  for (std::size_t i = 0; i < count && sealed < want; ++i) {
    const std::size_t len = std::min(from[i].size(), want - sealed);
    ERR_clear_error();
    std::size_t n = 0;
    // The BIO takes everything, so a write seals all it is given.
    const int r = SSL_write_ex(ssl_, from[i].data(), len, &n);
    if (r != 1) {
      boost::beast::error_code ec = Failure(r);
      // Sealed bytes are in the output and go out; the next write fails
      // again.
      if (sealed > 0) return {Step::kDone, sealed};
      return {Step::kFailed, 0, ec};
    }
    sealed += n;
  }
  return {Step::kDone, sealed};
}

void LinkTlsStream::Core::Shutdown() {
  if (!handshake_done_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

boost::asio::mutable_buffer LinkTlsStream::Core::InputSpace() {
  // Only asked for once OpenSSL has taken every byte of the last block.
  if (!in_buf_) in_buf_.reset(new unsigned char[kBlock]);  // no need to clear what the socket fills
  return boost::asio::buffer(in_buf_.get(), kBlock);
}

void LinkTlsStream::Core::Received(std::size_t n) {
  in_len_ = n;
  in_pos_ = 0;
}

int LinkTlsStream::Core::BioRead(char* data, int len) {
  if (in_pos_ >= in_len_ || len <= 0) return -1;
  std::size_t n = std::min(in_len_ - in_pos_, static_cast<std::size_t>(len));
  std::memcpy(data, in_buf_.get() + in_pos_, n);
  in_pos_ += n;
  return static_cast<int>(n);
}

int LinkTlsStream::Core::BioWrite(const char* data, int len) {
  if (len <= 0) return 0;
  const auto n = static_cast<std::size_t>(len);
  out_.Reserve(out_.size + n);
  std::memcpy(out_.data.get() + out_.size, data, n);
  out_.size += n;
  return len;
}

void LinkTlsStream::Core::Output::Reserve(std::size_t n) {
  if (n <= capacity) return;
  const std::size_t cap = std::max(n, capacity * 2);
  std::unique_ptr<unsigned char[]> grown(new unsigned char[cap]);  // no need to clear what is copied in
  if (size > 0) std::memcpy(grown.get(), data.get(), size);
  data = std::move(grown);
  capacity = cap;
}

boost::asio::const_buffer LinkTlsStream::Core::TakeOutput() {
  std::swap(flushing_, out_);
  return boost::asio::buffer(flushing_.data.get(), flushing_.size);
}

// The storage stays for the next batch: a link writes all its life.
void LinkTlsStream::Core::Flushed() { flushing_.size = 0; }

void teardown(boost::beast::role_type role, LinkTlsStream& stream, boost::beast::error_code& ec) {
  // Close_notify cannot be sent without waiting; the TCP side ends as for
  // a plain stream.
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace vumo::runtime
