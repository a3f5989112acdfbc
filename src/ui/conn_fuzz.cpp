// The local server's connections as any client may drive them: the input is
// sent as it is on a fresh loopback connection to a live server (request
// heads, Content-Length and chunked bodies with chunk extensions and
// trailers, "Expect: 100-continue", pipelined requests), and the client
// reads what comes back. The first byte's bit 0 picks the server: the
// desktop's (its routes are reached only without credentials, as any local
// process may) or a headless one with a share root, on which "@T" in the
// input stands for the UI token and "@S" for the session cookie's value, so
// that guarded routes read bodies too (every local path they take stays
// inside the share root). Its bit 1 says how the client ends: by shutting
// its sending side at once (the server then takes it for gone once a body
// is read), or by reading until the server has been silent for a moment.
//
// Whatever comes in, no exception may escape a handler or a task (both are
// logged, and the log is watched), an answer begins with an HTTP/1.1 status
// line, and the server still answers a ping on a new connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "applog/log.hpp"
#include "desktop/desktop.hpp"
#include "runtime/executor.hpp"
#include "ui/server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
// "correct horse", 1000 rounds.
const std::string kLine =
    "pbkdf2-sha256$1000$00112233445566778899aabbccddeeff$"
    "4c5805526868c915a4cba43d75ec6b0a07152bb7b9ca30501c96ea0f91886829";

// A log that ends the run at the first exception that escaped while a
// connection was served.
class WatchedSink final : public vumo::applog::Sink {
 public:
  void Write(std::string_view line) override {
    for (std::string_view bad :
         {"msg=\"handler failed\"", "msg=\"task failed\"", "msg=\"http request failed\""}) {
      if (line.find(bad) != std::string_view::npos) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::abort();
      }
    }
  }
};

struct Served {
  std::shared_ptr<vumo::ui::Server> server;
  unsigned short port = 0;
};

struct World {
  vumo::runtime::IoPool* io = new vumo::runtime::IoPool(2);
  vumo::runtime::WorkerPool* workers = new vumo::runtime::WorkerPool(2);
  Served desktop;
  Served headless;

  World() {
    char tmpl[] = "/tmp/vumo-conn-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const std::string dir = tmpl;
    // The desktop layer records what it is asked instead of running tools.
    ::setenv(vumo::desktop::kRecordEnv, (dir + "/desktop.log").c_str(), 1);
    auto log =
        std::make_shared<vumo::applog::Logger>(std::make_shared<WatchedSink>(), vumo::applog::Level::kInfo);
    vumo::applog::SetDefault(log);
    vumo::app::App::Options o;
    o.workers = workers;
    auto app = vumo::app::App::New(dir + "/root", log, std::move(o));
    if (!app.ok()) std::abort();
    const std::string share = dir + "/share";
    if (::mkdir(share.c_str(), 0700) != 0) std::abort();
    desktop = Serve(*app, log, std::nullopt);
    headless = Serve(*app, log, vumo::ui::Headless{kLine, share});
  }

  Served Serve(const std::shared_ptr<vumo::app::App>& app, const std::shared_ptr<vumo::applog::Logger>& log,
               std::optional<vumo::ui::Headless> mode) {
    tcp::acceptor acc(io->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Served s;
    s.port = acc.local_endpoint().port();
    vumo::ui::ServerConfig c;
    c.app = app;
    c.token = kToken;
    c.version = "0.0.0";
    c.log = log;
    c.quit = [] {};
    c.addr = "127.0.0.1:" + std::to_string(s.port);
    c.headless = std::move(mode);
    c.windows.open_url = [](const std::string&) -> vumo::Status { return vumo::Ok(); };
    c.windows.open_app_window = [](const std::string&, const std::string&) -> vumo::Status {
      return vumo::Ok();
    };
    c.windows.raise_app_window = [](const std::string&) { return false; };
    s.server = vumo::ui::Server::New(std::move(c));
    asio::co_spawn(
        asio::make_strand(io->executor()),
        [server = s.server, acc = std::move(acc)]() mutable -> asio::awaitable<void> {
          (void)co_await server->Serve(vumo::runtime::Context::Background(), std::move(acc));
        },
        asio::detached);
    return s;
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Sends the bytes, stops sending unless `keep_open`, and reads until the
// server closes or stays silent for `silence`; what it answered. (Plain
// sockets: their time limits hold for every call.)
std::string Exchange(unsigned short port, const std::string& bytes, bool keep_open = false,
                     suseconds_t silence = 300'000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::abort();
  }
  timeval tv{0, silence};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The server may close, or stop reading, before it has taken everything.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (!keep_open) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[16384];
  while (got.size() < (4u << 20)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

void CheckAnswer(const std::string& got) {
  if (got.empty()) return;
  const bool status_line = got.size() >= 12 && got.compare(0, 9, "HTTP/1.1 ") == 0 &&
                           std::isdigit(static_cast<unsigned char>(got[9])) &&
                           std::isdigit(static_cast<unsigned char>(got[10])) &&
                           std::isdigit(static_cast<unsigned char>(got[11]));
  if (!status_line) {
    std::fprintf(stderr, "an answer without a status line: %.80s\n", got.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  World& w = TheWorld();
  const bool headless = (data[0] & 1) != 0;
  const bool keep_open = (data[0] & 2) != 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Served& s = headless ? w.headless : w.desktop;
  if (headless) {
    ReplaceAll(bytes, "@T", kToken);
    ReplaceAll(bytes, "@S", s.server->sessionValue());
  }
  CheckAnswer(Exchange(s.port, bytes, keep_open, 50'000));
  // Still serving.
  const std::string ping =
      Exchange(s.port, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (ping.compare(0, 12, "HTTP/1.1 200") != 0) {
    std::fprintf(stderr, "ping after the input: %.80s\n", ping.c_str());
    std::abort();
  }
  return 0;
}
