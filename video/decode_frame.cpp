// One frame number into one host frame: read on when the reader's next sample is that frame,
// otherwise seek, then copy the sample's pixels once, straight into the host frame.
#include <cstdint>

#include "importer/tarnwick.h"
#include "platform/vellum/vellum.h"
#include "video/decode_trace.h"

namespace Tarnwick {

int32_t Tarnwick::DecodeFrame(FrameHandle* slot, int64_t frameNumber) {
  if (!slot || !videoReader || !frameRate.valid() || frameWidth <= 0 || frameHeight <= 0 ||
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
  if (SUCCEEDED(status) && first && geometry::SampleFitsFrame(time, frameRate, n)) {
    chosen = first;
  } else {
    // Past the end, the last frame stands in.
    if (n >= uint64_t(int64_t(frameCount)))
      n = uint64_t(int64_t(frameCount > 0 ? frameCount - 1 : 0));
    status = videoReader->SetRange(geometry::FrameStartTime(n, frameRate), 0);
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
  if (frameCreatorSuite->MakeFrame(slot, kFrameKind, pixelFormat, frameWidth, frameHeight, 0, 0,
                                   pixelAspectX, pixelAspectY) < 0 ||
      !*slot)
    return -1;
  const FrameHandle frame = *slot;
  int32_t area[4] = {};
  int32_t stride = 0;
  char* address = nullptr;
  if (frameBufferSuite->ProbeFrame(frame, area) < 0 ||
      frameBufferSuite->FrameRowStride(frame, &stride) < 0 ||
      frameBufferSuite->FramePixelAddress(frame, kFrameKind, &address) < 0 || !address)
    return -1;
  if (VL_CopyAndSetAlpha(pixels, sourceRowBytes, address, stride, kVellumCopyBGRA, frameWidth,
                         frameHeight, float(255 / 255.0)) < 0)
    return -1;
  return status;
}

}  // namespace Tarnwick
