/*
 * Closes a pipe gracefully at most once: closeOnce and closeSoon compete for the started flag, and
 * the winner runs Close and then sets done. dropPipe gives a started close limited time to finish,
 * then cuts the pipe.
 */
#include "app/transfer/pipe_close.hpp"

#include "runtime/executor.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;
using runtime::Context;

namespace {

// One second above the handshake's own limit, so that limit can expire first.
constexpr runtime::Duration kCloseGrace = runtime::kCloseHandshakeTimeout + std::chrono::seconds(1);

asio::awaitable<void> closeClaimed(std::shared_ptr<PipeCloser> c, std::uint16_t code, std::string reason) {
  Context bg = Context::Background();
  (void)co_await c->pipe->Close(bg, code, reason);
  c->done.Set();
}

}  // namespace

asio::awaitable<void> closeOnce(const std::shared_ptr<PipeCloser>& c, std::uint16_t code,
                                std::string_view reason) {
  if (c->started.exchange(true)) co_return;
  // This copy keeps the closer alive while the coroutine is suspended.
  std::shared_ptr<PipeCloser> held = c;
  std::string text(reason);
  co_await closeClaimed(held, code, std::move(text));
}

void closeSoon(const asio::any_io_executor& ex, const std::shared_ptr<PipeCloser>& c, std::uint16_t code,
               std::string_view reason) {
  if (c->started.exchange(true)) return;
  runtime::Spawn(ex, "close pipe", closeClaimed(c, code, std::string(reason)));
}

asio::awaitable<void> dropPipe(std::shared_ptr<PipeCloser> c) {
  if (c->started.load()) {
    Context grace = Context::Background().WithTimeout(kCloseGrace);
    (void)co_await c->done.Wait(grace);
  }
  c->pipe->CloseNow();
}

}  // namespace vumo::app::transfer
