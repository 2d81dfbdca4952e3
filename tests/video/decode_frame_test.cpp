// DecodeFrame: which sample serves a frame number, when it seeks, what it copies and what a
// failure leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "tests/video/video_fixture.h"

namespace videotest {
namespace {

using DecodeFrameTest = VideoTest;

// Pictures at these times (100-ns units), the k-th filled with k, read on frame by frame at
// 25 fps from a range at 0: the picture each frame shows, and the most of the reader's samples
// alive at once from frame 4 on (a picture goes into the host's frame and back to the reader
// before the next is read, unless pictures stay for several frames).
struct ReadOnCase {
  const char* name;
  std::vector<uint64_t> times;
  std::vector<int> shown;
  int held;
};

TEST_F(DecodeFrameTest, ReadingOnShowsTheLastPictureAtOrBeforeEachFrame) {
  auto at = [](uint64_t offset, uint64_t step, int count) {
    std::vector<uint64_t> times;
    for (int k = 0; k < count; ++k) times.push_back(offset + uint64_t(k) * step);
    return times;
  };
  const ReadOnCase cases[] = {
      {"on the frames", at(0, kFrameTime, 8), {0, 1, 2, 3, 4, 5, 6, 7}, 1},
      {"stamped a millisecond late", at(10000, kFrameTime, 8), {0, 1, 2, 3, 4, 5, 6, 7}, 1},
      {"stamped more than a millisecond late",
       at(10001, kFrameTime, 8),
       {0, 0, 1, 2, 3, 4, 5, 6},
       1},
      {"twice as dense: the later of two",
       at(0, kFrameTime / 2, 16),
       {0, 2, 4, 6, 8, 10, 12, 14},
       1},
      {"sparse: a picture stays", at(0, 1000000, 4), {0, 0, 0, 1, 1, 2, 2, 2}, 2},
      {"starting late: the first fills the first frames",
       at(460000, kFrameTime, 8),
       {0, 0, 0, 1, 2, 3, 4, 5},
       1},
      {"ending: the last stays", at(0, kFrameTime, 3), {0, 1, 2, 2, 2, 2, 2, 2}, 0},
  };
  for (const ReadOnCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<scripted::Sample> list;
    for (size_t k = 0; k < c.times.size(); ++k) list.push_back(Picture(c.times[k], uint8_t(k)));
    Start(VideoScript(list));
    PositionAt(0);
    object.video.place.Positioned(0);
    for (size_t n = 0; n < c.shown.size(); ++n) {
      if (n == 4) harness->CountSamplesAfresh();
      FrameHandle frame = nullptr;
      ASSERT_EQ(0, object.DecodeFrame(&frame, int64_t(n)));
      EXPECT_EQ(c.shown[n], FillOf(frame)) << "frame " << n;
      object.suites.frameBuffer->ReleaseFrame(frame);
    }
    EXPECT_EQ(c.held, harness->MostSamplesAlive());
    EXPECT_EQ(0, Seeks());
    TearDown();
  }
}

// A frame that does not follow the one shown last seeks to its start; one that follows reads on.
TEST_F(DecodeFrameTest, SeeksUnlessItFollowsTheFrameShown) {
  Start(VideoScript(Pictures(30)));
  PositionAt(0);
  FrameHandle frame = nullptr;
  ASSERT_EQ(0, object.DecodeFrame(&frame, 12));  // nothing shown yet
  EXPECT_EQ(std::vector<uint64_t>{12 * kFrameTime}, SeekTimes());
  EXPECT_EQ(12, FillOf(frame));
  object.suites.frameBuffer->ReleaseFrame(frame);
  ASSERT_EQ(0, object.DecodeFrame(&frame, 13));
  EXPECT_EQ(1, Seeks());
  EXPECT_EQ(13, FillOf(frame));
  object.suites.frameBuffer->ReleaseFrame(frame);
  ASSERT_EQ(0, object.DecodeFrame(&frame, 5));
  EXPECT_EQ(2, Seeks());
  EXPECT_EQ(5, FillOf(frame));
  object.suites.frameBuffer->ReleaseFrame(frame);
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
  object.suites.frameBuffer->ReleaseFrame(frame);
}

TEST_F(DecodeFrameTest, ShortSampleIsRefusedWithoutAFrame) {
  std::vector<scripted::Sample> list{Picture(0, 7, kWidth * 4, kHeight)};
  list[0].bytes.resize(list[0].bytes.size() - 1);  // one byte short of the last row
  Start(VideoScript(list));
  FrameHandle frame = reinterpret_cast<FrameHandle>(&list);  // stale value in the slot
  EXPECT_EQ(NS_E_INVALID_DATA, object.DecodeFrame(&frame, 0));
  EXPECT_EQ(0u, host.CountCalls(hostkit::Fn::MakeFrame));
  EXPECT_EQ(0u, host.LiveFrames());
}

TEST_F(DecodeFrameTest, PastTheEndTheLastFrameStands) {
  Start(VideoScript(Pictures(20)), 20);
  PositionAt(0);
  FrameHandle frame = nullptr;
  // A seek past the end seeks the last frame.
  ASSERT_EQ(0, object.DecodeFrame(&frame, 25));
  EXPECT_EQ(std::vector<uint64_t>{19 * kFrameTime}, SeekTimes());
  EXPECT_EQ(19, FillOf(frame));
  object.suites.frameBuffer->ReleaseFrame(frame);

  // Reading on past it shows it again, without reading or seeking.
  PositionAt(0);
  for (int n : {26, 27, 40}) {
    ASSERT_EQ(0, object.DecodeFrame(&frame, n));
    EXPECT_EQ(19, FillOf(frame));
    object.suites.frameBuffer->ReleaseFrame(frame);
  }
  EXPECT_EQ(0, Seeks());
  EXPECT_EQ(0, Reads());
}

TEST_F(DecodeFrameTest, SeekFailuresEndWithTheirStatusAndNoFrame) {
  struct Case {
    const char* method;
    int call;
  } cases[] = {{"SyncReader.SetRange", 2}, {"SyncReader.GetNextSample", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    scripted::Script script = VideoScript(Pictures(30));
    script.Fail(c.method, NS_E_INVALID_DATA, -1, c.call);
    Start(script);
    PositionAt(0);  // the first SetRange
    FrameHandle frame = nullptr;
    EXPECT_EQ(NS_E_INVALID_DATA, object.DecodeFrame(&frame, 20));  // nothing shown: seeks
    EXPECT_EQ(nullptr, frame);
    EXPECT_EQ(0u, host.CountCalls(hostkit::Fn::MakeFrame));
    TearDown();  // the harness checks that both samples came back
  }
}

TEST_F(DecodeFrameTest, HostFrameFailuresEndWithAPlainFailure) {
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
    EXPECT_EQ(E_FAIL, object.DecodeFrame(&frame, 0));
    EXPECT_EQ(c.frameLeft, frame != nullptr);
    if (frame) {
      // No pixels were copied into it.
      EXPECT_NE(255, reinterpret_cast<hostkit::Frame*>(frame)->data()[3]);
      object.suites.frameBuffer->ReleaseFrame(frame);
    }
    host.ClearInjections();
    EXPECT_EQ(0u, host.LiveFrames());
    EXPECT_TRUE(host.Problems().empty());  // no query is made on a frame that is not there
    TearDown();
  }
}

// Read on frame by frame: one read per frame (and one look past the last), no seek, every
// sample given back but the picture on screen.
TEST_F(DecodeFrameTest, SequentialDecodesReadOncePerFrame) {
  Start(VideoScript(Pictures(40)), 40);
  PositionAt(0);
  object.video.place.Positioned(0);
  for (int n = 0; n < 40; ++n) {
    FrameHandle frame = nullptr;
    ASSERT_EQ(0, object.DecodeFrame(&frame, n));
    ASSERT_EQ(n, FillOf(frame));
    object.suites.frameBuffer->ReleaseFrame(frame);
  }
  EXPECT_EQ(0, Seeks());
  EXPECT_EQ(41, Reads());
  EXPECT_FALSE(object.video.place.next);
  object.video.place.Forget();
  EXPECT_EQ("reader0 holds 1\n", harness->Outstanding());
}

TEST_F(DecodeFrameTest, WithoutAReaderOrGeometryNothingIsRead) {
  Start(VideoScript(Pictures(5)));
  FrameHandle frame = nullptr;
  object.video.height = 0;
  EXPECT_EQ(E_UNEXPECTED, object.DecodeFrame(&frame, 0));
  object.video.height = kHeight;
  object.video.rate = {};
  EXPECT_EQ(E_UNEXPECTED, object.DecodeFrame(&frame, 0));
  EXPECT_EQ(0, harness->Count("reader0.GetNextSample"));
}

}  // namespace
}  // namespace videotest
