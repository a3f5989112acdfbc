// A log sink that keeps its lines in memory, for reading back what was logged
// (tests of code that reports through its log). Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "applog/log.hpp"

namespace vumo::applog {

class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;

  std::vector<std::string> Lines();
  // Every line, one after the other, as a file would hold them.
  std::string Text();
  // Whether one line holds every one of the texts.
  bool Has(std::initializer_list<std::string_view> texts);
  // Waits until a line holds `needle`; false when `timeout` passes first.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout);

 private:
  bool HasLocked(std::initializer_list<std::string_view> texts) const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vumo::applog
