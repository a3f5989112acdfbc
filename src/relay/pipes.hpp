#pragma once
// Relay pipes: two WebSocket legs that name the same pipe id, each other's
// device and opposite roles are joined, and every message passes through
// unchanged and in order, followed by the close code and reason. A leg that
// waits for its partner is read only as far as the relay can hold
// (back-pressure): nothing is dropped and nobody is closed for sending early.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "applog/log.hpp"
#include "relay/config.hpp"
#include "relay/observe.hpp"
#include "relay/usage.hpp"
#include "relay/ws.hpp"

namespace vumo::relay {

// Largest message on a pipe: what the devices read (256 KiB plus 1,088).
inline constexpr std::size_t kMaxPipeMessage = 263232;

struct LegId {
  std::string pipe;
  std::string self;   // the device of this connection
  std::string other;  // the device it names
  std::string role;   // "send" or "recv"
  bool stream = false;
};

// The leg a pipe path names ("/v1/pipe/<pipe>/<device>/<role>", its query
// given apart: "kind=stream" marks a stream pipe), dialled by device `self`;
// none when the path is not one or names `self` as the other device.
std::optional<LegId> ParsePipePath(std::string_view path, std::string_view query, const std::string& self);

// The same text for both legs of one pipe (the pipe id and the two devices).
std::string PipeHomeKey(const LegId& id);

// True for the pipe ids devices use: 8 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool ValidPipeId(std::string_view id);

class Pipes {
 public:
  Pipes(const Config& config, Usage& usage, Observer& observer, applog::Logger& log)
      : config_(config), usage_(usage), observer_(observer), log_(log) {}

  // Serves one leg until its pipe ends; runs on the leg's strand. The caller
  // has reserved the device's pipe slot (Usage::TakePipe); it is given back
  // when the leg is gone.
  asio::awaitable<void> Run(std::unique_ptr<Ws> ws, LegId id);

  std::size_t Waiting();
  // Lets go of every waiting leg (at shutdown, once no task runs).
  void Clear();

  struct Leg;

 private:
  friend struct Leg;
  void Match(const std::shared_ptr<Leg>& a, const std::shared_ptr<Leg>& b);
  void LoneDone(const std::shared_ptr<Leg>& leg);

  const Config& config_;
  Usage& usage_;
  Observer& observer_;
  [[maybe_unused]] applog::Logger& log_;

  std::mutex mu_;  // the waiting legs
  std::map<std::string, std::shared_ptr<Leg>> waiting_;
  std::int64_t serial_ = 0;
};

}  // namespace vumo::relay
