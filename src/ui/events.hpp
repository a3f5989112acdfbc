#pragma once
// The window hub: how a second launch reaches the pages that run in the
// program's own app window. Each such page's event stream joins with a queue
// of a few launch queries; a show request is offered to every queue without
// waiting (a full queue misses it).

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "runtime/sync.hpp"

namespace vumo::ui {

// The stream's event texts: "event: state" with the record on one data line,
// "event: show" with {"query": ...}, and the keep-alive comment.
std::string StateEvent(const std::string& record_json);
std::string ShowEvent(const std::string& query);
inline constexpr const char* kPingEvent = ": ping\n\n";

class WindowHub {
 public:
  static constexpr std::size_t kQueueSize = 4;
  struct Queue {
    runtime::Mailbox<std::string, kQueueSize> queries;
    // Notified after a query is queued.
    std::shared_ptr<runtime::WakeSignal> wake;
  };

  // A new queue in the set, and the function that takes it out again.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> join(std::shared_ptr<runtime::WakeSignal> wake);
  // Offers the query to every queue; whether any page is joined.
  bool show(const std::string& query);

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Queue>> subs_;
};

}  // namespace vumo::ui
