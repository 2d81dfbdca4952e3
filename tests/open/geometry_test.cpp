// The rate, count and tick arithmetic on the worked values, each row one average frame time.
#include "importer/geometry.h"

#include <gtest/gtest.h>

#include "tests/open/fake_host.h"

namespace {

using namespace Tarnwick::geometry;

struct RateCase {
  int64_t average;
  double rate;
  int32_t hostCode;  // 0: ticks per second / rate
};

class FrameRateArithmetic : public testing::TestWithParam<RateCase> {};

TEST_P(FrameRateArithmetic, GivesRateAndTicks) {
  const RateCase& c = GetParam();
  const double rate = FrameRate(c.average);
  EXPECT_EQ(rate, c.rate);
  openhost::rateCodesAsked().clear();
  const auto ticks = TicksPerFrame(*openhost::Time(), rate);
  ASSERT_TRUE(ticks);
  if (c.hostCode) {
    EXPECT_EQ(openhost::rateCodesAsked(), std::vector<int32_t>{c.hostCode});
    EXPECT_EQ(*ticks, openhost::settings().ticksForRate.at(c.hostCode));
  } else {
    EXPECT_TRUE(openhost::rateCodesAsked().empty());
    EXPECT_EQ(*ticks, static_cast<int64_t>(705600000 / rate));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Worked, FrameRateArithmetic,
    testing::Values(RateCase{333667, 2997 * 0.01, kFrameRate2997},
                    RateCase{333556, 2997 * 0.01, kFrameRate2997}, RateCase{333555, 2998 * 0.01, 0},
                    RateCase{417083, 2397 * 0.01, 0},
                    RateCase{416841, 2398 * 0.01, kFrameRate23976},
                    RateCase{417014, 2398 * 0.01, kFrameRate23976},
                    RateCase{166833, 5994 * 0.01, 0}, RateCase{166751, 5996 * 0.01, kFrameRate5994},
                    RateCase{166777, 5996 * 0.01, kFrameRate5994}, RateCase{400000, 25.0, 0},
                    // Just outside the host codes' ranges: the general formula.
                    RateCase{416840, 2399 * 0.01, 0}, RateCase{417015, 2397 * 0.01, 0},
                    RateCase{166750, 5997 * 0.01, 0}, RateCase{166778, 5995 * 0.01, 0},
                    RateCase{416666, 2400 * 0.01, 0}, RateCase{10000, 1000.0, 0},
                    RateCase{1000000000, 0.01, 0}));

TEST(FrameRateArithmetic, TruncatesTowardZeroInHundredths) {
  EXPECT_EQ(FrameRate(333334), 2999 * 0.01);  // 29.9999 fps
  EXPECT_EQ(FrameRate(400000), 25.0);
  EXPECT_TRUE(PlausibleFrameDuration(10000));
  EXPECT_FALSE(PlausibleFrameDuration(9999));
  EXPECT_TRUE(PlausibleFrameDuration(1000000000));
  EXPECT_FALSE(PlausibleFrameDuration(1000000001));
}

TEST(FrameCountArithmetic, CountsTheLastFrame) {
  EXPECT_EQ(FrameCount(2997 * 0.01, 99666567), 300);
  EXPECT_EQ(FrameCount(2997 * 0.01, 0), 1);
  EXPECT_EQ(FrameCount(25.0, 19600000), 50);
  EXPECT_EQ(FrameCount(1000.0, 21474836460000ull), 2147483647);  // the largest that fits
  EXPECT_FALSE(FrameCount(1000.0, 21474836470000ull));
  EXPECT_FALSE(FrameCount(1000.0, ~0ull));
}

TEST(TicksArithmetic, NonPositiveAnswersFallBackOrFail) {
  openhost::settings().ticksForRate[kFrameRate2997] = -3;
  EXPECT_EQ(TicksPerFrame(*openhost::Time(), 2997 * 0.01), static_cast<int64_t>(705600000 / 29.97));
  openhost::settings().ticksPerSecond = 0;
  EXPECT_FALSE(TicksPerFrame(*openhost::Time(), 2997 * 0.01));
  EXPECT_FALSE(TicksPerFrame(*openhost::Time(), 25.0));
  openhost::settings().ticksPerSecond = -705600000;
  EXPECT_FALSE(TicksPerFrame(*openhost::Time(), 25.0));
  TimeSuite empty{};
  EXPECT_FALSE(TicksPerFrame(empty, 25.0));
}

}  // namespace
