#pragma once
// The control channels: one per device, envelope forwarding with the sender
// stamped by the relay, presence for watchers, pairing-code slots and wake
// requests. All of it lives in memory.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "applog/log.hpp"
#include "relay/config.hpp"
#include "relay/observe.hpp"
#include "relay/rate_window.hpp"
#include "relay/ws.hpp"

namespace vumo::relay {

// Largest envelope a device may send: the devices read at most 1 MiB, and
// the relay's stamp of "from" must still fit.
inline constexpr std::size_t kMaxEnvelopeBytes = (1u << 20) - 256;
// Envelopes held for one device's channel before it counts as stuck.
inline constexpr std::size_t kMaxQueuedBytes = 8u << 20;

class Hub {
 public:
  Hub(const Config& config, Observer& observer, applog::Logger& log)
      : config_(config),
        observer_(observer),
        log_(log),
        connects_(30, 60'000),
        joins_(5, 60'000),
        address_joins_(static_cast<std::size_t>(std::max<std::int64_t>(config.joins_per_address, 0)),
                       60'000) {}

  // Bounds how often one device may open its channel (a device reconnecting
  // in a loop); false means refuse with "too_many_attempts".
  bool AllowConnect(const std::string& device);

  // Serves one device's channel until it ends; runs on the channel's strand.
  // `known` says whether the device is still registered. A removal that
  // comes between the upgrade's check and the channel's attach finds no
  // channel to end; it is asked again as the channel is attached, and a
  // removed device's channel is closed with "device_removed" at once.
  asio::awaitable<void> Run(std::unique_ptr<Ws> ws, std::string device, std::function<bool()> known = {});

  // Ends a device's channel (the device was removed from the relay).
  void Kick(const std::string& device);
  bool Online(const std::string& device);
  std::size_t Sessions();
  // Lets go of every channel (at shutdown, once no task runs).
  void Clear();

  struct Session;

 private:
  // False, attaching nothing, when the device is no longer known.
  bool Attach(const std::shared_ptr<Session>& s, const std::function<bool()>& known);
  void Detach(const std::shared_ptr<Session>& s);
  void Handle(const std::shared_ptr<Session>& s, std::string_view text);
  void HandleWatch(const std::shared_ptr<Session>& s, std::string_view body);
  void HandlePairOpen(const std::shared_ptr<Session>& s);
  void HandlePairJoin(const std::shared_ptr<Session>& s, std::string_view body);
  void HandleWake(const std::shared_ptr<Session>& s, const std::string& to);
  void Forward(const std::shared_ptr<Session>& s, const std::string& type, const std::string& to,
               std::string_view body);
  void SendError(const std::shared_ptr<Session>& s, const std::string& code, const std::string& ref);
  // Queues an envelope with a body given as JSON text ("" for none).
  bool Send(const std::shared_ptr<Session>& s, std::string_view type, std::string_view from,
            std::string_view body);
  bool Deliver(const std::shared_ptr<Session>& s, std::string_view type, std::string_view from,
               std::string_view body, std::string text);
  void PresenceChanged(const std::string& device, bool online);  // with mu_ held

  const Config& config_;
  Observer& observer_;
  applog::Logger& log_;

  std::mutex mu_;  // everything below; held for map work only
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::set<std::shared_ptr<Session>>> watchers_;
  struct Code {
    std::string owner;
    std::int64_t expires_at = 0;
  };
  std::map<std::string, Code> codes_;

  std::mutex rate_mu_;   // the windows
  RateWindow connects_;  // channel opens: 30 per device a minute
  // Pairing joins, 5 per device a minute, failures included: a code is
  // consumed by its first join, so one device must not walk the code ids.
  RateWindow joins_;
  // And per source address (--joins-per-address a minute): devices cost
  // nothing to register, so many of them must not walk the ids either.
  RateWindow address_joins_;
};

}  // namespace vumo::relay
