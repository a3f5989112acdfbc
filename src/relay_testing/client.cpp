/*
 * Runs a relay binary as a child process and talks to it over plain or TLS HTTP and WebSocket
 * connections, hiding asynchronous operations behind blocking calls. RelayProcess::Start has to
 * succeed before its port is worth passing to Http or WsClient::Dial. Both of those connect first
 * and then, for TLS, go through ClientContext and Handshake. A WsClient owns the io_context its
 * socket runs on, and its sends, reads and closing handshake are driven by Impl::Run, which
 * applies the time limit, while Impl::With picks the plain or the TLS stream.
 */
#include "relay_testing/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "crypto/encoding.hpp"
#include "protocol/card.hpp"
#include "protocol/test_identity.hpp"

namespace vumo::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- process

RelayProcess::RelayProcess(std::string binary, std::vector<std::string> args)
    : binary_(std::move(binary)), args_(std::move(args)) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vumo-relay-test-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  dir_ = d ? d : "/tmp";
}

RelayProcess::~RelayProcess() {
  // The child has to be gone before its folder is removed, or it could still be writing its
  // database and log there.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The log is opened for appending, so after a restart this returns the output of the earlier runs
// too. A log that cannot be opened gives an empty string.
std::string RelayProcess::log() const {
  std::ifstream in(dir_ + "/relay.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Does nothing while a child is recorded in pid_. Otherwise it forks, then polls for the port
// file, which is the sign that the relay is ready.
Status RelayProcess::Start() {
  if (pid_ > 0) return Ok();
  std::string port_file = dir_ + "/port";
  // A port file left by the previous run would make the loop below report success before the new
  // process listens.
  std::filesystem::remove(port_file);
  std::vector<std::string> argv = {binary_, "--db", dir_ + "/relay.db", "--port-file", port_file};
  // Restarts keep the first port so that clients find the relay where it was.
  argv.push_back("--listen");
  argv.push_back("127.0.0.1:" + std::to_string(port_));
  argv.insert(argv.end(), args_.begin(), args_.end());
  // These pointers refer to the strings in argv, so argv must not change from here on. execv needs
  // the closing null pointer to find the end.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Built before the fork: in a process with several threads, the child may not allocate safely
  // between fork and execv.
  std::string log_path = dir_ + "/relay.log";
  pid_t pid = ::fork();
  if (pid < 0) return Error("spawn_failed");
  if (pid == 0) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  pid_ = pid;
  // 400 polls 50 ms apart wait about 20 seconds for the port.
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(port_file);
    int p = 0;
    // A missing or still empty file fails the extraction, and the loop polls again.
    if (in >> p && p > 0) {
      port_ = p;
      return Ok();
    }
    int status = 0;
    // Notices a child that ended early, including one whose execv failed and which left with 127.
    // This call also reaps it, so pid_ is reset; a later Stop would otherwise signal a number the
    // system may have given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("relay_exited", log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return Error("relay_not_listening", log());
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives: an exit code of 3
// comes back as 768, a death by SIGTERM as 15. With no child recorded the result is 0, the same as
// for an exit code of 0.
int RelayProcess::Stop() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 200 polls 50 ms apart give the relay about 10 seconds to shut down. After that comes SIGKILL,
  // which a process cannot catch, so the wait that follows needs no limit.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

// ---- device

TestDevice::TestDevice(protocol::Identity identity, std::string name)
    : identity_(std::move(identity)), id_(identity_.ID()), name_(std::move(name)) {}

TestDevice TestDevice::New(std::string name) {
  return TestDevice(protocol::testing::MustNewIdentity(), std::move(name));
}

protocol::Card TestDevice::card() const { return identity_.Card(name_); }

std::string TestDevice::Auth(std::string_view method, std::string_view path) const {
  return identity_.AuthHeader(method, path, std::chrono::system_clock::now());
}

// t counts whole seconds, as UnixNow returns them; UnixNow() - 3600 makes a header dated one hour
// ago.
std::string TestDevice::AuthAt(std::string_view method, std::string_view path, std::int64_t t) const {
  return identity_.AuthHeader(method, path,
                              std::chrono::system_clock::from_time_t(static_cast<std::time_t>(t)));
}

// ---- HTTP

std::string HttpReply::Code() const {
  // A body that is not a JSON object, or whose error member is missing or not a string, gives "".
  // So {"error":"busy"} yields busy, while {"error":404} yields "".
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  auto it = v->find("error");
  if (it == v->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

json::Value HttpReply::Json() const {
  auto v = json::Parse(body);
  return v ? *v : json::Value();
}

namespace {

std::string HostHeader(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A client context that trusts only the given certificate.
Result<std::unique_ptr<ssl::context>> ClientContext(const TlsClient& tls) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->add_certificate_authority(asio::buffer(tls.ca_pem), ec);
  if (ec) return Error("tls_invalid", ec.message());
  // Without this a client context accepts whatever certificate the server presents, and the
  // authority added above would have no effect.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The client's side of the TLS handshake on a connected stream: the name
// is sent and checked against the certificate.
beast::error_code Handshake(asio::io_context& ioc, TlsStream& stream, const TlsClient& tls,
                            std::chrono::seconds timeout) {
  // The name travels in the first handshake message, so it must be set before the handshake
  // starts.
  SSL_set_tlsext_host_name(stream.native_handle(), tls.host_name.c_str());
  stream.set_verify_callback(ssl::host_name_verification(tls.host_name));
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(timeout);
  stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
  // The run that made the connection left the io_context stopped. Without a restart, run would
  // return at once and ec would still read as success.
  ioc.restart();
  ioc.run();
  return ec;
}

// Works on any connected stream, plain or TLS. The read is started from the write's completion
// handler, so a single run of the io_context covers the whole exchange.
template <class Stream>
HttpReply Exchange(asio::io_context& ioc, Stream& stream, const std::string& host, int port,
                   std::string_view method, std::string_view target, std::string_view body,
                   std::string_view auth) {
  HttpReply reply;
  http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
  req.set(http::field::host, HostHeader(host, port));
  if (!auth.empty()) req.set(http::field::authorization, auth);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  req.keep_alive(false);
  http::response_parser<http::string_body> parser;
  // 256u << 20 is 268,435,456 bytes, well above the parser's default limit for a response.
  parser.body_limit(256u << 20);
  beast::flat_buffer buf;
  beast::error_code ec;
  ioc.restart();
  // One 30-second limit spans the write and the read together.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
    ec = e;
    if (e) return;
    http::async_read(stream, buf, parser, [&](beast::error_code e2, std::size_t) { ec = e2; });
  });
  ioc.run();
  // On failure status stays 0, even if part of an answer had arrived.
  if (ec) {
    reply.error = ec.message();
    return reply;
  }
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  reply.body = res.body();
  reply.content_type = std::string(res[http::field::content_type]);
  return reply;
}

}  // namespace

// Connecting, the TLS handshake and the exchange get 30 seconds apiece, so a TLS call can block
// for about 90 seconds in all.
HttpReply Http(const std::string& host, int port, std::string_view method, std::string_view target,
               std::string_view body, std::string_view auth, const TlsClient* tls) {
  HttpReply reply;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(30));
  // make_address takes numeric addresses and throws on a name such as localhost.
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  stream.async_connect(ep, [&](beast::error_code e) { ec = e; });
  ioc.run();
  if (ec) {
    reply.error = "connect: " + ec.message();
    return reply;
  }
  if (!tls) return Exchange(ioc, stream, host, port, method, target, body, auth);
  auto ctx = ClientContext(*tls);
  if (!ctx) {
    reply.error = ctx.error().text();
    return reply;
  }
  TlsStream secure(std::move(stream), **ctx);
  ec = Handshake(ioc, secure, *tls, std::chrono::seconds(30));
  if (ec) {
    reply.error = "tls: " + ec.message();
    return reply;
  }
  return Exchange(ioc, secure, host, port, method, target, body, auth);
}

// ---- WebSocket

struct WsClient::Impl {
  // Declared first so that it is destroyed last, after the streams that run on it.
  asio::io_context ioc;
  // Also declared ahead of the streams, so it outlives the TLS stream built from it.
  std::unique_ptr<ssl::context> tls_ctx;
  // One of the two.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
  std::unique_ptr<websocket::stream<TlsStream>> tls;
  beast::flat_buffer buf;

  // Calls f with the WebSocket, whichever it is.
  template <class F>
  decltype(auto) With(F&& f) {
    // Needs one stream to be set, which Dial does before its first call. f must return the same
    // type for both kinds of stream.
    return plain ? f(*plain) : f(*tls);
  }

  // Runs the started operation to its end or the time-out.
  template <class Start>
  beast::error_code Run(Start start, std::chrono::milliseconds timeout, bool* timed_out = nullptr) {
    // Tells an operation that finished, with or without an error, from a run that merely ran out
    // of time.
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
      if (timed_out) *timed_out = true;
      // The pending handler refers to locals of this call and to the caller's buffers. Cancelling
      // and running on for up to 5 seconds lets it finish while those still exist.
      With([](auto& ws) { beast::get_lowest_layer(ws).socket().cancel(); });
      ioc.restart();
      ioc.run_for(std::chrono::seconds(5));
      return asio::error::timed_out;
    }
    return result;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Drops the connection without waiting for the peer; a caller that wants a closing handshake calls
// Close first.
WsClient::~WsClient() {
  if (impl_) Abort();
}

Result<std::unique_ptr<WsClient>> WsClient::Dial(const std::string& host, int port, std::string_view target,
                                                 std::string_view auth, HttpReply* refusal,
                                                 const TlsClient* tls) {
  auto impl = std::make_unique<Impl>();
  beast::tcp_stream stream(impl->ioc);
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(20));
  stream.async_connect(ep, [&](beast::error_code e) { ec = e; });
  impl->ioc.run();
  if (ec) return Error("connect_failed", ec.message());
  // Switches off the connect deadline, which would otherwise stay armed and break the WebSocket
  // later. Time limits come from Run from here on.
  stream.expires_never();
  if (tls) {
    auto ctx = ClientContext(*tls);
    if (!ctx) return ctx.error();
    impl->tls_ctx = std::move(*ctx);
    TlsStream secure(std::move(stream), *impl->tls_ctx);
    ec = Handshake(impl->ioc, secure, *tls, std::chrono::seconds(20));
    if (ec) return Error("connect_failed", "tls: " + ec.message());
    // Handshake armed the deadline again, so it is cleared a second time.
    beast::get_lowest_layer(secure).expires_never();
    impl->tls = std::make_unique<websocket::stream<TlsStream>>(std::move(secure));
  } else {
    impl->plain = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
  }
  std::string auth_value(auth);
  impl->With([&](auto& ws) {
    // A message goes out as one frame, whatever its size.
    ws.auto_fragment(false);
    ws.read_message_max(64u << 20);
    // As devices do: a whole pipe message is masked and written at once.
    ws.write_buffer_bytes(256 * 1024 + 4096);
    ws.set_option(websocket::stream_base::decorator([auth_value](websocket::request_type& req) {
      if (!auth_value.empty()) req.set(http::field::authorization, auth_value);
    }));
  });
  websocket::response_type res;
  std::string tgt(target);
  std::string hh = HostHeader(host, port);
  ec = impl->Run([&](auto done) { impl->With([&](auto& ws) { ws.async_handshake(res, hh, tgt, done); }); },
                 std::chrono::seconds(20));
  // An answer other than 101 Switching Protocols also ends the handshake with an error, and res
  // then holds that answer.
  if (ec) {
    if (refusal) {
      refusal->status = static_cast<int>(res.result_int());
      refusal->body = res.body();
    }
    return Error("refused", ec.message());
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// The data is not copied before the write starts; the view stays valid because the call blocks
// until Run returns.
Status WsClient::Send(bool binary, std::string_view data, std::chrono::milliseconds timeout) {
  auto ec = impl_->Run(
      [&](auto done) {
        impl_->With([&](auto& ws) {
          // The setting sticks to the stream, so it is set anew for this message.
          ws.binary(binary);
          ws.async_write(asio::buffer(data.data(), data.size()),
                         [done](beast::error_code e, std::size_t) mutable { done(e); });
        });
      },
      timeout);
  if (ec) return Error("send_failed", ec.message());
  return Ok();
}

WsMessage WsClient::Read(std::chrono::milliseconds timeout) {
  WsMessage m;
  // async_read appends to the buffer, so an earlier message left in it would become part of this
  // one.
  impl_->buf.clear();
  bool timed_out = false;
  auto ec = impl_->Run(
      [&](auto done) {
        impl_->With([&](auto& ws) {
          ws.async_read(impl_->buf, [done](beast::error_code e, std::size_t) mutable { done(e); });
        });
      },
      timeout, &timed_out);
  if (timed_out) {
    m.error = "timeout";
  } else if (ec == websocket::error::closed) {
    m.error = "closed";
    impl_->With([&](auto& ws) {
      m.close_code = static_cast<int>(ws.reason().code);
      m.close_reason = std::string(ws.reason().reason.c_str());
    });
  } else if (ec) {
    m.error = ec.message();
  } else {
    // got_binary describes the message just read, so it is asked after a successful read.
    m.binary = impl_->With([](auto& ws) { return ws.got_binary(); });
    m.data = beast::buffers_to_string(impl_->buf.cdata());
  }
  return m;
}

Result<std::size_t> WsClient::ReadSize(std::chrono::milliseconds timeout) {
  // Clearing keeps the allocated memory, so repeated reads can reuse it.
  impl_->buf.clear();
  bool timed_out = false;
  auto ec = impl_->Run(
      [&](auto done) {
        impl_->With([&](auto& ws) {
          ws.async_read(impl_->buf, [done](beast::error_code e, std::size_t) mutable { done(e); });
        });
      },
      timeout, &timed_out);
  if (timed_out) return Error("timeout");
  if (ec == websocket::error::closed) return Error("closed");
  if (ec) return Error(ec.message());
  return impl_->buf.size();
}

// Sends a close frame and waits up to 20 seconds for the peer's. The reason may hold at most 123
// bytes: a control frame carries 125, and the code takes two.
Status WsClient::Close(int code, std::string_view reason) {
  websocket::close_reason cr(static_cast<websocket::close_code>(code), std::string(reason));
  auto ec = impl_->Run([&](auto done) { impl_->With([&](auto& ws) { ws.async_close(cr, done); }); },
                       std::chrono::seconds(20));
  if (ec) return Error("close_failed", ec.message());
  return Ok();
}

// Closes the socket beneath the WebSocket and TLS layers. The error is dropped, so calling it
// again, as the destructor does, is harmless.
void WsClient::Abort() {
  beast::error_code ec;
  impl_->With([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
}

void WsClient::SetReadLimit(std::size_t bytes) {
  impl_->With([&](auto& ws) { ws.read_message_max(bytes); });
}

// ---- envelopes

std::string EnvelopeText(std::string_view type, std::string_view to, const json::Value& body,
                         std::string_view from) {
  // Empty to and from and a null body are left out, but an empty object as body is still written.
  json::Value e = json::Value::object();
  e["type"] = std::string(type);
  if (!to.empty()) e["to"] = std::string(to);
  if (!from.empty()) e["from"] = std::string(from);
  if (!body.is_null()) e["body"] = body;
  return json::Dump(e);
}

Result<json::Value> ReadEnvelope(WsClient& ws, std::string_view type, std::chrono::milliseconds timeout) {
  // Fixed once, so skipped envelopes do not extend the wait: with 10 seconds allowed, an unrelated
  // envelope after 4 leaves 6 for the next read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("timeout");
    auto m = ws.Read(left);
    if (!m.error.empty()) return Error(m.error, m.close_reason);
    auto v = json::Parse(m.data);
    // Envelopes of other types are skipped, but a message that is not a JSON object ends the wait
    // with an error.
    if (!v || !v->is_object()) return Error("not_json", m.data);
    if ((*v)["type"] == std::string(type)) return *v;
  }
}

std::int64_t ResidentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives this figure in kB: "VmRSS: 5120 kB" yields 5120 * 1024 = 5,242,880. A
    // process that is gone has no such file, and the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream ss(line.substr(6));
      std::int64_t kb = 0;
      ss >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

}  // namespace vumo::relay::testing
