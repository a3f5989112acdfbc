#pragma once
// The direct steps of a pipe opening, as the pipe opener drives them: first
// a stream of the device's multiplexed direct link, else one one-shot direct
// attempt for the pipe alone. The direct-link code implements DirectRoute;
// until it is plugged in, NoDirectRoute finds no direct path, so every pipe
// goes through the relay with the reason why.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::pipe {

// What a direct step gave: a connection and its path word, or none and the
// relay reason code.
struct DirectPick {
  runtime::WsConnPtr conn;
  std::string path;
  std::string reason;
};

// How one one-shot attempt ended, before its failure is reduced to a code.
struct AttemptEnd {
  runtime::WsConnPtr conn;  // the chosen connection, its read limit raised
  std::string path;
  std::string failure;       // the slot's failure texts joined by ","
  bool unreachable = false;  // nothing reached the slot and no port was busy
};

class DirectRoute {
 public:
  virtual ~DirectRoute() = default;
  // Direct links listen, the multiplexer is on and the device announces
  // "directmux".
  virtual bool muxUsable(const std::string& device_id) = 0;
  // A stream of the device's link for the pipe; none and a reason code
  // when it cannot be had. No one-shot attempt follows it.
  virtual boost::asio::awaitable<DirectPick> muxPipe(runtime::Context ctx, std::string pipe_id,
                                                     std::string device_id, std::string role) = 0;
  // Whether a one-shot attempt to the device can be made in this role (a
  // linked device, its direct information and candidates).
  virtual bool targetOk(const std::string& device_id, std::string_view role) = 0;
  // Marks the pipe key as going to the relay without an attempt, so that
  // the other end's connections for it are declined at once.
  virtual void skip(const std::string& key, std::string_view role) = 0;
  // One one-shot attempt under the key ("pipe|device"): the slot, the dials
  // within their window, and the exchange that picks one connection.
  virtual boost::asio::awaitable<AttemptEnd> attempt(runtime::Context ctx, std::string key,
                                                     std::string pipe_id, std::string device_id,
                                                     std::string role) = 0;
};

// No multiplexed link and no attempt possible.
std::shared_ptr<DirectRoute> NoDirectRoute();

}  // namespace vumo::app::pipe
