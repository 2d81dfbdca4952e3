#include "importer/geometry.h"

#include <algorithm>

#include "wide/wide.h"

namespace Tarnwick {

namespace geometry {

namespace {

using Wide = wide::U128;

// The NTSC family: whole rates slowed by 1000/1001.
constexpr FrameRate kNtscRates[] = {
    {24000, 1001}, {30000, 1001}, {48000, 1001}, {60000, 1001}, {120000, 1001}};

// An NTSC rate and its whole neighbour lie 1/1001 (0.1%) apart. Seven tenths of that is wide
// enough for every frame time hosts were once told was 23.98, 29.97 or 59.96 and counted with
// the NTSC codes for (at most 0.058% away), and narrow enough that a stated 24.000 stays 24.
constexpr long double kNtscWindow = 0.7L / 1001;

// Distance of a mean frame duration from a rate's, relative to the latter.
long double Distance(long double mean, FrameRate rate) {
  const long double duration = static_cast<long double>(kHnsPerSecond) * rate.scale / rate.rate;
  const long double d = (mean - duration) / duration;
  return d < 0 ? -d : d;
}

// A mean frame duration of num / den (100-ns units) known to +- slack / den: the nearest
// standard rate it cannot be told apart from, else the nearest hundredth.
std::optional<FrameRate> Snap(uint64_t num, uint64_t den, uint64_t slack) {
  if (den == 0 || Wide(num) < Wide(kMinFrameDuration) * den ||
      Wide(num) > Wide(kMaxFrameDuration) * den)
    return std::nullopt;
  const long double mean = static_cast<long double>(num) / den;
  const long double uncertainty = static_cast<long double>(slack) / num;
  std::optional<FrameRate> best;
  long double bestDistance = 0;
  auto consider = [&](FrameRate rate, long double window) {
    const long double d = Distance(mean, rate);
    if (d <= (window > uncertainty ? window : uncertainty) && (!best || d < bestDistance)) {
      best = rate;
      bestDistance = d;
    }
  };
  for (FrameRate ntsc : kNtscRates) consider(ntsc, kNtscWindow);
  // The nearest whole or half rate, in hundredths as the host has always been told them.
  const auto halves = static_cast<uint64_t>(2.0L * kHnsPerSecond / mean + 0.5L);
  if (halves >= 1) consider({static_cast<uint32_t>(halves * 50), 100}, 0);
  if (best) return best;
  const Wide hundredths = (Wide(2) * 100 * kHnsPerSecond * den + num) / (Wide(2) * num);
  if (hundredths == 0 || hundredths > UINT32_MAX) return std::nullopt;
  return FrameRate{static_cast<uint32_t>(hundredths), 100};
}

}  // namespace

std::optional<FrameRate> RateForFrameDuration(int64_t frameDuration) {
  if (!PlausibleFrameDuration(frameDuration)) return std::nullopt;
  // A stated duration is the true one truncated or rounded to 100 ns.
  return Snap(static_cast<uint64_t>(frameDuration), 1, 1);
}

std::optional<FrameRate> RateForSpan(uint64_t span, uint64_t intervals, uint64_t slack) {
  return Snap(span, intervals, slack);
}

std::optional<FrameRate> EstimatedRate(const SampleEstimate& seen, uint64_t indexedFrames,
                                       uint64_t lastSampleTime) {
  if (!PlausibleFrameDuration(static_cast<int64_t>(seen.average)) ||
      seen.average > static_cast<uint64_t>(kMaxFrameDuration))
    return std::nullopt;
  // The index spans the whole stream; it is the rate only where the first frames agree with it.
  // Dropped frames stretch its mean interval past the spacing the stream plays at.
  if (indexedFrames >= 2 && lastSampleTime > seen.firstTime) {
    const uint64_t span = lastSampleTime - seen.firstTime, intervals = indexedFrames - 1;
    const Wide expected = Wide(seen.average) * intervals;
    const Wide gap = expected > span ? expected - span : span - expected;
    if (gap <= Wide(kStampPrecision) * intervals)
      return RateForSpan(span, intervals, kStampPrecision);
  }
  if (seen.evenIntervals >= 1)
    return RateForSpan(seen.evenSpan, seen.evenIntervals, kStampPrecision);
  return RateForFrameDuration(static_cast<int64_t>(seen.average));
}

std::optional<FrameRate> RateForOnePicture(uint64_t fileLength) {
  const int64_t held =
      fileLength == 0 ? kOnePictureDefault
                      : static_cast<int64_t>(std::clamp<uint64_t>(
                            fileLength, uint64_t(kMinFrameDuration), uint64_t(kMaxFrameDuration)));
  return RateForFrameDuration(held);
}

int32_t HostRateCode(FrameRate rate) {
  if (rate.scale != 1001) return 0;
  switch (rate.rate) {
    case 24000:
      return kFrameRate23976;
    case 30000:
      return kFrameRate2997;
    case 60000:
      return kFrameRate5994;
    default:
      return 0;
  }
}

std::optional<int32_t> FrameCount(FrameRate rate, uint64_t lastSampleTime) {
  if (!rate.valid()) return std::nullopt;
  // The frame nearest the last sample's time, counted with the ones before it.
  const Wide unit = Wide(rate.scale) * kHnsPerSecond;
  const Wide last = (Wide(2) * lastSampleTime * rate.rate + unit) / (Wide(2) * unit);
  if (last >= Wide(INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(last) + 1;
}

std::optional<int64_t> TicksPerFrame(const TimeSuite& suite, FrameRate rate) {
  if (!rate.valid()) return std::nullopt;
  // The host's own codes are its own word on the NTSC family.
  if (const int32_t code = HostRateCode(rate); code != 0 && suite.TicksForFrameRate) {
    int64_t ticks = 0;
    suite.TicksForFrameRate(code, &ticks);
    if (ticks > 0) return ticks;
  }
  int64_t perSecond = 0;
  if (suite.TicksPerSecond) suite.TicksPerSecond(&perSecond);
  if (perSecond <= 0) return std::nullopt;
  const Wide ticks = Wide(perSecond) * rate.scale / rate.rate;
  if (ticks < 1 || ticks > Wide(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(ticks);
}

uint64_t FrameStartTime(uint64_t frameNumber, FrameRate rate) {
  if (!rate.valid()) return 0;
  const Wide start =
      (Wide(2) * frameNumber * kHnsPerSecond * rate.scale + rate.rate) / (Wide(2) * rate.rate);
  return start > Wide(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(start);
}

uint64_t LatestStampFor(uint64_t n, FrameRate rate) {
  const uint64_t start = FrameStartTime(n, rate);
  return start > UINT64_MAX - kStampLateness ? UINT64_MAX : start + kStampLateness;
}

}  // namespace geometry

}  // namespace Tarnwick
