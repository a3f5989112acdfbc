/*
 * Checks outage detection twice: the tracker alone, on lists of status words, and the whole watch
 * inside a running application on a fake clock. The second test moves the clock one tick at a time
 * and waits for the relay to be read before moving it again, so no tick is merged or missed.
 * Announcements arrive through the notify callback as notes, which are compared with the message
 * texts in English.
 */
#include "app/core/outage.hpp"

#include <gtest/gtest.h>

#include "app/common/messages.hpp"
#include "app/core/peer_fixture.hpp"
#include "runtime/testing.hpp"

namespace vumo::app {
namespace {

using namespace std::chrono_literals;

constexpr OutageChange N = OutageChange::kNone;
constexpr OutageChange S = OutageChange::kStart;
constexpr OutageChange E = OutageChange::kEnd;

std::vector<std::string> Repeat(const std::string& word, int n) { return std::vector<std::string>(n, word); }

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(OutageTracker, Readings) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    // Only the readings that answer something other than kNone, by index.
    std::map<int, OutageChange> changes;
  };
  const std::vector<Case> cases = {
      {"nine offline readings, then online", Join({Repeat("offline", 9), {"online"}}), {}},
      {"ten offline readings, then online", Join({Repeat("offline", 10), {"online"}}), {{9, S}, {10, E}}},
      {"connecting counts like offline",
       Join({Repeat("connecting", 5), Repeat("offline", 5), {"online"}}),
       {{9, S}, {10, E}}},
      {"a long outage is announced once", Join({Repeat("offline", 25), {"online"}}), {{9, S}, {25, E}}},
      {"setup starts the count again",
       Join({Repeat("offline", 5), {"setup"}, Repeat("offline", 9), {"online"}}),
       {}},
      {"clock_skew starts the count again",
       Join({Repeat("offline", 9), {"clock_skew"}, Repeat("offline", 10)}),
       {{19, S}}},
      {"an announced outage survives forgotten",
       Join({Repeat("offline", 10), {"forgotten"}, {"online"}}),
       {{9, S}, {11, E}}},
      {"online starts the count again", Join({Repeat("offline", 9), {"online"}, Repeat("offline", 9)}), {}},
      {"a second outage is announced again",
       Join({Repeat("offline", 10), {"online"}, Repeat("connecting", 10), {"online"}}),
       {{9, S}, {10, E}, {20, S}, {21, E}}},
      {"online without an outage", {"online", "online"}, {}},
  };
  for (const Case& c : cases) {
    outageTracker t;
    for (int i = 0; i < static_cast<int>(c.words.size()); ++i) {
      // A reading missing from the map must answer kNone, so a repeated or early announcement
      // fails the case just as a lost one does.
      auto want = c.changes.count(i) ? c.changes.at(i) : N;
      EXPECT_EQ(t.observe(c.words[i]), want) << c.what << ": reading " << i << " (" << c.words[i] << ")";
    }
  }
}

class OutageWatchTest : public peertest::PeerAppTest {
 protected:
  // One tick of the watch with the relay showing `word`; returns once the
  // watch has read it.
  void Tick(const std::string& word) {
    // The word has to be in place before the clock moves, because the tick makes the watch read it
    // at once on another thread.
    relay_->SetWord(word);
    clock_.Advance(kOutageTick);
    // The relay counts its status reads in total, so reads_ grows by one a tick and is not reset
    // within a test.
    ASSERT_TRUE(relay_->WaitStatusReads(++reads_));
  }
  int reads_ = 0;
};

TEST_F(OutageWatchTest, AnnouncesStartAndEndInTheSettingsLanguage) {
  // Has to be set before StartApp, which calls it once the application is built but before it
  // runs.
  before_run_ = [this](App& a) {
    a.SetNotify(
        [this](const std::string& title, const std::string& body) { notes_.Add(title + "|" + body); });
  };
  StartApp();
  ASSERT_TRUE(app_->settings().Update(SettingsUpdate{.language = "en"}).ok());
  // The other loops' timers stay armed while the clock stands still, so one
  // more is the watch's ticker: only then may the clock move.
  const std::size_t timers = clock_.PendingTimers();
  // A child context lets the test end the watch alone while the application keeps running.
  runtime::Context watch = ctx_.Child();
  runtime::testing::Slot<bool> ended;
  // The application, context and slot go in as parameters, not captures: the lambda object is gone
  // after this statement, while parameters live in the coroutine's frame.
  runtime::Spawn(
      io_.executor(), "outage watch",
      [](App& a, runtime::Context c, runtime::testing::Slot<bool>& done) -> boost::asio::awaitable<void> {
        co_await a.watchRelay(std::move(c));
        done.Set(true);
      }(*app_, watch, ended));
  ASSERT_TRUE(clock_.WaitForTimers(timers + 1));

  const std::string start = std::string(MessageText("outage.started.title", "en")) + "|" +
                            std::string(MessageText("outage.started.body", "en"));
  const std::string end = std::string(MessageText("outage.ended.title", "en")) + "|" +
                          std::string(MessageText("outage.ended.body", "en"));
  for (int i = 0; i < 9; ++i) Tick("offline");
  // A reading after the others shows that their announcements are done.
  Tick("setup");
  EXPECT_TRUE(notes_.Get().empty()) << "nine readings are not an outage";
  for (int i = 0; i < 10; ++i) Tick("connecting");
  // The watch announces the tenth reading before it waits for the next tick, so once this eleventh
  // is read, the start note is in and a second one would show.
  Tick("offline");
  EXPECT_EQ(notes_.Get(), std::vector<std::string>{start});
  Tick("online");
  Tick("online");
  EXPECT_EQ(notes_.Get(), (std::vector<std::string>{start, end}));

  // Cancelling makes the ticker's wait fail, which breaks the loop and lets the coroutine set the
  // slot.
  watch.Cancel();
  EXPECT_TRUE(ended.Get()) << "the watch ends with its context";
}

}  // namespace
}  // namespace vumo::app
