// FetchFrames: frame numbers from host times, reading on, catching up over short gaps, seeking
// otherwise, and what the frame cache receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/video/video_fixture.h"

namespace videotest {
namespace {

class FetchFramesTest : public VideoTest {
 protected:
  // A request for the frame at host time `time`; the frame left in the slot goes back at once.
  ImportResult FetchAt(int64_t time, int* fill = nullptr) {
    FrameHandle slot = nullptr;
    FrameRequestRecord record{};
    record.privateData = &object;
    record.time = time;
    record.frameSlot = &slot;
    const ImportResult result = object.FetchFrames(0, &record);
    if (fill) *fill = FillOf(slot);
    if (slot) object.suites.frameBuffer->ReleaseFrame(slot);
    return result;
  }
  ImportResult Fetch(int64_t n, int* fill = nullptr) {
    return FetchAt(n * object.video.ticksPerFrame, fill);
  }
  // Frame numbers handed to StoreCachedFrame, in order.
  std::vector<int64_t> Stored() const {
    std::vector<int64_t> numbers;
    for (const hostkit::SuiteCall& call : host.Calls(hostkit::Fn::StoreCachedFrame))
      numbers.push_back(call.args[3]);
    return numbers;
  }
};

// The worked sequences: from where the reader stands, what a request decodes and whether it seeks.
TEST_F(FetchFramesTest, WorkedSequences) {
  struct Row {
    int64_t last, request;
    std::vector<int64_t> stored;  // intermediates, then the requested frame
    bool seeks;
  } rows[] = {
      {-1, 0, {0}, false},   {-1, 3, {0, 1, 2, 3}, false}, {-1, 4, {4}, true},
      {10, 11, {11}, false}, {10, 12, {11, 12}, false},    {10, 14, {11, 12, 13, 14}, false},
      {10, 15, {15}, true},  {10, 10, {10}, true},         {10, 5, {5}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.last) + " -> " + std::to_string(row.request));
    Start(VideoScript(Pictures(30)));
    ShowFrame(row.last);
    int fill = -1;
    ASSERT_EQ(kImportDone, Fetch(row.request, &fill));
    EXPECT_EQ(row.request, fill);
    EXPECT_EQ(row.stored, Stored());
    EXPECT_EQ(row.seeks ? 1 : 0, Seeks());
    EXPECT_EQ(row.request, object.video.lastFrameNumber);
    // Every call goes to the file's cache key with id 0; intermediates are released at once.
    for (const hostkit::SuiteCall& call : host.Calls(hostkit::Fn::StoreCachedFrame)) {
      EXPECT_EQ(0x77, call.args[1]);
      EXPECT_EQ(0, call.args[2]);
      EXPECT_EQ(0, call.args[4]);
      EXPECT_EQ(0, call.args[5]);
    }
    EXPECT_EQ(row.stored.size(),
              host.CountCalls(hostkit::Fn::ReleaseFrame));  // the test's own included
    TearDown();
  }
}

TEST_F(FetchFramesTest, SequentialPlaybackNeverSeeks) {
  Start(VideoScript(Pictures(30)), 30);
  ShowFrame(-1);
  for (int n = 0; n < 30; ++n) {
    int fill = -1;
    ASSERT_EQ(kImportDone, Fetch(n, &fill));
    ASSERT_EQ(n, fill);
  }
  EXPECT_EQ(0, Seeks());
  EXPECT_EQ(31, Reads());  // the last looks for a picture after it
}

TEST_F(FetchFramesTest, TimesMapToTheFrameThatHoldsThem) {
  Start(VideoScript(Pictures(30)));
  const int64_t tpf = object.video.ticksPerFrame;
  struct Case {
    int64_t time;
    int expected;
  } cases[] = {{0, 0}, {tpf - 1, 0}, {tpf, 1}, {5 * tpf + tpf / 2, 5}, {-1, 0}, {-50 * tpf, 0}};
  for (const Case& c : cases) {
    int fill = -1;
    ASSERT_EQ(kImportDone, FetchAt(c.time, &fill)) << c.time;
    EXPECT_EQ(c.expected, fill) << c.time;
    EXPECT_EQ(c.expected, object.video.lastFrameNumber) << c.time;
  }
}

// Frame numbers beyond the file: the last frame, cached under the low 32 bits of the number.
TEST_F(FetchFramesTest, FarFramesAreTheLastFrameUnderTheirLow32Bits) {
  Start(VideoScript(Pictures(30)), 30);
  PositionAt(0);
  const int64_t n = (int64_t(1) << 32) + 3;
  object.video.lastFrameNumber = n - 1;  // so the request reads on
  int fill = -1;
  ASSERT_EQ(kImportDone, Fetch(n, &fill));
  EXPECT_EQ(29, fill);
  EXPECT_EQ(std::vector<int64_t>{3}, Stored());
  EXPECT_EQ(n, object.video.lastFrameNumber);
}

TEST_F(FetchFramesTest, RefusedSeekAnswers5AndKeepsTheLastFrame) {
  scripted::Script script = VideoScript(Pictures(30));
  script.Fail("SyncReader.SetRange", NS_E_INVALID_REQUEST, -1, 2);
  Start(script);
  PositionAt(0);
  object.video.lastFrameNumber = 10;
  EXPECT_EQ(kImportFailed, Fetch(20));
  EXPECT_EQ(10, object.video.lastFrameNumber);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(0u, host.CountCalls(hostkit::Fn::MakeFrame));
}

// A failure while decoding the second of three intermediate frames: 5 at once, the failed
// frame's number kept, nothing more decoded, the frame it had made released.
TEST_F(FetchFramesTest, IntermediateFailureStopsAtThatFrame) {
  for (hostkit::Fn fn : {hostkit::Fn::MakeFrame, hostkit::Fn::ProbeFrame}) {
    SCOPED_TRACE(hostkit::FnName(fn));
    Start(VideoScript(Pictures(30)));
    ShowFrame(10);
    host.Inject(fn, -3, 1);  // the first call succeeds, the second fails
    EXPECT_EQ(kImportFailed, Fetch(14));
    EXPECT_EQ(12, object.video.lastFrameNumber);
    EXPECT_EQ(std::vector<int64_t>{11}, Stored());
    EXPECT_EQ(2u, host.CountCalls(hostkit::Fn::MakeFrame));
    EXPECT_EQ(0u, host.LiveFrames() - host.CacheSize());
    EXPECT_TRUE(host.Problems().empty());
    host.ClearInjections();

    // The next request measures from the failed frame: 13 reads on.
    int fill = -1;
    ASSERT_EQ(kImportDone, Fetch(13, &fill));
    EXPECT_EQ(0, Seeks());
    TearDown();
  }
}

TEST_F(FetchFramesTest, FinalDecodeFailureAnswers5AndCachesNothing) {
  Start(VideoScript(Pictures(30)));
  PositionAt(0);
  host.Inject(hostkit::Fn::MakeFrame, -3);
  EXPECT_EQ(kImportFailed, Fetch(0));
  EXPECT_EQ(0, object.video.lastFrameNumber);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(FetchFramesTest, WithoutWhatItNeedsAnswers5) {
  Start(VideoScript(Pictures(30)));
  object.video.ticksPerFrame = 0;
  EXPECT_EQ(kImportFailed, Fetch(0));
  object.video.ticksPerFrame = 1000;
  FrameRequestRecord record{};
  record.frameSlot = nullptr;
  EXPECT_EQ(kImportFailed, object.FetchFrames(0, &record));
  // As after a release of the readers, or for a file without video.
  com::ComPtr<IWMSyncReader> reader = std::move(object.video.reader);
  EXPECT_EQ(kImportFailed, Fetch(0));
  object.video.reader = std::move(reader);
  EXPECT_EQ(0, harness->Count("reader0.GetNextSample"));
  EXPECT_EQ(-1, object.video.lastFrameNumber);
}

}  // namespace
}  // namespace videotest
