// One frame number into one host frame. Frame N shows the last picture stamped at or before its
// start (allowing for stamps that run late): a seek asks the reader for the picture on screen
// there; reading on from frame N - 1 takes the pictures up to that time, the last of them, or
// shows N - 1's picture again when none is that early. Either way a frame gets the same picture.
// The sample's pixels are then copied once, straight into the host frame.
#include "video/frame_fetcher.h"

#include <utility>

#include "importer/failure_trace.h"
#include "importer/reader_calls.h"
#include "platform/vellum/vellum.h"
#include "video/decode_trace.h"

namespace Tarnwick {
namespace {

// A request fewer frames than this past the last one reads on, decoding and caching the frames
// between; a farther one seeks.
constexpr uint64_t kCatchUpFrames = 5;

// A sample that reports success without a buffer is no picture.
HRESULT ReadPicture(IWMSyncReader* reader, uint16_t stream, com::ComPtr<INSSBuffer>& sample,
                    uint64_t& time) {
  const HRESULT hr = NextSample(reader, stream, sample, time);
  if (SUCCEEDED(hr) && sample)
    failure_trace::TraceDamage(failure_trace::kDamagedPicture, time, DecodeErrorsOf(sample.Get()));
  return SUCCEEDED(hr) && !sample ? E_POINTER : hr;
}

}  // namespace

uint64_t FrameFetcher::ShownFrame(uint64_t n) const {
  const int32_t count = source_.frameCount;
  return count > 0 && n >= uint64_t(int64_t(count)) ? uint64_t(int64_t(count) - 1) : n;
}

ImportResult FrameFetcher::Fetch(int64_t time, int64_t ticksPerFrame, FrameHandle* slot) {
  if (!source_.reader || ticksPerFrame <= 0 || !host_.cache || !host_.buffers || !slot)
    return kImportFailed;
  std::lock_guard hold(place_.busy);
  // A time before the start is the first frame.
  const uint64_t n = time < 0 ? 0 : uint64_t(time / ticksPerFrame);

  // Frame numbers compare unsigned and wrap, so a fresh object (last = -1) reads frame 0 on.
  while (n > uint64_t(lastRequested_) + 1 && n < uint64_t(lastRequested_) + kCatchUpFrames) {
    lastRequested_ = int64_t(uint64_t(lastRequested_) + 1);
    FrameHandle frame = nullptr;
    bool refused = false;
    if (FAILED(Decode(&frame, uint64_t(lastRequested_), true, refused))) {
      if (frame) host_.buffers->ReleaseFrame(frame);
      return kImportFailed;
    }
    host_.cache->StoreCachedFrame(host_.cacheKey, host_.cacheId, frame,
                                  int32_t(uint32_t(uint64_t(lastRequested_))), 0, 0);
    host_.buffers->ReleaseFrame(frame);
  }

  const bool follows = n == uint64_t(lastRequested_) + 1;
  bool seekRefused = false;
  const HRESULT hr = Decode(slot, n, follows, seekRefused);
  // A refused seek for a request that does not follow leaves the last request standing.
  if (seekRefused && !follows) return kImportFailed;
  ImportResult result = kImportFailed;
  if (SUCCEEDED(hr)) {
    host_.cache->StoreCachedFrame(host_.cacheKey, host_.cacheId, *slot, int32_t(uint32_t(n)), 0, 0);
    result = kImportDone;
  }
  lastRequested_ = int64_t(n);
  return result;
}

FrameFetcher::Step FrameFetcher::Choose(uint64_t shown, bool followsRequest) const {
  if (!followsRequest) return Step::kSeek;
  switch (place_.state) {
    case VideoPlace::State::kShowing:
      if (shown == place_.frame) return Step::kAgain;  // the last frame again, past the end
      if (shown == place_.frame + 1) return Step::kReadOn;
      return Step::kSeek;
    case VideoPlace::State::kPositioned:
      return shown == place_.frame ? Step::kRead : Step::kSeek;
    case VideoPlace::State::kUnknown:
      return Step::kSeek;
  }
  return Step::kSeek;
}

HRESULT FrameFetcher::Reach(uint64_t shown, Step step, com::ComPtr<INSSBuffer>& chosen,
                            bool& seekRefused) {
  HRESULT status = S_OK;
  switch (step) {
    case Step::kAgain:
      chosen = place_.shown;
      break;
    case Step::kReadOn: {
      // Pictures that a later one supersedes within the frame are passed over; one past its
      // time waits for its own frame. At the stream's end the last picture stays.
      const uint64_t latest = geometry::LatestStampFor(shown, source_.rate);
      for (;;) {
        if (!place_.next &&
            FAILED(ReadPicture(source_.reader, source_.stream, place_.next, place_.nextTime))) {
          place_.next.Reset();
          break;
        }
        if (place_.nextTime > latest) break;
        chosen = std::move(place_.next);
      }
      if (!chosen) chosen = place_.shown;
      break;
    }
    case Step::kSeek:
      place_.Forget();
      status = source_.reader->SetRange(geometry::FrameStartTime(shown, source_.rate), 0);
      seekRefused = FAILED(status);
      if (seekRefused) return status;
      [[fallthrough]];
    case Step::kRead: {
      place_.Forget();
      uint64_t time = 0;
      status = ReadPicture(source_.reader, source_.stream, chosen, time);
      if (FAILED(status)) return status;
      break;
    }
  }
  place_.state = VideoPlace::State::kShowing;
  place_.frame = shown;
  place_.shown = chosen;
  return status;
}

HRESULT FrameFetcher::Decode(FrameHandle* slot, uint64_t frameNumber, bool followsRequest,
                             bool& seekRefused) {
  if (!slot || !source_.reader || !source_.rate.valid() || host_.width <= 0 || host_.height <= 0 ||
      !host_.creator || !host_.buffers)
    return E_UNEXPECTED;
  const int64_t startCount = decode_trace::StartTimer();
  const uint64_t shown = ShownFrame(frameNumber);
  com::ComPtr<INSSBuffer> chosen;
  const HRESULT status = Reach(shown, Choose(shown, followsRequest), chosen, seekRefused);
  if (FAILED(status)) return status;
  decode_trace::StopTimerAndTrace(startCount, shown);
  const HRESULT copied = Copy(chosen.Get(), slot);
  return FAILED(copied) ? copied : status;
}

HRESULT FrameFetcher::Copy(INSSBuffer* picture, FrameHandle* slot) const {
  // The sample must hold every row the copy reads; a shorter one is refused, not overrun. What
  // the host's frame calls refuse is a plain failure: they say no more than that.
  uint8_t* pixels = nullptr;
  uint32_t length = 0;
  if (FAILED(picture->GetBufferAndLength(&pixels, &length)) || !pixels) return NS_E_INVALID_DATA;
  const uint32_t sourceRowBytes = length / uint32_t(host_.height);
  if (uint64_t(sourceRowBytes) < uint64_t(host_.width) * 4) return NS_E_INVALID_DATA;

  *slot = nullptr;
  if (host_.creator->MakeFrame(slot, kFrameKind, host_.pixelFormat, host_.width, host_.height, 0, 0,
                               host_.aspectX, host_.aspectY) < 0 ||
      !*slot)
    return E_FAIL;
  const FrameHandle frame = *slot;
  int32_t area[4] = {};
  int32_t stride = 0;
  char* address = nullptr;
  if (host_.buffers->ProbeFrame(frame, area) < 0 ||
      host_.buffers->FrameRowStride(frame, &stride) < 0 ||
      host_.buffers->FramePixelAddress(frame, kFrameKind, &address) < 0 || !address)
    return E_FAIL;
  if (VL_CopyAndSetAlpha(pixels, sourceRowBytes, address, stride, kVellumCopyBGRA, host_.width,
                         host_.height, float(255 / 255.0)) < 0)
    return E_FAIL;
  return S_OK;
}

}  // namespace Tarnwick
