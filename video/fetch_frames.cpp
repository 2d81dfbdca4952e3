// The host's frame requests and single-frame decodes, handed to the frame fetcher with what of
// the open file it uses.
#include "importer/tarnwick.h"

namespace Tarnwick {

FrameFetcher Tarnwick::Fetcher() {
  return FrameFetcher(
      VideoSource{videoReader.Get(), videoStreamNumber, frameRate, frameCount},
      HostFrames{frameCreatorSuite, frameBufferSuite, frameCacheSuite, frameCacheKey, frameCacheId,
                 frameWidth, frameHeight, pixelFormat, pixelAspectX, pixelAspectY},
      videoPlace, lastFrameNumber);
}

ImportResult Tarnwick::FetchFrames(intptr_t, FrameRequestRecord* request) {
  if (!request) return kImportFailed;
  return Fetcher().Fetch(request->time, ticksPerFrame, request->frameSlot);
}

HRESULT Tarnwick::DecodeFrame(FrameHandle* slot, int64_t frameNumber) {
  return Fetcher().Decode(slot, uint64_t(frameNumber));
}

}  // namespace Tarnwick
