// A clip the host stops reading lets its pictures go once its reader goes idle, and every frame
// asked of it after that, and every frame it caches on the way, is the one a clip read without
// pauses gives, whatever the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "hostkit/hostkit.h"
#include "tests/delivery_engine/delivery_fixture.h"
#include "tests/media/media.h"

namespace {

using namespace std::chrono_literals;

class IdleClip : public deliverytest::DeliveryEngine,
                 public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    DeliveryEngine::TearDown();
    wmsdk::engine::SetIdleRelease(wmsdk::engine::kIdleReleaseAfter);
  }
  std::vector<uint8_t> CachedFrame(int64_t n) const {
    const hostkit::Frame* f = host.Cached(file->cacheKey, 0, int32_t(n));
    return f ? f->Upright() : std::vector<uint8_t>{};
  }
};

// Until no picture the reader gave is held, which only its going idle brings about (a request
// leaves the picture it showed held); false when that never comes.
bool WaitUntilLetGo() {
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    if (wmsdk::engine::GetStats().liveSamples == 0) return true;
  }
  return false;
}

TEST_P(IdleClip, LetsItsPicturesGoAndGivesTheSameFrames) {
  const std::string path = testmedia::Generated(GetParam());
  Open(path);
  const int64_t count = FrameCount();
  ASSERT_GE(count, 20);
  std::vector<std::vector<uint8_t>> warm;
  for (int64_t n = 0; n < count; ++n) warm.push_back(Frame(n));

  wmsdk::engine::SetIdleRelease(30ms);
  Open(path);
  // Each request, and whether the clip goes idle before it: reading on, the same frame again,
  // a few frames ahead (the frames between cached), past the end and back, a jump.
  struct Step {
    int64_t frame;
    bool idleFirst;
  };
  const int64_t mid = count / 2;
  const std::vector<Step> steps = {
      {0, false},       {1, false},        {2, true},       {3, true},
      {3, true},        {7, true},         {8, false},      {count + 2, true},
      {count, true},    {count - 1, true}, {mid, true},     {mid + 1, true},
      {mid + 2, false}, {mid - 1, true},   {mid + 3, true}, {count - 2, true},
  };
  for (const Step& step : steps) {
    if (step.idleFirst) {
      ASSERT_TRUE(WaitUntilLetGo()) << "before frame " << step.frame;
    }
    const int64_t shown = std::min(step.frame, count - 1);
    ASSERT_EQ(warm[shown], Frame(step.frame)) << "frame " << step.frame;
  }
  for (int64_t n = 4; n < 7; ++n) EXPECT_EQ(warm[n], CachedFrame(n)) << "cached frame " << n;
}

// Let go as often as the idle thread comes round, in the middle of requests and between them:
// the frames are still those of a playback without pauses.
TEST_P(IdleClip, LettingGoBetweenRequestsKeepsEveryFrame) {
  const std::string path = testmedia::Generated(GetParam());
  Open(path);
  const int64_t count = FrameCount();
  std::vector<std::vector<uint8_t>> warm;
  for (int64_t n = 0; n < count; ++n) warm.push_back(Frame(n));

  wmsdk::engine::SetIdleRelease(1ms);
  Open(path);
  const int64_t before = wmsdk::engine::GetStats().idleReleases;
  for (int64_t n = 0; n < count; ++n) {
    ASSERT_EQ(warm[n], Frame(n)) << "frame " << n;
    if (n % 3 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(wmsdk::engine::GetStats().idleReleases, before);
}

INSTANTIATE_TEST_SUITE_P(Files, IdleClip,
                         ::testing::Values(testmedia::kWmv2Video25,
                                           testmedia::kWmv2AlternatingSpacing,
                                           testmedia::kWmv2LateStamps));

}  // namespace
