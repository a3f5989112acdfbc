/*
 * Formats server-sent events and hands show queries to the joined queues, with one mutex over the
 * set for joining, leaving and showing.
 */
#include "ui/events.hpp"

#include "app/store/jsonfile.hpp"
#include "json/json.hpp"

namespace vumo::ui {

std::string StateEvent(const std::string& record_json) {
  return "event: state\ndata: " + record_json + "\n\n";
}

std::string ShowEvent(const std::string& query) {
  std::string data = json::Dump(json::Value{{"query", query}});
  app::EscapeHtmlInJson(data);
  return "event: show\ndata: " + data + "\n\n";
}

std::pair<std::shared_ptr<WindowHub::Queue>, std::function<void()>> WindowHub::join(
    std::shared_ptr<runtime::WakeSignal> wake) {
  auto q = std::make_shared<Queue>();
  q->wake = std::move(wake);
  {
    std::lock_guard lk(mu_);
    subs_.insert(q);
  }
  // Holds the queue but only a bare pointer to the hub, which must outlive it; a second call
  // erases nothing.
  auto leave = [this, q] {
    std::lock_guard lk(mu_);
    subs_.erase(q);
  };
  return {q, leave};
}

bool WindowHub::show(const std::string& query) {
  std::lock_guard lk(mu_);
  for (const auto& q : subs_) {
    // Neither call waits.
    if (q->queries.TryPush(query) && q->wake) q->wake->Notify();
  }
  // True even if every queue was full.
  return !subs_.empty();
}

}  // namespace vumo::ui
