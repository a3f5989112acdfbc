#pragma once
// The HTTP server of a multiplexed link: it serves the requests that arrive
// on streams opened by the other side. A request's header must come within
// 3 s and fit in 8,192 bytes; what goes wrong is answered or closed, never
// logged. A handler answers with a plain text or takes the stream over by
// upgrading it to a WebSocket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/mux/session.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::mux {

inline constexpr std::chrono::seconds kHeaderReadTimeout{3};
inline constexpr std::size_t kMaxHeaderBytes = 8192;
// Requests on a link carry no real body; a larger one is refused.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

class MuxHttpExchange {
 public:
  MuxHttpExchange(runtime::HttpRequest request, runtime::Context ctx, MuxStreamPtr stream,
                  boost::beast::flat_buffer* buffer)
      : request_(std::move(request)), ctx_(std::move(ctx)), stream_(std::move(stream)), buffer_(buffer) {}

  const runtime::HttpRequest& request() const { return request_; }
  // Ends when the request does: the stream was closed by either side or
  // failed, or the server closed.
  const runtime::Context& ctx() const { return ctx_; }
  const MuxStreamPtr& stream() const { return stream_; }

  // The answer, written once the handler returns: the status and the text
  // followed by a line break, as text/plain. Without one the answer is 200
  // with no body.
  void Reply(unsigned status, std::string_view text);
  // Accepts the WebSocket upgrade (no subprotocol, no compression) over the
  // stream, which then belongs to the WebSocket; the server answers nothing
  // more on it.
  boost::asio::awaitable<Result<runtime::WsConnPtr>> Upgrade(std::size_t read_limit);

  bool upgraded() const { return upgraded_; }
  const std::optional<std::pair<unsigned, std::string>>& reply() const { return reply_; }

 private:
  runtime::HttpRequest request_;
  runtime::Context ctx_;
  MuxStreamPtr stream_;
  boost::beast::flat_buffer* buffer_;
  std::optional<std::pair<unsigned, std::string>> reply_;
  bool upgraded_ = false;
};

class MuxHttpServer : public std::enable_shared_from_this<MuxHttpServer> {
 public:
  MuxHttpServer(boost::asio::any_io_executor ex, MuxHandler handler, runtime::Clock& clock);

  // Takes streams from the listener and serves each on a task of its own,
  // until the listener or the server is closed.
  boost::asio::awaitable<void> Serve(MuxListener& incoming);
  // Ends every request in progress and closes the streams they came on
  // (upgraded ones belong to their WebSocket and stay). Once.
  void Close();

 private:
  static boost::asio::awaitable<void> serveStream(std::shared_ptr<MuxHttpServer> self, MuxStreamPtr stream);
  bool track(const MuxStreamPtr& s);
  void untrack(const MuxStreamPtr& s);

  const boost::asio::any_io_executor ex_;
  const MuxHandler handler_;
  runtime::Clock& clock_;
  const runtime::Context ctx_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<MuxStreamPtr> active_;
};

}  // namespace vumo::app::mux
