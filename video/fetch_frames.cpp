// The host's frame requests: read on, catch up over short gaps, seek otherwise; every decoded
// frame goes into the host's frame cache.
#include "importer/tarnwick.h"

namespace Tarnwick {
namespace {

// A request fewer frames than this past the last one reads on, decoding and caching the frames
// between; a farther one seeks.
constexpr uint64_t kCatchUpFrames = 5;

}  // namespace

ImportResult Tarnwick::FetchFrames(intptr_t, FrameRequestRecord* request) {
  if (!request || !videoReader || ticksPerFrame <= 0 || !frameCacheSuite || !frameBufferSuite)
    return kImportFailed;
  FrameHandle* hostSlot = request->frameSlot;
  if (!hostSlot) return kImportFailed;
  const int64_t time = request->time;
  // A time before the start is the first frame.
  const uint64_t n = time < 0 ? 0 : uint64_t(time / ticksPerFrame);

  // Frame numbers compare unsigned and wrap, so a fresh object (last = -1) reads frame 0 on.
  while (n > uint64_t(lastFrameNumber) + 1) {
    if (n >= uint64_t(lastFrameNumber) + kCatchUpFrames) break;
    lastFrameNumber = int64_t(uint64_t(lastFrameNumber) + 1);
    FrameHandle frame = nullptr;
    if (FAILED(DecodeFrame(&frame, lastFrameNumber))) {
      if (frame) frameBufferSuite->ReleaseFrame(frame);
      return kImportFailed;
    }
    frameCacheSuite->StoreCachedFrame(frameCacheKey, frameCacheId, frame,
                                      int32_t(uint32_t(uint64_t(lastFrameNumber))), 0, 0);
    frameBufferSuite->ReleaseFrame(frame);
  }

  if (n != uint64_t(lastFrameNumber) + 1) {
    const uint64_t shown = ShownFrame(n);
    videoPlace.Forget();
    if (FAILED(videoReader->SetRange(geometry::FrameStartTime(shown, frameRate), 0)))
      return kImportFailed;
    videoPlace.Positioned(shown);
  }

  ImportResult result = kImportFailed;
  if (SUCCEEDED(DecodeFrame(hostSlot, int64_t(n)))) {
    frameCacheSuite->StoreCachedFrame(frameCacheKey, frameCacheId, *hostSlot, int32_t(uint32_t(n)),
                                      0, 0);
    result = kImportDone;
  }
  lastFrameNumber = int64_t(n);
  return result;
}

}  // namespace Tarnwick
