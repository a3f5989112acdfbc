#pragma once
// The life of the serving process: the one instance per data root that owns
// the stores, talks to the relay and serves the local interface.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/instance_lock.hpp"
#include "app/core/app.hpp"
#include "applog/log.hpp"
#include "args.hpp"
#include "base/error.hpp"

namespace vumo::cmd {

inline constexpr const char* kDefaultUIPort = "47321";

// Settings of headless server mode.
struct ServerMode {
  std::string listen_addr;    // host:port; an empty host means every interface
  std::string password_hash;  // the stored password line, trimmed
  std::string share_root;     // absolute folder every local path must lie in; empty for none
  app::DemoConfig demo;
};

// Opens a TCP listener on 127.0.0.1 at the port of VUMO_UI_PORT (47321 when
// unset or empty); when that fails for any reason (taken, malformed), on a
// port the system chooses.
Result<boost::asio::ip::tcp::acceptor> listen(boost::asio::io_context& io);
// A listener on the address when it is not empty ("host:port", ":port" for
// every interface), with no fallback; else listen().
Result<boost::asio::ip::tcp::acceptor> listenAt(boost::asio::io_context& io, const std::string& addr);

// The address a local launch reaches the listener on: "127.0.0.1:" and the
// port when it listens on every interface or on 127.0.0.1, else its own
// address.
std::string loopbackAddr(const boost::asio::ip::tcp::acceptor& listener);

// The addresses a page served by a listener at `ep` is reached at, as
// "http://host:port": the endpoint itself, or, for one on every interface,
// each address of `interfaces` it accepts (IPv4 ones on an IPv4 socket; both
// families on a dual-stack IPv6 socket; link-local IPv6 addresses, which
// need a zone to be reached, left out), loopback first.
std::vector<std::string> pageAddresses(const boost::asio::ip::tcp::endpoint& ep, bool dual_stack,
                                       const std::vector<boost::asio::ip::address>& interfaces);
// The addresses of this machine's interfaces that are up.
std::vector<boost::asio::ip::address> interfaceAddresses();

// Stages paths at the process's own listener: "stage=" + the stage id, or ""
// when the request fails or the answer has no id.
std::string stageLocally(const std::string& addr, const std::string& token,
                         const std::vector<std::string>& paths);

// Runs the serving instance until a signal, the quit route or a failing UI
// server ends it. `lock` proves that this process holds the data root; it is
// held until the function returns. `headless` is absent on the desktop.
Status serveWith(const std::string& root, const std::string& exe, const std::optional<ServerMode>& headless,
                 std::shared_ptr<applog::Logger> log, const LaunchOptions& opts, app::InstanceLock lock);

// How the later parts of the program attach to the application object.
app::Wiring ProgramWiring();

// Tasks that start-up runs beside the application with the program's
// context, started in this order before the application's Run; an empty one
// is not there yet.
struct StartupTasks {
  app::Wiring::Loop warm_thumbnails;    // headless mode only
  app::Wiring::Loop keep_search_index;  // shared folders' name index
};
StartupTasks ProgramStartupTasks();

}  // namespace vumo::cmd
