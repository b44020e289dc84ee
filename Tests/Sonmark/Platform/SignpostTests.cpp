/*
 * Checks which begin and end events a Signposter interval produces while a recorder is alive. An
 * interval ends through end() or through its destructor, and a moved interval must still end
 * exactly once.
 */
#include <gtest/gtest.h>

#include "Sonmark/Platform/Signpost.h"
#include "Support/SignpostRecorder.h"

namespace sonmark {
namespace {

TEST(SignposterTest, IntervalsNeedASinkAndEndOnce) {
  const Signposter signposter("com.kestrane", Signposter::pointsOfInterest);
  signposter.beginInterval("Quiet").end();
  testing::SignpostRecorder recorder;
  EXPECT_TRUE(recorder.events().empty());
  auto interval = signposter.beginInterval("Work");
  {
    auto other = signposter.beginInterval("Scoped");
    EXPECT_NE(interval.id(), other.id());
  }
  interval.end();
  // A repeated end is not silent: it adds a fifth event, whose message reports the error, while
  // the first end at index 3 has an empty message.
  interval.end();
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(recorder.trace(), (std::vector<std::string>{"+Work", "+Scoped", "-Scoped", "-Work", "-Work"}));
  EXPECT_EQ(events[0].subsystem, "com.kestrane");
  EXPECT_EQ(events[0].category, "PointsOfInterest");
  EXPECT_EQ(events[3].id, interval.id());
  EXPECT_EQ(events[3].message, "");
  EXPECT_EQ(events[4].message, "[Error] Interval already ended");
  EXPECT_TRUE(interval.isEnded());
}

TEST(SignposterTest, MovedIntervalEndsOnce) {
  testing::SignpostRecorder recorder;
  const Signposter signposter("com.kestrane", Signposter::pointsOfInterest);
  {
    auto first = signposter.beginInterval("Moved");
    auto second = std::move(first);
    // Ending the moved-from interval records nothing; the single "-Moved" comes from second
    // leaving the scope.
    first.end();
  }
  EXPECT_EQ(recorder.trace(), (std::vector<std::string>{"+Moved", "-Moved"}));
}

}  // namespace
}  // namespace sonmark
