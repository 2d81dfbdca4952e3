// The decode timing line: its exact bytes, when the trace settings are asked, and which decodes
// write it. Process-wide state: each test runs in its own process.
#include "video/decode_trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/kelso/kelso.h"
#include "platform/win/win.h"
#include "tests/video/video_fixture.h"

namespace videotest {
namespace {

// Replaces the trace sink, thread id and performance counter with fixed ones, so that a timing
// line can be compared as text. Timed queues two counter readings and runs the timer pair
// directly, while the last test goes through DecodeFrame; either way the lines written collect in
// `lines`. Trace settings and call counts outlive a single call, so the tests compare against a
// count taken at their start.
class DecodeTraceTest : public VideoTest {
 protected:
  void SetUp() override {
    kelso::debug::testing::SetTraceSink(
        [this](std::string_view line) { lines.emplace_back(line); });
    kelso::threads::testing::SetThreadIdOverride(2412);
    // At this frequency one count is a nanosecond, so 1,000,000 counts make a millisecond.
    win::testing::SetPerformanceFrequency([] { return int64_t(1000000000); });
    win::testing::SetPerformanceCounter([this] {
      // With nothing queued each reading is 0, which lets the DecodeFrame test run without setting
      // counts.
      if (counts.empty()) return int64_t(0);
      const int64_t v = counts.front();
      counts.pop_front();
      return v;
    });
  }
  // The hooks capture this fixture, so they are cleared before it goes, but after the base
  // teardown, which may still run into them.
  void TearDown() override {
    VideoTest::TearDown();
    kelso::debug::testing::SetTraceSink({});
    kelso::threads::testing::SetThreadIdOverride(std::nullopt);
    win::testing::SetPerformanceCounter({});
    win::testing::SetPerformanceFrequency({});
  }
  void Timed(uint64_t frame, int64_t start, int64_t end) {
    // Assigning, not appending, drops readings an earlier call left unused.
    counts = {start, end};
    Tarnwick::decode_trace::StopTimerAndTrace(Tarnwick::decode_trace::StartTimer(), frame);
  }

  std::vector<std::string> lines;
  std::deque<int64_t> counts;
};

TEST_F(DecodeTraceTest, LineIsExactByteForByte) {
  kelso::debug::SetTrace("Tarnwick:6");
  // 4,872,150 counts are 4.87215 ms; the start of 1000 must cancel out.
  Timed(118, 1000, 1000 + 4872150);
  // The largest frame number shows that it prints unsigned, and 250 that whole milliseconds carry
  // no decimals.
  Timed(UINT64_MAX, 0, 250000000);
  Timed(0, 5, 5);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("<2412> <Tarnwick> <6> Frame 118 decoded in 4.87215 ms.\r\n", lines[0]);
  EXPECT_EQ("<2412> <Tarnwick> <6> Frame 18446744073709551615 decoded in 250 ms.\r\n", lines[1]);
  EXPECT_EQ("<2412> <Tarnwick> <6> Frame 0 decoded in 0 ms.\r\n", lines[2]);
  EXPECT_EQ(1, win::testing::FrequencyQueries());  // once per process
}

// The settings are asked at the first decode, and afterwards only when they change.
TEST_F(DecodeTraceTest, SettingsAreAskedOnlyWhenTheyChange) {
  const int asked = kelso::debug::testing::TraceEnabledCalls();
  Timed(1, 0, 10);
  Timed(2, 0, 10);
  EXPECT_EQ(asked + 1, kelso::debug::testing::TraceEnabledCalls());
  EXPECT_TRUE(lines.empty());

  kelso::debug::SetTrace("Tarnwick:6");  // switched on between two decodes
  Timed(3, 0, 10);
  Timed(4, 0, 10);
  // Two settings changes seen so far, counting the first decode, against four decodes.
  EXPECT_EQ(asked + 2, kelso::debug::testing::TraceEnabledCalls());
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("Frame 3 decoded"));

  kelso::debug::SetTrace("Tarnwick:5");  // below the level: off again
  Timed(5, 0, 10);
  EXPECT_EQ(2u, lines.size());
}

TEST_F(DecodeTraceTest, FirstDecodeAsksEvenWhenNothingChanged) {
  // A count of 0 could pass for "unchanged since the start", so the first decode must ask
  // regardless of it.
  kelso::debug::testing::SetTraceChangeCount(0);
  const int asked = kelso::debug::testing::TraceEnabledCalls();
  Timed(1, 0, 10);
  EXPECT_EQ(asked + 1, kelso::debug::testing::TraceEnabledCalls());
}

TEST_F(DecodeTraceTest, DecodeNamesTheClampedFrameAndFailuresWriteNothing) {
  kelso::debug::SetTrace("Tarnwick:6");
  scripted::Script script = VideoScript(Pictures(20));
  // Refuses the first SetRange; the reader's place is set by hand below, so that first call is the
  // seek to frame 30.
  script.Fail("SyncReader.SetRange", NS_E_INVALID_DATA, -1, 1);
  Start(script, 20);
  object.video.place.Positioned(0);  // as the open leaves it
  FrameHandle frame = nullptr;
  ASSERT_EQ(0, object.DecodeFrame(&frame, 0));  // read on
  object.suites.frameBuffer->ReleaseFrame(frame);
  EXPECT_EQ(NS_E_INVALID_DATA, object.DecodeFrame(&frame, 30));  // refused seek
  ASSERT_EQ(0, object.DecodeFrame(&frame, 30));                  // clamped to 19
  object.suites.frameBuffer->ReleaseFrame(frame);
  // Three decodes but two lines: the refused one leaves none.
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("> Frame 0 decoded in "));
  EXPECT_NE(std::string::npos, lines[1].find("> Frame 19 decoded in "));
}

}  // namespace
}  // namespace videotest
