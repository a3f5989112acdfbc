#pragma once
// What the pipe opener remembers per device: the one-shot direct attempts
// that reached nothing (no attempt is made to such a device for 120 s), the
// path word of the last pipe opened to it, and why its last pipe went
// through the relay. Each is one small map under its own lock.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"

namespace vumo::app::pipe {

// How long a failed attempt keeps a device from being tried directly.
inline constexpr runtime::Duration kFailureMemory = std::chrono::seconds(120);
// How long a recorded path word counts as the device's current path.
inline constexpr runtime::Duration kPathCurrent = std::chrono::seconds(120);

class FailureMemory {
 public:
  explicit FailureMemory(runtime::Clock& clock) : clock_(clock) {}
  // The device fails from now for kFailureMemory.
  void noteFailure(const std::string& id);
  // Whether the mark is still in force; an expired one is removed.
  bool failingFor(const std::string& id);
  void clearFailure(const std::string& id);
  // A network change forgets every mark.
  void clearAll();

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, runtime::SteadyTime, std::less<>> until_;
};

// A recorded word (a path or a relay reason) and when it was recorded.
struct Mark {
  std::string word;
  runtime::SteadyTime at{};
  runtime::WallTime wall{};
};

class PathView {
 public:
  explicit PathView(runtime::Clock& clock) : clock_(clock) {}
  // Records the device's path word now; whether the word changed (nothing
  // recorded counts as "").
  bool setPath(const std::string& id, std::string_view path);
  // The recorded path word when it is at most `window` old, else "".
  std::string pathWithin(const std::string& id, runtime::Duration window = kPathCurrent);
  // Records why the device's pipe went through the relay; whether the code
  // changed (nothing recorded counts as "").
  bool noteRelay(const std::string& id, std::string_view code);
  std::optional<Mark> relayWhy(const std::string& id);
  // Forgets the device's path word (its link closed).
  void forgetPath(const std::string& id);
  // Forgets why the device was last reached through the relay (a link to it
  // started).
  void forgetRelay(const std::string& id);

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Mark, std::less<>> paths_;
  std::map<std::string, Mark, std::less<>> relay_why_;
};

}  // namespace vumo::app::pipe
