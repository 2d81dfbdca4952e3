// One frame number into one host frame. Frame N shows the last picture stamped at or before its
// start (allowing for stamps that run late): a seek asks the reader for the picture on screen
// there; reading on from frame N - 1 takes the pictures up to that time, the last of them, or
// shows N - 1's picture again when none is that early. Either way a frame gets the same picture.
// The sample's pixels are then copied once, straight into the host frame.
#include <cstdint>

#include "importer/reader_calls.h"
#include "importer/tarnwick.h"
#include "platform/vellum/vellum.h"
#include "video/decode_trace.h"

namespace Tarnwick {

uint64_t Tarnwick::ShownFrame(uint64_t n) const {
  return frameCount > 0 && n >= uint64_t(int64_t(frameCount)) ? uint64_t(int64_t(frameCount) - 1)
                                                              : n;
}

namespace {

// A sample that reports success without a buffer is no picture.
HRESULT ReadPicture(IWMSyncReader* reader, uint16_t stream, com::ComPtr<INSSBuffer>& sample,
                    uint64_t& time) {
  const HRESULT hr = NextSample(reader, stream, sample, time);
  return SUCCEEDED(hr) && !sample ? E_POINTER : hr;
}

}  // namespace

HRESULT Tarnwick::DecodeFrame(FrameHandle* slot, int64_t frameNumber) {
  if (!slot || !videoReader || !frameRate.valid() || frameWidth <= 0 || frameHeight <= 0 ||
      !frameCreatorSuite || !frameBufferSuite)
    return E_UNEXPECTED;
  const int64_t startCount = decode_trace::StartTimer();
  const uint64_t n = ShownFrame(uint64_t(frameNumber));
  VideoPlace& place = videoPlace;

  com::ComPtr<INSSBuffer> chosen;
  HRESULT status = S_OK;
  if (place.state == VideoPlace::State::kShowing && n == place.frame) {
    chosen = place.shown;  // the last frame again, past the end
  } else if (place.state == VideoPlace::State::kShowing && n == place.frame + 1) {
    // Pictures that a later one supersedes within the frame are passed over; one past its time
    // waits for its own frame. At the stream's end the last picture stays.
    const uint64_t latest = geometry::LatestStampFor(n, frameRate);
    for (;;) {
      if (!place.next &&
          FAILED(ReadPicture(videoReader.Get(), videoStreamNumber, place.next, place.nextTime))) {
        place.next.Reset();
        break;
      }
      if (place.nextTime > latest) break;
      chosen = std::move(place.next);
    }
    if (!chosen) chosen = place.shown;
  } else {
    if (place.state != VideoPlace::State::kPositioned || n != place.frame) {
      place.Forget();
      status = videoReader->SetRange(geometry::FrameStartTime(n, frameRate), 0);
      if (FAILED(status)) return status;
    }
    place.Forget();
    uint64_t time = 0;
    status = ReadPicture(videoReader.Get(), videoStreamNumber, chosen, time);
    if (FAILED(status)) return status;
  }
  place.state = VideoPlace::State::kShowing;
  place.frame = n;
  place.shown = chosen;
  decode_trace::StopTimerAndTrace(startCount, n);

  // The sample must hold every row the copy reads; a shorter one is refused, not overrun. What
  // the host's frame calls refuse is a plain failure: they say no more than that.
  uint8_t* pixels = nullptr;
  uint32_t length = 0;
  if (FAILED(chosen->GetBufferAndLength(&pixels, &length)) || !pixels) return NS_E_INVALID_DATA;
  const uint32_t sourceRowBytes = length / uint32_t(frameHeight);
  if (uint64_t(sourceRowBytes) < uint64_t(frameWidth) * 4) return NS_E_INVALID_DATA;

  *slot = nullptr;
  if (frameCreatorSuite->MakeFrame(slot, kFrameKind, pixelFormat, frameWidth, frameHeight, 0, 0,
                                   pixelAspectX, pixelAspectY) < 0 ||
      !*slot)
    return E_FAIL;
  const FrameHandle frame = *slot;
  int32_t area[4] = {};
  int32_t stride = 0;
  char* address = nullptr;
  if (frameBufferSuite->ProbeFrame(frame, area) < 0 ||
      frameBufferSuite->FrameRowStride(frame, &stride) < 0 ||
      frameBufferSuite->FramePixelAddress(frame, kFrameKind, &address) < 0 || !address)
    return E_FAIL;
  if (VL_CopyAndSetAlpha(pixels, sourceRowBytes, address, stride, kVellumCopyBGRA, frameWidth,
                         frameHeight, float(255 / 255.0)) < 0)
    return E_FAIL;
  return status;
}

}  // namespace Tarnwick
