#pragma once
// The direct ports: which port to listen on, the socket options of every
// direct socket, and the listeners that admit at most 64 open connections
// each.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "app/direct/server.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "runtime/context.hpp"

namespace vumo::app::direct {

inline constexpr const char* kDirectPortEnv = "VUMO_DIRECT_PORT";
inline constexpr int kDirectOff = -1;
inline constexpr std::size_t kMaxDirectConns = 64;

// TCP keep-alive of every direct socket.
inline constexpr int kKeepAliveIdleSecs = 15;
inline constexpr int kKeepAliveIntervalSecs = 5;
inline constexpr int kKeepAliveProbes = 4;

// The port to listen on: the environment variable's text when it is set
// (not null), not empty and a decimal integer from -1 to 65535, else the
// setting. -1: direct links off; 0: a free port.
int directPortSetting(std::int64_t setting, const char* env);
// The second listener's port: the next one after a configured port from 1
// to 65534 unless the first listener itself ended up there; else 0.
int secondDirectPort(int configured, int first_actual);

// Keep-alive on, first probe after 15 s idle, then every 5 s, 4 probes.
Status setDirectKeepAlive(int fd);
// SO_REUSEADDR, then SO_REUSEPORT, before the socket binds: so that
// outgoing dials can bind the port the device listens on.
Status directPunchControl(int fd);

// Listens on every local address of both families at the port, with both
// option sets above (IPv4 alone where the machine has no IPv6).
Result<boost::asio::ip::tcp::acceptor> listenTcp(const boost::asio::any_io_executor& ex, int port);
// listenTcp, and once more at port 0 when a non-zero port fails.
Result<boost::asio::ip::tcp::acceptor> listenDirect(const boost::asio::any_io_executor& ex, int port,
                                                    applog::Logger& log);

// How many connections one listener has open.
class ConnLimit {
 public:
  explicit ConnLimit(std::size_t capacity) : capacity_(capacity) {}
  // A place, given back when the last copy is dropped; null when full.
  static std::shared_ptr<void> Take(const std::shared_ptr<ConnLimit>& limit);
  std::size_t open() const { return open_.load(); }
  // Places taken since the start.
  std::size_t admitted() const { return admitted_.load(); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> admitted_{0};
};

// A TCP listener that admits at most `capacity` connections open at once;
// further ones are closed at once, without a reply.
class LimitedListener {
 public:
  explicit LimitedListener(boost::asio::ip::tcp::acceptor acceptor, std::size_t capacity = kMaxDirectConns);

  // The next admitted connection; an error ends accepting for good.
  boost::asio::awaitable<Result<DirectConn>> Accept(const runtime::Context& ctx);
  void Close();
  int port() const { return port_; }
  const std::shared_ptr<ConnLimit>& limit() const { return limit_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ConnLimit> limit_;
  int port_ = 0;
};

}  // namespace vumo::app::direct
