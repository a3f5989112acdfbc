/*
 * Reads the relay's status word at every tick, lets the tracker turn the series into start and end
 * changes, and hands each change to the notify callback. The tracker lives inside the watch
 * coroutine, so a new watch starts counting from zero.
 */
#include "app/core/outage.hpp"

#include "app/core/app.hpp"
#include "runtime/timer.hpp"

namespace vumo::app {

namespace asio = boost::asio;

OutageChange outageTracker::observe(std::string_view word) {
  if (word == "offline" || word == "connecting") {
    ++count_;
    // With a threshold of ten, the tenth reading answers kStart; announced_ then keeps the
    // eleventh and later ones silent until "online".
    if (count_ >= kOutageThreshold && !announced_) {
      announced_ = true;
      return OutageChange::kStart;
    }
    return OutageChange::kNone;
  }
  count_ = 0;
  if (word == "online" && announced_) {
    announced_ = false;
    return OutageChange::kEnd;
  }
  return OutageChange::kNone;
}

asio::awaitable<void> App::watchRelay(runtime::Context ctx) {
  outageTracker tracker;
  runtime::Ticker ticker(*clock_, kOutageTick);
  for (;;) {
    Status st = co_await ticker.Wait(ctx);
    if (!st.ok()) break;
    announce(tracker.observe(relay_->Status().word));
  }
}

void App::announce(OutageChange kind) const {
  if (!notify_ || kind == OutageChange::kNone) return;
  if (kind == OutageChange::kStart) {
    notify_(std::string(message("outage.started.title")), std::string(message("outage.started.body")));
  } else {
    notify_(std::string(message("outage.ended.title")), std::string(message("outage.ended.body")));
  }
}

}  // namespace vumo::app
