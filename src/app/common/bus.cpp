/*
 * Keeps the subscribers' signals and the recent notices in one mutex-guarded state, which
 * unsubscribe functions reach through a weak pointer so that they work after the bus is gone.
 */
#include "app/common/bus.hpp"

#include <algorithm>

#include "runtime/sync.hpp"

namespace vumo::app {

Bus::Bus() : state_(std::make_shared<State>()) {}

BusSubscription Bus::Subscribe() {
  auto signal = std::make_shared<runtime::WakeSignal>();
  {
    std::lock_guard lock(state_->mu);
    state_->subscribers.push_back(signal);
  }
  std::weak_ptr<State> weak = state_;
  // Serves only to find the entry again by address; it is never dereferenced.
  runtime::WakeSignal* key = signal.get();
  return {std::move(signal), [weak, key] {
            const std::shared_ptr<State> state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mu);
            auto& subs = state->subscribers;
            subs.erase(
                std::remove_if(subs.begin(), subs.end(), [key](const auto& s) { return s.get() == key; }),
                subs.end());
          }};
}

void Bus::Changed() {
  std::lock_guard lock(state_->mu);
  // Notify never blocks: it fills a one-slot signal or finds it full.
  for (const auto& signal : state_->subscribers) signal->Notify();
}

void Bus::Notify(std::string kind, std::string text, std::string ref) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->notice_count;
    state_->notices.push_back({std::move(kind), std::move(text), std::move(ref)});
    while (state_->notices.size() > kNoticesKept) state_->notices.pop_front();
  }
  // Called after the block has released the mutex, since Changed locks the same one and std::mutex
  // is not recursive. The notice is stored by then, so a woken subscriber finds it.
  Changed();
}

NoticeList Bus::Notices() const {
  std::lock_guard lock(state_->mu);
  // Count and list are copied under one lock, so they belong to the same moment.
  return {state_->notice_count, std::vector<Notice>(state_->notices.begin(), state_->notices.end())};
}

}  // namespace vumo::app
