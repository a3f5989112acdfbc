/*
 * Appends JSON records to a log file, one a line, flushing each; without an opened file, Write
 * does nothing.
 */
#include "relay/observe.hpp"

#include <chrono>

namespace vumo::relay {

Observer::~Observer() {
  if (file_) std::fclose(file_);
}

Status Observer::Open(const std::string& path) {
  if (path.empty()) return Ok();
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) return Error("observe_failed", "cannot open " + path);
  return Ok();
}

void Observer::Write(json::Value record) {
  if (!file_) return;
  json::Value line = json::Value::object();
  line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Copied after "t" is set, so a record with its own "t" replaces the time.
  for (auto& [k, v] : record.items()) line[k] = v;
  std::string text = json::Dump(line);
  text.push_back('\n');
  // The line is built before locking; the lock keeps lines from mixing.
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace vumo::relay
