/*
 * Checks the text of a formatted record, the quoting of single values, and the level filter. The
 * first two compare returned strings directly; the filter test sends records through loggers into
 * a sink in memory and counts what arrives.
 */
#include "applog/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "applog/memory_sink.hpp"

namespace vumo::applog {
namespace {

TEST(LogTest, RecordFormat) {
  // The 7 milliseconds check the zero padding, ".007". The time is printed in the local zone, so
  // the pattern accepts any date and either Z or an offset.
  auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
  std::string line = FormatRecord(t, Level::kInfo, "vumo starting", {{"version", "1.0.37"}, {"port", 47321}});
  std::regex re(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.007(Z|[+-]\d\d:\d\d) level=INFO msg="vumo starting" )"
      R"(version=1\.0\.37 port=47321\n$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

// Each case goes through QuoteIfNeeded alone. The byte FF is not valid UTF-8, so it comes out as
// the replacement character, EF BF BD, inside quotes, while the valid "é" stays bare.
TEST(LogTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\x07", "\"bell\\x07\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      // C1 controls are controls too, escaped by code point.
      {"next\xC2\x85line", "\"next\\u0085line\""},
      {"\xC2\x80", "\"\\u0080\""},
      {"end\xC2\x9F", "\"end\\u009f\""},
      {"del\x7F", "\"del\\x7f\""},
      // Spaces beyond ASCII are spaces: quoted, kept as they are.
      {"no\xC2\xA0"
       "break",
       "\"no\xC2\xA0"
       "break\""},
      {"ideo\xE3\x80\x80", "\"ideo\xE3\x80\x80\""},
      // The letter after the C1 range is printable.
      {"\xC2\xA1hola", "\xC2\xA1hola"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.in;
}

TEST(LogTest, LevelFiltersRecords) {
  auto sink = std::make_shared<MemorySink>();
  Logger info(sink, Level::kInfo);
  info.Debug("hidden");
  // An Error without detail prints as its code alone, which needs no quotes.
  info.Info("shown", {{"error", Error("relay_offline")}});
  info.Error("also shown");
  ASSERT_EQ(sink->Lines().size(), 2u);
  EXPECT_NE(sink->Lines()[0].find("level=INFO msg=shown error=relay_offline\n"), std::string::npos);
  EXPECT_NE(sink->Lines()[1].find("level=ERROR"), std::string::npos);
  Logger debug(sink, Level::kDebug);
  debug.Debug("now shown");
  // Both loggers share the sink, so the debug record is added to the two already there.
  EXPECT_EQ(sink->Lines().size(), 3u);
}

}  // namespace
}  // namespace vumo::applog
