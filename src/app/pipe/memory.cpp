/*
 * Remembers things about devices in maps keyed by device id: FailureMemory stores the moment each
 * mark ends, while PathView stores the last path word and relay reason with their times. Record is
 * the shared write for both PathView maps, which sit under that object's one mutex. Entries leave
 * when cleared or forgotten, or when failingFor finds a mark expired.
 */
#include "app/pipe/memory.hpp"

namespace vumo::app::pipe {

void FailureMemory::noteFailure(const std::string& id) {
  runtime::SteadyTime until = clock_.Now() + kFailureMemory;
  std::lock_guard lk(mu_);
  until_[id] = until;
}

bool FailureMemory::failingFor(const std::string& id) {
  runtime::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = until_.find(id);
  if (it == until_.end()) return false;
  // The end is exclusive: a mark set at 0 s holds at 119 s and is gone at 120 s.
  if (now < it->second) return true;
  until_.erase(it);
  return false;
}

void FailureMemory::clearFailure(const std::string& id) {
  std::lock_guard lk(mu_);
  until_.erase(id);
}

void FailureMemory::clearAll() {
  std::lock_guard lk(mu_);
  until_.clear();
}

namespace {

bool Record(std::mutex& mu, std::map<std::string, Mark, std::less<>>& marks, const std::string& id,
            std::string_view word, runtime::Clock& clock) {
  Mark m{std::string(word), clock.Now(), clock.WallNow()};
  std::lock_guard lk(mu);
  auto& slot = marks[id];
  // A new slot's word is empty, so a first "" counts as unchanged; the slot is replaced even then,
  // which renews its times.
  bool changed = slot.word != word;
  slot = std::move(m);
  return changed;
}

}  // namespace

bool PathView::setPath(const std::string& id, std::string_view path) {
  return Record(mu_, paths_, id, path, clock_);
}

std::string PathView::pathWithin(const std::string& id, runtime::Duration window) {
  runtime::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = paths_.find(id);
  // An entry that is too old stays in the map, since a later call may pass a longer window.
  if (it == paths_.end() || now - it->second.at > window) return "";
  return it->second.word;
}

bool PathView::noteRelay(const std::string& id, std::string_view code) {
  return Record(mu_, relay_why_, id, code, clock_);
}

std::optional<Mark> PathView::relayWhy(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = relay_why_.find(id);
  if (it == relay_why_.end()) return std::nullopt;
  return it->second;
}

void PathView::forgetPath(const std::string& id) {
  std::lock_guard lk(mu_);
  paths_.erase(id);
}

void PathView::forgetRelay(const std::string& id) {
  std::lock_guard lk(mu_);
  relay_why_.erase(id);
}

}  // namespace vumo::app::pipe
