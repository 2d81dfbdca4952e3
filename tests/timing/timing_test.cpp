// Frame timing on long files whose every frame carries its own number: the reported rate is the
// file's exact rate, so every slot shows the same source frame in any order, every frame
// appears, and slot N is the frame on screen at N x scale / rate to the last frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/media/media.h"
#include "wide/wide.h"

namespace {

struct RateCase {
  const char* file;
  uint32_t rate, scale;  // what the host must be told
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.file; }

class ExactTiming : public ::testing::TestWithParam<RateCase> {
 protected:
  void SetUp() override {
    testmedia::UseCache(testmedia::TempDir("timing-cache"));
    path_ = testmedia::Generated(GetParam().file);
    times_ = testmedia::VideoPacketTimesHns(path_);
    ASSERT_FALSE(times_.empty());
    ASSERT_EQ(kImportDone, host_.Startup());
    file_ = std::make_unique<hostkit::File>(path_);
    ASSERT_EQ(kImportDone, host_.Open(*file_));
    ASSERT_EQ(kImportDone, host_.FileInfo(*file_));
  }
  void TearDown() override {
    if (file_ && file_->privateData) host_.Close(*file_);
    host_.Shutdown();
  }

  int64_t Frames() const { return int64_t(file_->info.videoDuration) / file_->info.videoScale; }

  // The source frame on screen at slot n's time, n x scale / rate: the last frame stamped at or
  // before it, a stamp up to a millisecond late included (encoders round up to milliseconds).
  int64_t OnScreen(int64_t n) const {
    const uint32_t rate = file_->info.videoRate, scale = file_->info.videoScale;
    const auto t = int64_t((wide::I128(n) * 20000000 * scale + rate) / (2 * wide::I128(rate)));
    const auto after = std::upper_bound(times_.begin(), times_.end(), t + 10000);
    return after == times_.begin() ? 0 : int64_t(after - times_.begin()) - 1;
  }

  // The number the frame in slot n carries; -1 when the fetch fails or it carries none.
  int64_t Delivered(int64_t n) {
    const hostkit::FetchResult r = host_.FetchFrame(*file_, n);
    if (r.result != kImportDone || !r.frame) return -1;
    return testmedia::NumberedFrame(r.frame->Upright());
  }

  // Fetches the slots in `order`; every one must show the frame on screen at its time.
  void ExpectOnScreen(const std::vector<int64_t>& order, const char* how) {
    int64_t wrong = 0, first = -1, firstGot = 0;
    for (int64_t n : order) {
      const int64_t got = Delivered(n);
      if (got != OnScreen(n)) {
        if (wrong++ == 0) first = n, firstGot = got;
      }
    }
    EXPECT_EQ(wrong, 0) << how << ": first at slot " << first << ", frame " << firstGot << " where "
                        << OnScreen(first) << " is on screen";
  }

  std::string path_;
  std::vector<int64_t> times_;
  hostkit::Host host_{&xImportEntry};
  std::unique_ptr<hostkit::File> file_;
};

TEST_P(ExactTiming, ReportsTheExactRateAndCountsEveryFrame) {
  const uint32_t rate = file_->info.videoRate, scale = file_->info.videoScale;  // packed: copied
  EXPECT_EQ(rate, GetParam().rate);
  EXPECT_EQ(scale, GetParam().scale);
  EXPECT_EQ(Frames(), int64_t(times_.size()));
  // No drift: at the reported rate, slot N's time falls on source frame N to the last one.
  int64_t drift = 0;
  for (int64_t n = 0; n < Frames(); ++n) drift += OnScreen(n) != n;
  EXPECT_EQ(drift, 0);
}

TEST_P(ExactTiming, SequentialPlaybackShowsEverySourceFrameInItsSlot) {
  std::vector<int64_t> order(static_cast<size_t>(Frames()));
  for (int64_t n = 0; n < Frames(); ++n) order[size_t(n)] = n;
  ExpectOnScreen(order, "sequential");
  EXPECT_EQ(host_.CacheSize(), size_t(Frames()));
}

TEST_P(ExactTiming, RandomAndReverseOrderShowTheSameFrames) {
  // Every fetch here seeks: a few thousand random slots, then the last 5,000 slots backwards,
  // where a rate a little off would have drifted furthest. (Every slot backwards costs half a
  // minute under the address sanitizer at 59.94 fps; sequential playback covers every slot.)
  std::vector<int64_t> order;
  std::mt19937 random(11);
  std::uniform_int_distribution<int64_t> slot(0, Frames() - 1);
  for (int i = 0; i < 3000; ++i) order.push_back(slot(random));
  for (int64_t n = Frames() - 1; n >= std::max<int64_t>(0, Frames() - 5000); --n)
    order.push_back(n);
  ExpectOnScreen(order, "random and reverse");
}

INSTANTIATE_TEST_SUITE_P(Rates, ExactTiming,
                         ::testing::Values(RateCase{testmedia::kNumbered23976, 24000, 1001},
                                           RateCase{testmedia::kNumbered24, 2400, 100},
                                           RateCase{testmedia::kNumbered2997, 30000, 1001},
                                           RateCase{testmedia::kNumbered5994, 60000, 1001},
                                           RateCase{testmedia::kNumbered15, 1500, 100},
                                           RateCase{testmedia::kNumbered125, 1250, 100}),
                         [](const ::testing::TestParamInfo<RateCase>& p) {
                           std::string name = p.param.file;
                           name = name.substr(name.find('-', 5) + 1);
                           name = name.substr(0, name.find("fps"));
                           std::replace(name.begin(), name.end(), '.', '_');
                           return "Fps" + name;
                         });

}  // namespace
