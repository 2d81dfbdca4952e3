// DecodeFrame: which sample serves a frame number, when it seeks, what it copies and what a
// failure leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "tests/video/video_fixture.h"

namespace videotest {
namespace {

using DecodeFrameTest = VideoTest;

// The reader's next sample lies at `position` frames; frame `request` is asked for.
struct Acceptance {
  double position;
  uint64_t request;
  bool readOn;
};

TEST_F(DecodeFrameTest, AcceptanceWindowAroundTheNextSample) {
  const Acceptance cases[] = {
      {10.0, 9, false},  {10.0, 10, true},  {10.0, 11, true},   {10.0, 12, false},
      {10.5, 10, false}, {10.5, 11, true},  {10.5, 12, false},  {9.95, 9, false},
      {9.95, 10, true},  {9.95, 11, true},  {9.95, 12, false},  {10.95, 10, false},
      {10.95, 11, true}, {10.95, 12, true}, {10.95, 13, false},
  };
  for (const Acceptance& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " for " + std::to_string(c.request));
    // Samples at (k + fraction) frames, k = 0..29, filled with k; the reader is at k = 10.
    const double fraction = c.position - 10.0;
    Start(VideoScript(Pictures(30, fraction)));
    PositionAt(TimeOf(c.position));
    FrameHandle frame = nullptr;
    ASSERT_EQ(0, object.DecodeFrame(&frame, int64_t(c.request)));
    if (c.readOn) {
      EXPECT_EQ(0, Seeks());
      EXPECT_EQ(1, Reads());
      EXPECT_EQ(10, FillOf(frame));
    } else {
      // A seek to the frame's start; the reader then serves the sample whose interval holds it.
      ASSERT_EQ(std::vector<uint64_t>{c.request * kFrameTime}, SeekTimes());
      EXPECT_EQ(2, Reads());
      const int expected = int(c.request) - (fraction > 0 ? 1 : 0);
      EXPECT_EQ(expected, FillOf(frame));
    }
    object.frameBufferSuite->ReleaseFrame(frame);
    TearDown();
  }
}

TEST_F(DecodeFrameTest, CopiesOnceWithOpaqueAlphaIntoTheHostFrame) {
  // Sample rows longer than the width: the extra bytes at each row's end are stepped over.
  std::vector<scripted::Sample> list;
  scripted::Sample s = Picture(0, 0, kWidth * 4 + 8);
  for (size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = uint8_t(i);
  list.push_back(s);
  Start(VideoScript(list));
  host.SetRowPadding(12);
  host.SetFillFrames(true);
  FrameHandle frame = nullptr;
  ASSERT_EQ(0, object.DecodeFrame(&frame, 0));
  auto* made = reinterpret_cast<hostkit::Frame*>(frame);
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(kWidth, made->width());
  EXPECT_EQ(kHeight, made->height());
  EXPECT_EQ(kPixelFormatBGRA, made->pixelFormat());
  EXPECT_EQ(10u, made->aspectX());
  EXPECT_EQ(11u, made->aspectY());
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth * 4; ++x) {
      const uint8_t expected = x % 4 == 3 ? 255 : uint8_t(y * (kWidth * 4 + 8) + x);
      ASSERT_EQ(expected, made->row(y)[x]) << y << "," << x;
    }
  EXPECT_TRUE(made->PaddingUntouched());
  // One MakeFrame: kind 2, the two reserved arguments 0.
  const auto calls = host.Calls(hostkit::Fn::MakeFrame);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(2, calls[0].args[0]);
  EXPECT_EQ(0, calls[0].args[4]);
  EXPECT_EQ(0, calls[0].args[5]);
  object.frameBufferSuite->ReleaseFrame(frame);
}

TEST_F(DecodeFrameTest, ShortSampleIsRefusedWithoutAFrame) {
  std::vector<scripted::Sample> list{Picture(0, 7, kWidth * 4, kHeight)};
  list[0].bytes.resize(list[0].bytes.size() - 1);  // one byte short of the last row
  Start(VideoScript(list));
  FrameHandle frame = reinterpret_cast<FrameHandle>(&list);  // stale value in the slot
  EXPECT_EQ(-1, object.DecodeFrame(&frame, 0));
  EXPECT_EQ(0u, host.CountCalls(hostkit::Fn::MakeFrame));
  EXPECT_EQ(0u, host.LiveFrames());
}

TEST_F(DecodeFrameTest, ClampsOnlyWhenTheNextSampleDoesNotServe) {
  Start(VideoScript(Pictures(20)), 20);
  PositionAt(0);
  FrameHandle frame = nullptr;
  // Beyond the end and out of the window: the last frame, found by a seek to it.
  ASSERT_EQ(0, object.DecodeFrame(&frame, 25));
  EXPECT_EQ(std::vector<uint64_t>{19 * kFrameTime}, SeekTimes());
  EXPECT_EQ(19, FillOf(frame));
  object.frameBufferSuite->ReleaseFrame(frame);

  // Beyond the end but inside the window of the next sample: delivered as it is.
  PositionAt(19 * kFrameTime);
  ASSERT_EQ(0, object.DecodeFrame(&frame, 20));
  EXPECT_EQ(0, Seeks());
  EXPECT_EQ(19, FillOf(frame));
  object.frameBufferSuite->ReleaseFrame(frame);

  // At the end of the stream the first read fails, so even the next frame seeks.
  ASSERT_EQ(0, object.DecodeFrame(&frame, 20));
  EXPECT_EQ(std::vector<uint64_t>{19 * kFrameTime}, SeekTimes());
  EXPECT_EQ(19, FillOf(frame));
  object.frameBufferSuite->ReleaseFrame(frame);
}

TEST_F(DecodeFrameTest, SeekFailuresEndWithTheirStatusAndNoFrame) {
  struct Case {
    const char* method;
    int call;
  } cases[] = {{"SyncReader.SetRange", 2}, {"SyncReader.GetNextSample", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    scripted::Script script = VideoScript(Pictures(30));
    script.Fail(c.method, NS_E_INVALID_DATA, -1, c.call);
    Start(script);
    PositionAt(0);  // the first SetRange
    FrameHandle frame = nullptr;
    EXPECT_EQ(NS_E_INVALID_DATA, object.DecodeFrame(&frame, 20));  // out of the window: seeks
    EXPECT_EQ(nullptr, frame);
    EXPECT_EQ(0u, host.CountCalls(hostkit::Fn::MakeFrame));
    TearDown();  // the harness checks that both samples came back
  }
}

TEST_F(DecodeFrameTest, FrameFailuresEndWithMinusOne) {
  struct Case {
    hostkit::Fn fn;
    int32_t status;
    bool frameLeft;  // the frame made before the failure stays in the slot
  } cases[] = {{hostkit::Fn::MakeFrame, -7, false},
               {hostkit::Fn::MakeFrame, 0, false},  // success claimed, but no frame
               {hostkit::Fn::ProbeFrame, -7, true},
               {hostkit::Fn::FrameRowStride, -7, true},
               {hostkit::Fn::FramePixelAddress, -7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(hostkit::FnName(c.fn)) + " " + std::to_string(c.status));
    Start(VideoScript(Pictures(5)));
    host.Inject(c.fn, c.status);
    FrameHandle frame = nullptr;
    EXPECT_EQ(-1, object.DecodeFrame(&frame, 0));
    EXPECT_EQ(c.frameLeft, frame != nullptr);
    if (frame) {
      // No pixels were copied into it.
      EXPECT_NE(255, reinterpret_cast<hostkit::Frame*>(frame)->data()[3]);
      object.frameBufferSuite->ReleaseFrame(frame);
    }
    host.ClearInjections();
    EXPECT_EQ(0u, host.LiveFrames());
    EXPECT_TRUE(host.Problems().empty());  // no query is made on a frame that is not there
    TearDown();
  }
}

// Read on frame by frame: one read per frame, no seek, every sample given back.
TEST_F(DecodeFrameTest, SequentialDecodesReadOncePerFrame) {
  Start(VideoScript(Pictures(40)), 40);
  PositionAt(0);
  for (int n = 0; n < 40; ++n) {
    FrameHandle frame = nullptr;
    ASSERT_EQ(0, object.DecodeFrame(&frame, n));
    ASSERT_EQ(n, FillOf(frame));
    object.frameBufferSuite->ReleaseFrame(frame);
  }
  EXPECT_EQ(0, Seeks());
  EXPECT_EQ(40, Reads());
  EXPECT_EQ("reader0 holds 1\n", harness->Outstanding());  // only the object's own reference
}

TEST_F(DecodeFrameTest, WithoutAReaderOrGeometryNothingIsRead) {
  Start(VideoScript(Pictures(5)));
  FrameHandle frame = nullptr;
  object.frameHeight = 0;
  EXPECT_EQ(-1, object.DecodeFrame(&frame, 0));
  object.frameHeight = kHeight;
  object.frameRate = {};
  EXPECT_EQ(-1, object.DecodeFrame(&frame, 0));
  EXPECT_EQ(0, harness->Count("reader0.GetNextSample"));
}

}  // namespace
}  // namespace videotest
