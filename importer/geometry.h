// The arithmetic that turns a stream's frame times into the host's rate, count and ticks. Values
// come from files, so each step refuses what would later divide by zero or overflow.
#pragma once

#include <cstdint>
#include <optional>

#include "host/host.h"

namespace Tarnwick::geometry {

// Frame durations outside this window (1 ms to 100 s, 100-ns units) are not believed.
inline constexpr int64_t kMinFrameDuration = 10000;
inline constexpr int64_t kMaxFrameDuration = 1000000000;
inline constexpr bool PlausibleFrameDuration(int64_t d) {
  return d >= kMinFrameDuration && d <= kMaxFrameDuration;
}

// Frames per second cut toward zero to hundredths (29.9999 gives 29.99); duration must be
// plausible.
double FrameRate(int64_t frameDuration);

// Frames up to and including the one at `lastSampleTime`; empty when the count would not fit.
std::optional<int32_t> FrameCount(double frameRate, uint64_t lastSampleTime);

// Host ticks per frame; empty when neither the host's code nor ticks per second give a positive
// value.
std::optional<int64_t> TicksPerFrame(const TimeSuite& suite, double frameRate);

}  // namespace Tarnwick::geometry
