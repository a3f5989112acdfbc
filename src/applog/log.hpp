#pragma once
// The program's one structured log: records of key=value pairs
// ("time=… level=INFO msg=\"vumo starting\" version=1.0.37"), one line each,
// handed to a sink in a single write. Secrets (keys, tokens, codes,
// passwords) are never passed as attributes.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace vumo::applog {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Attr(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d) : Attr(k, FormatDuration(d)) {}

  std::string key;
  std::string value;

 private:
  template <class Rep, class Period>
  static std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
  }
};

// Where formatted records go. Write receives one whole line (with its final
// newline) and must not interleave it with other lines.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  Logger(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level_); }
  Level level() const { return level_; }

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

 private:
  std::shared_ptr<Sink> sink_;
  Level level_;
};

// One record line: time (local, RFC 3339 with milliseconds and the zone
// offset), level, msg, then the attributes in order; a value that is empty
// or holds spaces, double quotes, '=' or control characters is quoted with
// backslash escapes. Ends with a newline.
std::string FormatRecord(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs);
std::string QuoteIfNeeded(std::string_view value);

// A sink on standard error (each line in one write).
std::shared_ptr<Sink> StderrSink();

// The process-wide logger for code that is not handed one (task wrappers,
// start-up before the data root is known). Standard error at Info until
// replaced; replacing it is safe at any time.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

}  // namespace vumo::applog
