// What an open file holds, written into the host's file information record.
#include <cstdint>

#include "importer/tarnwick.h"

namespace Tarnwick {
namespace {

// frameCount x scale, kept as a whole number of frames inside the host's signed 32-bit field.
uint32_t VideoDuration(int32_t frameCount, uint32_t scale) {
  const int64_t limit = int64_t(INT32_MAX) / scale * scale;
  const int64_t duration = int64_t(frameCount < 0 ? 0 : frameCount) * scale;
  return uint32_t(duration < limit ? duration : limit);
}

}  // namespace

ImportResult Tarnwick::FillFileInfo(intptr_t, FileInfoRecord* info) {
  if (!info) return kImportDone;
  if (const VideoTrack& v = video; v.reader) {
    // The rate the open counts frames, ticks and seeks with, as it stands.
    const uint32_t scale = v.rate.valid() ? v.rate.scale : 100;
    info->hasVideo = 1;
    info->width = v.width;
    info->height = v.height;
    info->bitsPerPixel = kBitsPerPixelBGRA;
    info->videoFourCC = kFourCCRaw;
    info->videoConstant22 = kFileInfoConstant22;
    info->videoFlag31 = 0;
    info->videoFlag32 = 0;
    info->pixelAspectX = v.aspectX;
    info->pixelAspectY = v.aspectY;
    info->videoConstant54 = kFileInfoConstant54;
    info->videoRate = v.rate.rate;
    info->videoScale = scale;
    info->videoDuration = VideoDuration(v.frameCount, scale);
    info->videoFlag206 = 0;
  }
  if (audio.reader) {
    info->hasAudio = 1;
    info->audioChannels = audio.handler.outputChannels;
    info->audioSampleRate = audio.sampleRate;
    info->audioSampleType = audio.handler.sampleType;
    info->audioFrames = audio.handler.totalFrames;
    info->audioAccessFlags = audio.handler.accessFlags;
  }
  return kImportDone;
}

}  // namespace Tarnwick
