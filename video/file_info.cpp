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
  if (videoReader) {
    // The rate the open counts frames, ticks and seeks with, as it stands.
    const uint32_t scale = frameRate.valid() ? frameRate.scale : 100;
    info->hasVideo = 1;
    info->width = frameWidth;
    info->height = frameHeight;
    info->bitsPerPixel = kBitsPerPixelBGRA;
    info->videoFourCC = kFourCCRaw;
    info->videoConstant22 = kFileInfoConstant22;
    info->videoFlag31 = 0;
    info->videoFlag32 = 0;
    info->pixelAspectX = pixelAspectX;
    info->pixelAspectY = pixelAspectY;
    info->videoConstant54 = kFileInfoConstant54;
    info->videoRate = frameRate.rate;
    info->videoScale = scale;
    info->videoDuration = VideoDuration(frameCount, scale);
    info->videoFlag206 = 0;
  }
  if (audioReader) {
    info->hasAudio = 1;
    info->audioChannels = audio.outputChannels;
    info->audioSampleRate = audioSampleRate;
    info->audioSampleType = audio.sampleType;
    info->audioFrames = audio.totalFrames;
    info->audioAccessFlags = audio.accessFlags;
  }
  return kImportDone;
}

}  // namespace Tarnwick
