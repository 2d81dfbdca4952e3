// The arithmetic that turns a stream's frame times into the host's rate, count, ticks and seek
// times. One exact rate per open, a fraction, serves all of them, so scrubbing, playback and the
// sound agree to the last frame. Values come from files, so each step refuses what would later
// divide by zero or overflow.
#pragma once

#include <cstdint>
#include <optional>

#include "host/host.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick::geometry {

using wmsdk::kHnsPerSecond;  // reader times are 100-ns units

// Frame durations outside this window (1 ms to 100 s, 100-ns units) are not believed.
inline constexpr int64_t kMinFrameDuration = kHnsPerSecond / 1000;
inline constexpr int64_t kMaxFrameDuration = 100 * kHnsPerSecond;
inline constexpr bool PlausibleFrameDuration(int64_t d) {
  return d >= kMinFrameDuration && d <= kMaxFrameDuration;
}

// ASF stamps are whole milliseconds: a span between two of them is known to a millisecond. This
// is how far a measured span may be off, not how late a picture may be (kStampLateness).
inline constexpr uint64_t kStampPrecision = kHnsPerSecond / 1000;

// Frames per second as the host is told them: rate / scale. 0 / 0 until an open sets it.
struct FrameRate {
  uint32_t rate = 0;
  uint32_t scale = 0;
  bool valid() const { return rate != 0 && scale != 0; }
  bool operator==(const FrameRate&) const = default;
};

// The rate of a stated frame duration (100-ns units, truncated or rounded from the true one):
// the NTSC family (24000/1001 ...), a whole or half rate in hundredths (2500/100, 1250/100), else
// the nearest hundredth. Empty when the duration is not plausible.
std::optional<FrameRate> RateForFrameDuration(int64_t frameDuration);

// The rate measured over `intervals` frame intervals spanning `span` (100-ns units) between
// stamps good to `slack`: snaps to a standard rate where the stamps cannot tell it apart.
// Empty when the mean interval is not plausible.
std::optional<FrameRate> RateForSpan(uint64_t span, uint64_t intervals, uint64_t slack);

// What the first samples of a stream that states no frame duration tell.
struct SampleEstimate {
  uint64_t average = 0;        // trimmed mean of their differences, 100-ns units
  uint64_t firstTime = 0;      // the first sample's time
  uint64_t evenSpan = 0;       // first to last sample read, when every difference is alike
  uint64_t evenIntervals = 0;  // differences in that span; 0 when they are not alike
  uint64_t samples = 0;        // samples read: 0 for a stream that gives none, 1 for one picture
};

// The rate of such a stream from the best evidence it has: the index's frame count over the
// first to last sample time where that agrees with the first samples' spacing (an evenly spaced
// stream), else the span of the first samples when they are evenly spaced, else their average.
// Empty when the average is not plausible.
std::optional<FrameRate> EstimatedRate(const SampleEstimate& seen, uint64_t indexedFrames,
                                       uint64_t lastSampleTime);

// A stream of one picture that states no rate is one slot, on screen for the file's length
// (held within the plausible frame durations); a file that states no length holds it for this.
inline constexpr int64_t kOnePictureDefault = kHnsPerSecond;
std::optional<FrameRate> RateForOnePicture(uint64_t fileLength);

// The host's own frame-rate code for `rate`, 0 when it has none.
int32_t HostRateCode(FrameRate rate);

// Frames up to and including the one at `lastSampleTime`; empty when the count would not fit.
std::optional<int32_t> FrameCount(FrameRate rate, uint64_t lastSampleTime);

// Host ticks per frame: the host's own code where it has one, else ticks per second x scale /
// rate; empty when neither gives a positive value.
std::optional<int64_t> TicksPerFrame(const TimeSuite& suite, FrameRate rate);

// Start of frame `frameNumber` in 100-ns units, rounded to nearest, saturated.
uint64_t FrameStartTime(uint64_t frameNumber, FrameRate rate);

// Frame N shows the last picture stamped at or before its start plus this, whether a seek or
// reading on reaches it: the reader's own rule (wmsdk.h).
using wmsdk::kStampLateness;

// The latest stamp of a picture that frame `n` may show, saturated.
uint64_t LatestStampFor(uint64_t n, FrameRate rate);

}  // namespace Tarnwick::geometry
