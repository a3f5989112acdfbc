#pragma once
// The observation log (test switch --observe): one JSON object a line for
// every envelope that passes and for every pipe's byte counts. Relayed
// contents are sealed by the devices; nothing here is decrypted.

#include <cstdio>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "json/json.hpp"

namespace vumo::relay {

class Observer {
 public:
  Observer() = default;
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Opens (appending) the log; an empty path keeps it off.
  Status Open(const std::string& path);
  bool on() const { return file_ != nullptr; }
  // Writes the record with a "t" (Unix milliseconds) in front.
  void Write(json::Value record);

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace vumo::relay
