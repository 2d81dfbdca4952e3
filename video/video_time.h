// Frame numbers and reader times.
#pragma once

#include <cstdint>

namespace Tarnwick {

// Start of frame `frameNumber` in 100-ns units at `frameRate` frames per second: the product
// with 10,000,000 in 64 bits (wrapping), divided by the rate, truncated; saturated where the
// quotient leaves the 64-bit range.
uint64_t FrameStartTime(uint64_t frameNumber, double frameRate);

}  // namespace Tarnwick
