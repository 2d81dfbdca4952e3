// Host time.
#include "hostkit/hostkit.h"
#include "wide/wide.h"

namespace hostkit {

std::optional<int64_t> TicksForRateCode(int32_t code) {
  // NTSC-family rates: 1001 / (rate x 1000) seconds per frame, whole ticks at our tick rate.
  switch (code) {
    case kFrameRate23976:
      return kTicksPerSecond * 1001 / 24000;
    case kFrameRate2997:
      return kTicksPerSecond * 1001 / 30000;
    case kFrameRate5994:
      return kTicksPerSecond * 1001 / 60000;
    default:
      return std::nullopt;
  }
}

int64_t TicksPerFrame(uint32_t rate, uint32_t scale) {
  if (rate == 0 || scale == 0) return 0;
  return static_cast<int64_t>(wide::MulDiv(kTicksPerSecond, scale, rate));
}

int64_t FrameTime(int64_t n, uint32_t rate, uint32_t scale) {
  if (rate == 0 || scale == 0) return 0;
  // Half a frame into frame n at exactly rate / scale frames per second.
  const wide::I128 num = wide::I128(kTicksPerSecond) * scale;
  return static_cast<int64_t>((2 * wide::I128(n) + 1) * num / (wide::I128(rate) * 2));
}

}  // namespace hostkit
