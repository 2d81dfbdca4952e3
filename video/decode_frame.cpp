// One frame number into one host frame: read on when the reader's next sample is that frame,
// otherwise seek, then copy the sample's pixels once, straight into the host frame.
#include <cmath>
#include <cstdint>
#include <limits>

#include "importer/tarnwick.h"
#include "platform/vellum/vellum.h"
#include "video/decode_trace.h"
#include "video/video_time.h"

namespace Tarnwick {
namespace {

// Double to a 64-bit integer, truncating, saturating where a plain cast would be undefined.
int64_t ToInt64(double v) {
  if (!(v == v)) return 0;
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// Whether a sample at `time` may stand for frame `n`: its position in frames lies within
// (n - 1.1, n + 0.1], as single-precision arithmetic gives it.
bool Accepts(uint64_t time, double frameRate, uint64_t n) {
  const float product = float(double(time) * frameRate);
  const float pos = float(double(product) / 10000000.0);
  const uint64_t low = uint64_t(ToInt64(std::ceil(double(pos) - 0.1)));
  const uint64_t high = uint64_t(ToInt64(std::ceil(double(pos) + 0.1)));
  return low <= n && n <= high;
}

}  // namespace

uint64_t FrameStartTime(uint64_t frameNumber, double frameRate) {
  const double start = double(frameNumber * 10000000ull) / frameRate;
  if (!(start >= 0)) return 0;
  if (start >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return uint64_t(start);
}

int32_t Tarnwick::DecodeFrame(FrameHandle* slot, int64_t frameNumber) {
  if (!slot || !videoReader || !(frameRate > 0) || frameWidth <= 0 || frameHeight <= 0 ||
      !frameCreatorSuite || !frameBufferSuite)
    return -1;
  const int64_t startCount = decode_trace::StartTimer();
  uint64_t n = uint64_t(frameNumber);

  com::ComPtr<INSSBuffer> first;
  com::ComPtr<INSSBuffer> chosen;
  uint64_t time = 0, duration = 0;
  uint32_t flags = 0, output = 0;
  uint16_t stream = 0;
  HRESULT status = videoReader->GetNextSample(videoStreamNumber, first.ReleaseAndGetAddressOf(),
                                              &time, &duration, &flags, &output, &stream);
  if (SUCCEEDED(status) && first && Accepts(time, frameRate, n)) {
    chosen = first;
  } else {
    // Past the end, the last frame stands in.
    if (n >= uint64_t(int64_t(frameCount)))
      n = uint64_t(int64_t(frameCount > 0 ? frameCount - 1 : 0));
    status = videoReader->SetRange(FrameStartTime(n, frameRate), 0);
    if (FAILED(status)) return status;
    com::ComPtr<INSSBuffer> second;
    status = videoReader->GetNextSample(videoStreamNumber, second.ReleaseAndGetAddressOf(), &time,
                                        &duration, &flags, &output, &stream);
    if (FAILED(status)) return status;
    if (!second) return -1;
    chosen = std::move(second);
  }
  decode_trace::StopTimerAndTrace(startCount, n);

  // The sample must hold every row the copy reads; a shorter one is refused, not overrun.
  uint8_t* pixels = nullptr;
  uint32_t length = 0;
  if (FAILED(chosen->GetBufferAndLength(&pixels, &length)) || !pixels) return -1;
  const uint32_t sourceRowBytes = length / uint32_t(frameHeight);
  if (uint64_t(sourceRowBytes) < uint64_t(frameWidth) * 4) return -1;

  *slot = nullptr;
  if (frameCreatorSuite->MakeFrame(slot, 2, pixelFormat, frameWidth, frameHeight, 0, 0,
                                   pixelAspectX, pixelAspectY) < 0 ||
      !*slot)
    return -1;
  const FrameHandle frame = *slot;
  int32_t area[4] = {};
  int32_t stride = 0;
  char* address = nullptr;
  if (frameBufferSuite->ProbeFrame(frame, area) < 0 ||
      frameBufferSuite->FrameRowStride(frame, &stride) < 0 ||
      frameBufferSuite->FramePixelAddress(frame, 2, &address) < 0 || !address)
    return -1;
  if (VL_CopyAndSetAlpha(pixels, sourceRowBytes, address, stride, kVellumCopyBGRA, frameWidth,
                         frameHeight, float(255 / 255.0)) < 0)
    return -1;
  return status;
}

}  // namespace Tarnwick
