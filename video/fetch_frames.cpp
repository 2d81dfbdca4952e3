// The host's frame requests and single-frame decodes, handed to the frame fetcher with what of
// the open file it uses.
#include "importer/tarnwick.h"

namespace Tarnwick {

FrameFetcher Tarnwick::Fetcher() {
  const VideoTrack& v = video;
  return FrameFetcher(
      VideoSource{v.reader.Get(), v.stream, v.rate, v.frameCount, v.lastPictureTime},
      HostFrames{suites.frameCreator, suites.frameBuffer, suites.frameCache, v.cacheKey, v.cacheId,
                 v.width, v.height, v.pixelFormat, v.aspectX, v.aspectY},
      video.place, video.lastFrameNumber);
}

ImportResult Tarnwick::FetchFrames(intptr_t, FrameRequestRecord* request) {
  if (!request) return kImportFailed;
  return Fetcher().Fetch(request->time, video.ticksPerFrame, request->frameSlot);
}

HRESULT Tarnwick::DecodeFrame(FrameHandle* slot, int64_t frameNumber) {
  return Fetcher().Decode(slot, uint64_t(frameNumber));
}

}  // namespace Tarnwick
