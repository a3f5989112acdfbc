/*
 * Turns a level, a message and attributes into one key=value line and hands it to a sink.
 * Logger::Log drops records below its level, FormatRecord builds the line, and QuoteIfNeeded
 * escapes the message and each value so that a newline inside them cannot split the record. A
 * shared standard error sink and a replaceable default logger, guarded by a mutex, serve callers
 * that have no logger of their own.
 */
#include "applog/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/utf8.hpp"

namespace vumo::applog {
namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = system_clock::to_time_t(t);
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  int off = static_cast<int>(tm.tm_gmtoff % 86400);
  char zone[48];
  if (off == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    // The sign is taken before the offset is made positive, so that the division and remainder
    // work on a positive number: -12600 gives '-', then 12600 / 3600 = 3 and 1800 / 60 = 30,
    // written as "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
  }
  // Written at buf + n, over the terminator strftime left, so the milliseconds and zone continue
  // the same string.
  std::snprintf(buf + n, sizeof buf - n, ".%03lld%s", static_cast<long long>(ms), zone);
  return buf;
}

class StderrSinkImpl final : public Sink {
 public:
  void Write(std::string_view line) override {
    // Held across the whole loop: write may take only part of a line, and another thread's line
    // must not slip in before the rest.
    std::lock_guard lock(mu_);
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

std::mutex g_default_mu;
// Built on first use, so it is ready even for code that runs before main. Callers must hold
// g_default_mu while they use the reference.
std::shared_ptr<Logger>& DefaultSlot() {
  static std::shared_ptr<Logger> logger = std::make_shared<Logger>(StderrSink(), Level::kInfo);
  return logger;
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

namespace {

// C0, DEL and C1 controls: none may reach the log bare.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool NeedsQuotes(std::string_view value) {
  // Validity is checked first because the loop below dereferences the result of Next, which needs
  // well-formed text. A backslash alone does not call for quotes.
  if (value.empty() || !utf8::Valid(value)) return true;
  std::size_t pos = 0;
  while (pos < value.size()) {
    char32_t c = *utf8::Next(value, pos);
    if (c == '"' || c == '=' || IsControl(c) || utf8::IsSpace(c)) return true;
  }
  return false;
}

}  // namespace

std::string QuoteIfNeeded(std::string_view value) {
  if (!NeedsQuotes(value)) return std::string(value);
  std::string out = "\"";
  // Malformed bytes are replaced before decoding, so each Next below yields a character.
  std::string clean = utf8::Sanitize(value);
  std::size_t pos = 0;
  while (pos < clean.size()) {
    // Remembers where the character starts, so that a printable one is copied with its original
    // bytes, however many it has.
    std::size_t at = pos;
    char32_t c = *utf8::Next(clean, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x80 && IsControl(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else if (IsControl(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(clean, at, pos - at);
        }
    }
  }
  out += '"';
  return out;
}

// Only the message and the values are quoted. Keys go out as given, so they must be plain words
// without spaces, '=' or newlines.
std::string FormatRecord(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line = "time=" + FormatTime(t) + " level=" + LevelName(l) + " msg=" + QuoteIfNeeded(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += QuoteIfNeeded(a.value);
  }
  line += '\n';
  return line;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Checked before formatting, so a filtered record costs no time lookup or string building once
  // it gets here.
  if (!Enabled(l) || !sink_) return;
  sink_->Write(FormatRecord(std::chrono::system_clock::now(), l, msg, attrs));
}

std::shared_ptr<Sink> StderrSink() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSinkImpl>();
  return sink;
}

// Returns a shared pointer of the caller's own, so a logger in use stays alive when SetDefault
// replaces it.
std::shared_ptr<Logger> Default() {
  std::lock_guard lock(g_default_mu);
  return DefaultSlot();
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace vumo::applog
