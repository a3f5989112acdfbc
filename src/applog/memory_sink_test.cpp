/*
 * Logs through a Logger or writes directly into the sink in memory, then checks order, searching
 * within one line, and waiting across threads.
 */
#include "applog/memory_sink.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vumo::applog {
namespace {

using namespace std::chrono_literals;

TEST(MemorySinkTest, KeepsLinesInOrderAndFindsTextsOnOneLine) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::kInfo);
  log.Info("first", {{"vumo", "a"}});
  log.Warn("second", {{"error", "relay_offline"}});
  ASSERT_EQ(sink->Lines().size(), 2u);
  EXPECT_EQ(sink->Text(), sink->Lines()[0] + sink->Lines()[1]);
  EXPECT_TRUE(sink->Has({"second", "relay_offline"}));
  // Both texts are logged, but never on one line.
  EXPECT_FALSE(sink->Has({"first", "relay_offline"}));
}

TEST(MemorySinkTest, WaitForSeesALineWrittenByAnotherThread) {
  auto sink = std::make_shared<MemorySink>();
  // Nothing has been written yet, so this runs out its 1 ms and returns false.
  EXPECT_FALSE(sink->WaitFor("late", 1ms));
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    sink->Write("a late line\n");
  });
  // The 20 seconds are only a ceiling for slow machines; the wait ends soon after the line
  // arrives.
  EXPECT_TRUE(sink->WaitFor("late", 20s));
  writer.join();
}

}  // namespace
}  // namespace vumo::applog
