#pragma once
// The watch on this device's own network addresses. A poll every 5 s
// compares the address list with the last one handled; a difference leads,
// 500 ms after the last one seen, to one reaction that puts the connection
// state back into a sane position: direct failures and readiness forgotten,
// multiplexed links that can no longer be the best path ended, the relay
// connection probed (and rebuilt when it died silently, cutting every
// running transfer), retrying jobs made due.
//
// Locks: the watch's own mutex guards the last list, the debounce timer and
// the forced flag; it is never held while listing addresses or reacting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applog/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::netwatch {

inline constexpr runtime::Duration kPollEvery = std::chrono::seconds(5);
inline constexpr runtime::Duration kDebounce = std::chrono::milliseconds(500);
// How long the relay connection has to answer a ping after a change.
inline constexpr runtime::Duration kAliveWait = std::chrono::seconds(4);
// Retrying jobs are made due again this long after a dead relay session
// was replaced.
inline constexpr runtime::Duration kRetryAfterReconnect = std::chrono::seconds(2);

// The address list: the texts sorted, each once.
std::vector<std::string> networkAddrs(std::vector<std::string> addrs);
// Some entry of the old list is missing from the new one.
bool addressLost(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list);
// The new list has a local-network address (private, not loopback, not
// link-local) that the old one lacks.
bool lanAdded(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list);
// Whether a multiplexed link on the path must end: every link when an
// address was lost, else those not on "lan" when a local-network address
// was added, else none.
bool linkMustGo(bool lost, bool lan_added, std::string_view path);

// What the reaction works on.
class NetHost {
 public:
  virtual ~NetHost() = default;
  // The device's local-network and global IPv6 addresses now (any order;
  // empty when the interfaces cannot be listed).
  virtual std::vector<std::string> addresses() = 0;
  virtual void forgetFailures() = 0;
  // This device's public addresses are not known any more (until the next
  // refreshPublic).
  virtual void forgetPublic() = 0;
  virtual std::vector<std::string> readyIds() = 0;
  virtual void readyReset(const std::string& id) = 0;
  // With `reset` the links are given up for dead (an address they ran over
  // is gone) and reset rather than closed in order.
  virtual void killLinksWhere(const std::function<bool(std::string_view path)>& which, bool reset) = 0;
  // Never blocks.
  virtual void wakeReady() = 0;
  virtual void retryNow() = 0;
  virtual boost::asio::awaitable<bool> alive(runtime::Duration timeout) = 0;
  // Whether the public addresses changed (the online devices were then
  // sent hellos).
  virtual boost::asio::awaitable<bool> refreshPublic() = 0;
  virtual void helloAllOnline() = 0;
  virtual void reconnect() = 0;
  virtual void cutRuns() = 0;
};

class NetWatch : public std::enable_shared_from_this<NetWatch> {
 public:
  NetWatch(std::shared_ptr<NetHost> host, runtime::Clock& clock, std::shared_ptr<applog::Logger> log);

  // The poll loop until ctx ends. The addresses present at its start are
  // the first handled state; the tasks it starts run on its executor and
  // end with ctx.
  boost::asio::awaitable<void> watchNetwork(runtime::Context ctx);

  // Folds a change into the pending reaction, or arms one 500 ms from now;
  // the flag is carried into it. Nothing before the loop has started.
  void scheduleNetworkChange(bool forced);
  // Reads the addresses afresh, takes the last handled list as the old one
  // and reacts.
  boost::asio::awaitable<void> runNetworkChange();
  void handleNetworkChange(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list,
                           bool forced);

  // The last handled address list.
  std::vector<std::string> last() const;

 private:
  void start(std::string name, boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> relayCheck();
  boost::asio::awaitable<void> retryLater();

  const std::shared_ptr<NetHost> host_;
  runtime::Clock& clock_;
  const std::shared_ptr<applog::Logger> log_;

  mutable std::mutex mu_;
  std::vector<std::string> last_;
  std::unique_ptr<runtime::Timer> timer_;
  bool forced_ = false;
  boost::asio::any_io_executor ex_;
  std::optional<runtime::Context> ctx_;
};

// The application's network watch: the machine's interface addresses (or
// `addresses` when given), its direct-link state, relay client, run
// registry and job store. The loop of the wiring.
boost::asio::awaitable<void> watchApp(App& app, runtime::Context ctx,
                                      std::function<std::vector<std::string>()> addresses = nullptr);
// The host watchApp builds, for tests of the wiring.
std::shared_ptr<NetHost> NewAppNetHost(App& app,
                                       std::function<std::vector<std::string>()> addresses = nullptr);

}  // namespace vumo::app::netwatch
