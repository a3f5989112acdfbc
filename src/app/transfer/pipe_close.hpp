#pragma once
// The one close of a transfer's data pipe. Whoever decides first (a stop
// of the run, a refused frame, the program ending) claims the close and
// sends its code and reason; later claims do nothing, so the other side
// learns the first reason. When the exchange ends, a close that has begun
// gets the whole close handshake's time (it may wait behind a write held
// up by back-pressure) before the pipe is dropped.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/sync.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::transfer {

struct PipeCloser {
  explicit PipeCloser(runtime::WsConnPtr p) : pipe(std::move(p)) {}
  runtime::WsConnPtr pipe;
  std::atomic<bool> started{false};
  runtime::Event done;
};

// Closes the pipe with the code and reason, unless a close has begun.
// (Views, so that callers pass no temporary inside their co_await.)
boost::asio::awaitable<void> closeOnce(const std::shared_ptr<PipeCloser>& c, std::uint16_t code,
                                       std::string_view reason);
// The same on a task of its own (from a cancel callback).
void closeSoon(const boost::asio::any_io_executor& ex, const std::shared_ptr<PipeCloser>& c,
               std::uint16_t code, std::string_view reason);
// Waits for a close that has begun, then drops the pipe at once.
boost::asio::awaitable<void> dropPipe(std::shared_ptr<PipeCloser> c);

}  // namespace vumo::app::transfer
