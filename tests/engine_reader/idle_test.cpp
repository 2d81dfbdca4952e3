// A reader not read for a while lets its video decoders and their pictures go, and the next read
// gives what it would have given: the next frame of a playback, the frame at a range after a seek.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/index/frame_index.h"
#include "tests/engine_reader/reader_support.h"
#include "tests/media/media.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace readertest;
using namespace std::chrono_literals;
using wmsdk::engine::GetStats;

class IdleRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    testmedia::UseCache(testmedia::TempDir("idle-cache"));
    wmsdk::engine::ClearFrameIndexCache();
  }
  void TearDown() override {
    wmsdk::engine::SetIdleRelease(wmsdk::engine::kIdleReleaseAfter);
    wmsdk::engine::ClearFrameIndexCache();
  }
};

// Four seconds of 720p in groups of 12, made once per test run, and every frame of it as one
// decoder gives them.
struct Clip {
  std::string path;
  uint16_t stream = 0;
  std::vector<Seen> truth;
};
const Clip& Made720p() {
  static const Clip clip = [] {
    Clip c;
    c.path = testmedia::TempDir("idle-media") + "/wmv2-720p.wmv";
    testmedia::MadeBy(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=25 "
        "-t 4 -c:v wmv2 -g 12 -f asf -y {out}",
        c.path);
    auto reader = OpenOrFail(c.path);
    c.stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    while (auto s = Next(reader.Get(), c.stream)) c.truth.push_back(SeenOf(*s));
    return c;
  }();
  return clip;
}

// Bytes the program holds from the allocator (a sanitizer's own where it replaces malloc).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
  size_t used = 0;
  _HEAPINFO block{};
  while (_heapwalk(&block) == _HEAPOK)
    if (block._useflag == _USEDENTRY) used += block._size;
  return used;
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

void WaitForRelease(int64_t before) {
  for (int i = 0; i < 500 && GetStats().idleReleases == before; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(GetStats().idleReleases, before) << "no idle release came";
}

// Lets the reader go idle only now: while the test reads and measures, a stall of the machine
// cannot bring a release in early and leave the wait for one that never comes.
void GoIdle() {
  const int64_t before = GetStats().idleReleases;
  wmsdk::engine::SetIdleRelease(200ms);
  WaitForRelease(before);
  wmsdk::engine::SetIdleRelease(1h);
}

void ExpectFrames(IWMSyncReader* reader, const Clip& c, size_t first, size_t count,
                  uint32_t firstFlags) {
  for (size_t i = first; i < std::min(first + count, c.truth.size()); ++i) {
    auto s = Next(reader, c.stream);
    ASSERT_TRUE(s) << "frame " << i;
    const Seen seen = SeenOf(*s);
    EXPECT_EQ(seen.time, c.truth[i].time) << "frame " << i;
    EXPECT_EQ(seen.duration, c.truth[i].duration) << "frame " << i;
    EXPECT_EQ(seen.flags, i == first ? firstFlags : c.truth[i].flags) << "frame " << i;
    ASSERT_EQ(seen.bytes, c.truth[i].bytes) << "frame " << i;
  }
}

TEST_F(IdleRelease, AnIdleReaderLetsItsPicturesGoAndGoesOnExactly) {
  const Clip& c = Made720p();
  ASSERT_EQ(c.truth.size(), 100u);
  std::string error;
  ASSERT_TRUE(wmsdk::engine::BuildFrameIndex(c.path, c.stream, nullptr, &error)) << error;
  wmsdk::engine::SetIdleRelease(1h);
  auto reader = OpenOrFail(c.path);
  // Far enough that the read-ahead and the lanes hold frames, then idle.
  ExpectFrames(reader.Get(), c, 0, 40, c.truth[0].flags);
  const size_t held = HeapInUse();
  GoIdle();
  // At least the decoder's three pictures of 1.3 MiB and the converted sample's 3.5 MiB.
  EXPECT_GT(held, HeapInUse() + (size_t{6} << 20));
  // The next frame after the one given, not a discontinuity; then on to the end.
  ExpectFrames(reader.Get(), c, 40, 60, c.truth[40].flags);
  HRESULT hr = S_OK;
  EXPECT_FALSE(Next(reader.Get(), c.stream, &hr));
  EXPECT_EQ(hr, NS_E_NO_MORE_SAMPLES);

  // A range set, not read, and idle: the read positions there, as it would have.
  ASSERT_EQ(reader->SetRange(c.truth[50].time, 0), S_OK);
  GoIdle();
  ExpectFrames(reader.Get(), c, 50, 10, c.truth[50].flags | WM_SF_DISCONTINUITY);
  // Positioned and read once, then idle: it goes on from there.
  ASSERT_EQ(reader->SetRange(c.truth[70].time, 0), S_OK);
  ExpectFrames(reader.Get(), c, 70, 1, c.truth[70].flags | WM_SF_DISCONTINUITY);
  GoIdle();
  ExpectFrames(reader.Get(), c, 71, 10, c.truth[71].flags);
}

TEST_F(IdleRelease, AReaderJustOpenedLetsItsFirstPictureGo) {
  const Clip& c = Made720p();
  wmsdk::engine::SetIdleRelease(200ms);
  const int64_t before = GetStats().idleReleases;
  auto reader = OpenOrFail(c.path);
  WaitForRelease(before);
  ExpectFrames(reader.Get(), c, 0, 20, c.truth[0].flags);
}

// Released between reads as often as the thread comes round, while the lanes and the read-ahead
// run: every frame is still the one a decoder gives in sequence.
TEST_F(IdleRelease, ReleasesBetweenReadsKeepEveryFrame) {
  const Clip& c = Made720p();
  std::string error;
  ASSERT_TRUE(wmsdk::engine::BuildFrameIndex(c.path, c.stream, nullptr, &error)) << error;
  wmsdk::engine::SetIdleRelease(1ms);
  auto reader = OpenOrFail(c.path);
  const int64_t before = GetStats().idleReleases;
  for (size_t i = 0; i < c.truth.size(); i += 7) {
    ExpectFrames(reader.Get(), c, i, 7, i == 0 ? c.truth[0].flags : c.truth[i].flags);
    std::this_thread::sleep_for(i % 2 ? 0ms : 20ms);
  }
  EXPECT_GT(GetStats().idleReleases, before);
}

}  // namespace

// What the reader's user keeps of a stream it is told to let go of: once for each time the
// reader goes idle, again while it answers that it is busy, never once it is taken away or the
// reader is closed.
class Listener final : public IWMReaderIdleListener {
 public:
  bool OnReaderIdle() override { return ++calls > busyCalls; }
  std::atomic<int> calls{0};
  int busyCalls = 0;
};

void WaitForCalls(const Listener& l, int calls) {
  for (int i = 0; i < 500 && l.calls.load() < calls; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(l.calls.load(), calls) << "the listener was not told";
}

TEST_F(IdleRelease, TheListenerIsToldOnceEachIdleAndAgainWhileBusy) {
  const Clip& c = Made720p();
  wmsdk::engine::SetIdleRelease(100ms);
  const int64_t opened = GetStats().idleReleases;
  auto reader = OpenOrFail(c.path);
  WaitForRelease(opened);  // the open's look at a first picture
  com::ComPtr<IWMReaderIdle> idle;
  ASSERT_EQ(reader->QueryInterface(IID_IWMReaderIdle, idle.ReleaseAndGetVoidAddressOf()), S_OK);
  // One read at a time, so that no idle period falls between reads.
  Listener gone;
  ASSERT_EQ(idle->SetIdleListener(&gone), S_OK);
  ASSERT_EQ(idle->SetIdleListener(nullptr), S_OK);
  const int64_t read = GetStats().idleReleases;
  ExpectFrames(reader.Get(), c, 0, 1, c.truth[0].flags);
  WaitForRelease(read);
  EXPECT_EQ(gone.calls.load(), 0);

  Listener listener;
  listener.busyCalls = 2;
  ASSERT_EQ(idle->SetIdleListener(&listener), S_OK);
  ExpectFrames(reader.Get(), c, 1, 1, c.truth[1].flags);
  WaitForCalls(listener, 3);
  std::this_thread::sleep_for(400ms);  // four more idle periods: it was told, nothing new
  EXPECT_EQ(listener.calls.load(), 3);

  ExpectFrames(reader.Get(), c, 2, 1, c.truth[2].flags);
  WaitForCalls(listener, 4);
  ASSERT_EQ(reader->Close(), S_OK);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(listener.calls.load(), 4);
  EXPECT_EQ(idle->SetIdleListener(&listener), NS_E_INVALID_REQUEST);
}
