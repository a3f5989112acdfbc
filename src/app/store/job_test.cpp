/*
 * Pins down the text form of jobs and the grouping of loose incoming files. The line tests mostly
 * encode a job, look for exact fragments and decode the line again, so a change in key order,
 * escaping or number form shows up. The lot tests feed hand-made jobs with chosen times to
 * ImplicitLots and compare the resulting map from job id to lot name.
 */
#include "app/store/job.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/store/lots.hpp"

namespace vumo::app {
namespace {

// Both ends of the plain range are tried: 1e-6 still prints as 0.000001 while 9.99e-7 takes an
// exponent, and 1e20 prints all its digits while 1e21 does not. Negative zero keeps its sign
// because it is finite and takes the plain path through to_chars.
TEST(JobFloat, PlainBetweenOneMillionthAndTenToTheTwentyOne) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {1536.25, "1536.25"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {123456789.123, "123456789.123"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonFloat(c.x), c.want) << c.x;
  // Shortest form that still reads back to the same value.
  for (double x : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308}) {
    // The values include the smallest subnormal and the largest finite double, where a lost digit
    // would change what strtod returns.
    EXPECT_EQ(std::strtod(FormatJsonFloat(x).c_str(), nullptr), x) << FormatJsonFloat(x);
  }
}

TEST(JobLine, EscapesAndReplacesInvalidText) {
  Job j;
  j.id = "x";
  // The byte 0xff is never valid in UTF-8, so it must come out as U+FFFD, which is EF BF BD;
  // decoding gives that character back and not the original byte.
  j.name = std::string("a<b>&\xff") + "\u2028\u2029";
  std::string line = EncodeJobLine(j);
  EXPECT_NE(line.find(R"("name":"a\u003cb\u003e\u0026)"
                      "\xEF\xBF\xBD"
                      R"(\u2028\u2029")"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);

  auto back = json::Decode<Job>(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->name, "a<b>&\xEF\xBF\xBD\u2028\u2029");
}

// The rate takes the file's form of a float whatever the strings before it
// hold, and every job reads back as it was.
TEST(JobLine, TheRateIsWrittenInTheFilesFloatForm) {
  struct Case {
    double rate;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "a", R"("rate":0,)"},
      {12, "a", R"("rate":12,)"},
      {1234567.25, "a", R"("rate":1234567.25,)"},
      {1e-7, "a", R"("rate":1e-7,)"},
      {1.5e21, "a", R"("rate":1.5e+21,)"},
      // The key's own text inside a name stays as it was.
      {2.5, R"(x,"rate":2.5,)", R"("rate":2.5,)"},
      {0, R"(x,"rate":0.0)", R"("rate":0,)"},
  };
  for (const Case& c : cases) {
    Job j;
    j.id = "x";
    j.name = c.name;
    // Name and path are both written ahead of the rate, so a search that ignored escaping would
    // hit these decoys first.
    j.source_path = R"(/s/,"rate":0.0)";
    j.rate = c.rate;
    const std::string line = EncodeJobLine(j);
    // Anchoring on "transferred" just before the rate makes sure that the real key is matched, not
    // the text inside a string.
    EXPECT_NE(line.find(R"(,"transferred":0,)" + c.want), std::string::npos) << line;
    auto back = json::Decode<Job>(line);
    ASSERT_TRUE(back.ok()) << line;
    EXPECT_EQ(*back, j) << line;
  }
}

TEST(JobLine, MinimalJobKeepsTheKeysThatAreNeverOmitted) {
  EXPECT_EQ(EncodeJobLine(Job{}),
            R"({"id":"","direction":"","vumo_id":"","name":"","size":0,"mtime":0,"state":"",)"
            R"("transferred":0,"rate":0,"attempts":0,"created_at":0,"updated_at":0})");
}

TEST(JobLine, AFileFromAShareKeepsItsShareAndPathLast) {
  Job j;
  j.id = "x";
  j.backup_key = "k";
  j.source_share = "s1";
  j.source_rel = "Photos/a.jpg";
  const std::string line = EncodeJobLine(j);
  EXPECT_TRUE(line.ends_with(R"("backup_key":"k","source_share":"s1","source_rel":"Photos/a.jpg"})")) << line;
  auto back = json::Decode<Job>(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, j);
}

TEST(JobLine, ReadingIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto j = json::Decode<Job>(R"({"id":"a","later_field":[1],"size":7,"rate":12})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->id, "a");
  EXPECT_EQ(j->size, 7);
  EXPECT_EQ(j->rate, 12.0);
  // A fraction for an integer, a string for a number and a number for a boolean are refused, while
  // the whole number 12 was accepted for a double.
  EXPECT_FALSE(json::Decode<Job>(R"({"size":1.5})").ok());
  EXPECT_FALSE(json::Decode<Job>(R"({"size":"1"})").ok());
  EXPECT_FALSE(json::Decode<Job>(R"({"solo":1})").ok());
}

TEST(JobState, Finished) {
  for (auto s : {kJobDone, kJobCanceled, kJobFailed}) EXPECT_TRUE(Job{.state = std::string(s)}.Finished());
  for (auto s :
       {kJobQueued, kJobConnecting, kJobRunning, kJobWaiting, kJobRetrying, kJobPaused, kJobPausedVumo}) {
    EXPECT_FALSE(Job{.state = std::string(s)}.Finished()) << s;
  }
}

TEST(JobId, ThirtyTwoLowerHexDigits) {
  std::set<std::string> seen;
  std::regex form("^[0-9a-f]{32}$");
  for (int i = 0; i < 100; ++i) {
    std::string id = NewJobID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Makes an incoming job without group or share, the kind the lot tests expect to be grouped.
Job Loose(std::string id, std::string device, std::int64_t created) {
  Job j;
  j.id = std::move(id);
  j.direction = std::string(kDirectionIn);
  j.vumo_id = std::move(device);
  j.created_at = created;
  return j;
}

TEST(ImplicitLots, RunsOfLooseIncomingFilesPerDevice) {
  std::vector<Job> jobs = {
      Loose("a1", "devA", 1000),  Loose("a2", "devA", 7000),  // exactly 6000 ms later: same lot
      Loose("a3", "devA", 13001),                             // 6001 ms later: alone
      Loose("b1", "devB", 1500),                              // another device, interleaved in time
      Loose("b2", "devB", 2000),
  };
  // These lie close in time to a2 but have a group, a share or the outgoing direction, so none may
  // appear in the result.
  Job grouped = Loose("g1", "devA", 7100);
  grouped.group_id = "grp";
  Job shared = Loose("s1", "devA", 7200);
  shared.share_id = "share";
  Job out = Loose("o1", "devA", 7300);
  out.direction = std::string(kDirectionOut);
  jobs.insert(jobs.end(), {grouped, shared, out});

  auto lots = ImplicitLots(jobs);
  std::unordered_map<std::string, std::string> want = {
      {"a1", "auto-a1"}, {"a2", "auto-a1"}, {"b1", "auto-b1"}, {"b2", "auto-b1"}};
  EXPECT_EQ(lots, want);
}

TEST(ImplicitLots, OrderIsByCreationThenIdWhateverTheInputOrder) {
  // Same creation time: the smaller id starts the lot.
  auto lots = ImplicitLots({Loose("z", "d", 50), Loose("m", "d", 50), Loose("late", "d", 6050)});
  EXPECT_EQ(lots.at("z"), "auto-m");
  EXPECT_EQ(lots.at("m"), "auto-m");
  // 6050 is exactly 6000 ms after 50, still within the gap; the lot is named after m because it
  // sorts before z.
  EXPECT_EQ(lots.at("late"), "auto-m");
  EXPECT_TRUE(ImplicitLots({Loose("only", "d", 1)}).empty());
  // Extreme times from a damaged file do not overflow the gap.
  lots = ImplicitLots({Loose("lo", "d", std::numeric_limits<std::int64_t>::min()),
                       Loose("hi", "d", std::numeric_limits<std::int64_t>::max())});
  // The difference of these times does not fit in 64 signed bits; wrapped, it would be -1 and
  // could pass for a small gap.
  EXPECT_TRUE(lots.empty());
}

TEST(ImplicitLots, PrefixNamesALot) {
  EXPECT_TRUE(IsImplicitLot("auto-abc"));
  EXPECT_FALSE(IsImplicitLot("abc"));
  EXPECT_FALSE(IsImplicitLot("auto"));
}

}  // namespace
}  // namespace vumo::app
