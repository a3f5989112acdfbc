#pragma once
// Path readiness: links are made ahead of need to the devices used in the
// last ten minutes, in rounds every 5 s and at every wake-up. The lower id
// leads; the higher id waits a while for the lower one's request to join
// (when it announces "directsync") before it opens on its own. Failures back
// off exponentially. Also the watch of a transfer that runs through the
// relay, which moves it to the link once one comes up.
//
// All readiness state and switch times are kept under one mutex, never held
// while calling the links, the relay or any other service.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/direct/mux_link.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::direct {

inline constexpr runtime::Duration kReadyRound = std::chrono::seconds(5);
inline constexpr runtime::Duration kInUse = std::chrono::seconds(600);
inline constexpr runtime::Duration kTouchWake = std::chrono::seconds(60);
inline constexpr std::size_t kMaxBusy = 8;
inline constexpr runtime::Duration kLeadWait = std::chrono::seconds(15);
inline constexpr runtime::Duration kBackoffCap = std::chrono::seconds(120);
inline constexpr runtime::Duration kYieldExtra = std::chrono::seconds(15);
inline constexpr runtime::Duration kAfterClose = std::chrono::seconds(1);
inline constexpr runtime::Duration kJoinSpacing = std::chrono::seconds(3);
inline constexpr runtime::Duration kRelayWatchTick = std::chrono::seconds(20);
inline constexpr std::int64_t kSwitchLeast = 2097152;
inline constexpr runtime::Duration kSwitchSpacing = std::chrono::seconds(30);
// How long a round waits, from the device's first hello, for the two
// devices to know each other's public addresses before it tries without.
inline constexpr runtime::Duration kPublicWait = std::chrono::seconds(10);

// 1 s shifted left by min(fails, 12), at most 120 s.
runtime::Duration readyBackoff(int fails);

struct ReadyDeps {
  // Whether this device listens for direct links.
  std::function<bool()> listening;
  // The link may be used for pipes to the device.
  std::function<bool(const std::string& id)> usable;
  // usable, online at the relay, announces "directready", and a direct
  // path to it exists for the role "send".
  std::function<bool(const std::string& id)> capable;
  // Whether an attempt now would punch on both devices or on neither: the
  // hellos that tell each device the other's public addresses have been
  // exchanged (or there is nothing to exchange, or the wait for it is
  // over). None: always.
  std::function<bool(const std::string& id)> settled;
  // The device announces "directsync".
  std::function<bool(const std::string& id)> syncs;
  // The device is linked in the device book.
  std::function<bool(const std::string& id)> linked;
  // Sends the request to open the link now through the relay.
  std::function<boost::asio::awaitable<Status>(std::string id)> announce;
  // Records the device's relay reason; whether it changed.
  std::function<bool(const std::string& id, const std::string& code)> noteRelay;
  // Records the device's path word; whether it changed.
  std::function<bool(const std::string& id, const std::string& path)> setPath;
  std::function<void()> changed;
  // A uniformly random duration from 0 to `most`, both included. None: the
  // system's random source.
  std::function<runtime::Duration(runtime::Duration most)> jitter;
  // The clock of the rounds, touches and watches; none: the links' clock.
  runtime::Clock* clock = nullptr;
};

struct readyState {
  std::optional<runtime::SteadyTime> touched;
  int fails = 0;
  runtime::SteadyTime next{};         // zero: nothing pending
  runtime::SteadyTime wantedSince{};  // zero: not yet
  std::optional<runtime::SteadyTime> joined;
  // Raised by every readyReset: an establishment that began before the last
  // one was made with what has changed since, and its failure costs no
  // back-off.
  std::uint64_t gen = 0;
};

class Readiness : public std::enable_shared_from_this<Readiness> {
 public:
  Readiness(std::shared_ptr<MuxLinks> links, ReadyDeps deps);

  // The device is in use.
  void touch(const std::string& id);
  // Forgets the device's failures and back-off, and wakes the round; an
  // establishment under way that fails then leaves no back-off either.
  void readyReset(const std::string& id);
  // A link to the device has just closed: try again in 1 s.
  void readyDown(const std::string& id);
  // Rounds every 5 s and at every wake-up until ctx ends.
  boost::asio::awaitable<void> readyLoop(runtime::Context ctx);
  void readyRound();
  // This device's id sorts higher and the device announces "directsync".
  bool yieldsTo(const std::string& id);
  void prepareMux(const std::string& id, bool announce);
  boost::asio::awaitable<void> announceMux(std::string id);
  // The device asks through the relay to open the link now.
  boost::asio::awaitable<void> handleDirectOpen(std::string id);
  // A handshake for the link's pipe from the device was just accepted.
  void wantMux(const std::string& id);

  // Watches one transfer that runs through the relay: keeps the path word
  // "relay" current and, with a switch, calls it once a link is up and
  // enough is left to send.
  boost::asio::awaitable<void> watchRelayPipe(runtime::Context ctx, std::string id, std::int64_t total,
                                              std::function<std::int64_t()> progress,
                                              std::function<void()> switch_to_direct);

  runtime::WakeSignal& wake() { return wake_; }
  // The devices that have a readiness state.
  std::vector<std::string> readyIds();
  std::optional<readyState> state(const std::string& id);
  MuxLinks& links() { return *links_; }

 private:
  std::size_t busyLocked(const BusyView& v);
  // The earliest next attempt of a device in use that falls between now
  // and `limit`; else `limit`.
  runtime::SteadyTime dueBefore(runtime::SteadyTime limit);
  runtime::Duration jitter(runtime::Duration most);

  const std::shared_ptr<MuxLinks> links_;
  const ReadyDeps d_;
  runtime::Clock& clock_;
  runtime::WakeSignal wake_;
  std::mutex mu_;
  std::map<std::string, readyState> ready_;
  std::map<std::string, runtime::SteadyTime> switch_at_;
  // The context of the running readyLoop (under mu_): the waits for
  // establishments end with it, so that one whose task is dropped with a
  // stopped pool, never to finish, holds nothing once the device stops.
  runtime::Context run_ = runtime::Context::Background();
};

}  // namespace vumo::app::direct
