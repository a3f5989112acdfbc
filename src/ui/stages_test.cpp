/*
 * Checks path naming and the life of a stage against a fake clock, so each close happens at an
 * exact moment and no test sleeps. The tests join paths, advance the clock past the 500 ms window,
 * then look at the stage's event and its paths. Joins and closes interleave freely only in the
 * last test, where real threads race the clock.
 */
#include "ui/stages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <regex>

#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::ui {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

TEST(StagesTest, AStagedPathIsNamedByItsLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/me/Trip", "Trip"},
      {"/home/me/Trip/", "Trip"},
      {"/home/me/Trip///", "Trip"},
      {"/notes.txt", "notes.txt"},
      {"relative/name", "name"},
      {"plain", "plain"},
      {"/", "/"},
      {"///", "/"},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(StagedName(path), want) << path;
}

TEST(StagesTest, JoinsWithinTheWindowShareOneStage) {
  runtime::FakeClock clock;
  Stages stages(clock);
  // Joins fall at 0, 200 and 400 ms, so the window last restarts at 400 and the stage closes at
  // 900: the checks below stand at 899 and 900.
  auto a = stages.joinPending({"/a"});
  EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{32}"))) << a.id;
  clock.Advance(200ms);
  // "/a" is already held and "/c" comes twice in one call, which covers duplicates across joins
  // and within a single one.
  auto b = stages.joinPending({"/b", "/a"});
  clock.Advance(200ms);
  auto c = stages.joinPending({"/c", "/c"});
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.id, c.id);
  EXPECT_EQ(a.done, c.done);
  EXPECT_FALSE(stages.Get(a.id).has_value()) << "still collecting";

  clock.Advance(499ms);
  EXPECT_FALSE(a.done->IsSet()) << "the window restarts with each join";
  clock.Advance(1ms);
  EXPECT_TRUE(a.done->IsSet());
  EXPECT_EQ(stages.Get(a.id), (Paths{"/a", "/b", "/c"})) << "in order of arrival, each once";

  clock.Advance(600ms);
  auto d = stages.joinPending({"/d"});
  EXPECT_NE(d.id, a.id) << "a later request starts a new stage";
  clock.Advance(500ms);
  EXPECT_EQ(stages.Get(d.id), (Paths{"/d"}));
  EXPECT_EQ(stages.Get(a.id), (Paths{"/a", "/b", "/c"}));
}

TEST(StagesTest, OldStagesAreDroppedWhenALaterOneCloses) {
  runtime::FakeClock clock;
  Stages stages(clock);
  auto old = stages.joinPending({"/old"});
  clock.Advance(500ms);
  // The old stage closed at 0.5 s and the young one closes at 59 min 1 s, a gap of 59 min 0.5 s,
  // within the hour.
  clock.Advance(59min);
  auto young = stages.joinPending({"/young"});
  clock.Advance(500ms);
  ASSERT_TRUE(stages.Get(young.id).has_value());
  EXPECT_TRUE(stages.Get(old.id).has_value()) << "59 minutes old is kept";

  // The last stage closes at 60 min 1.5 s, 60 min 1 s after the old one but only 60.5 s after the
  // young one.
  clock.Advance(1min);
  auto last = stages.joinPending({"/last"});
  clock.Advance(500ms);
  EXPECT_FALSE(stages.Get(old.id).has_value()) << "over an hour old when the last stage closed";
  EXPECT_TRUE(stages.Get(young.id).has_value());
  EXPECT_TRUE(stages.Get(last.id).has_value());
}

TEST(StagesTest, ConcurrentJoinsCloseOnce) {
  // Joins from many threads while the window keeps closing: every joiner's
  // stage closes exactly once and holds its path.
  runtime::FakeClock clock;
  Stages stages(clock);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<Stages::Joined> joined(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { joined[i] = stages.joinPending({"/p" + std::to_string(i)}); });
  }
  std::thread ticker([&] {
    // Five seconds in all: enough for several windows to close, far too little for a closed stage
    // to be dropped.
    for (int i = 0; i < 50; ++i) clock.Advance(100ms);
  });
  for (auto& t : threads) t.join();
  ticker.join();
  // Closes whatever stage is still pending after the last join, since the ticker may have finished
  // first.
  clock.Advance(1s);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(joined[i].done->IsSet()) << i;
    auto paths = stages.Get(joined[i].id);
    ASSERT_TRUE(paths.has_value()) << i;
    EXPECT_NE(std::find(paths->begin(), paths->end(), "/p" + std::to_string(i)), paths->end());
  }
}

}  // namespace
}  // namespace vumo::ui
