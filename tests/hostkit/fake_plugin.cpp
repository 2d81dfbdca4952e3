#include "fake_plugin.h"

#include <cstring>

namespace fake {

State& Get() {
  static State state;
  return state;
}

namespace {

// Makes frame n, fills it row by row through the stride, and caches it.
int32_t MakeAndFill(State& s, FrameHandle* slot, int64_t n) {
  s.creator->MakeFrame(slot, 2, kPixelFormatBGRA, kWidth, kHeight, 0, 0, 1, 1);
  char area[16];
  int32_t stride = 0;
  char* pixels = nullptr;
  if (s.buffer->ProbeFrame(*slot, area) < 0 || s.buffer->FrameRowStride(*slot, &stride) < 0 ||
      s.buffer->FramePixelAddress(*slot, 2, &pixels) < 0) {
    return -1;
  }
  for (int r = 0; r < kHeight; ++r) {
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t p = Pixel(n, r, x);
      std::memcpy(pixels + r * stride + x * 4, &p, 4);
    }
  }
  s.cache->StoreCachedFrame(s.cacheKey, 0, *slot, int32_t(n), 0, 0);
  return 0;
}

ImportResult Open(HostStdParms* stdParms, FileHandleRecord* handle, FileOpenRecord* open) {
  State& s = Get();
  SuiteBroker* broker = stdParms->callbacks->utilities->GetSuiteBroker();
  if (broker == nullptr) return kImportFailed;
  const void* suite = nullptr;
  broker->AcquireSuite(kFrameCreatorSuiteName, kFrameCreatorSuiteVersion, &suite);
  s.creator = static_cast<const FrameCreatorSuite*>(suite);
  broker->AcquireSuite(kFrameBufferSuiteName, kFrameBufferSuiteVersion, &suite);
  s.buffer = static_cast<const FrameBufferSuite*>(suite);
  broker->AcquireSuite(kFrameCacheSuiteName, kFrameCacheSuiteVersion, &suite);
  s.cache = static_cast<const FrameCacheSuite*>(suite);
  broker->AcquireSuite(kTimeSuiteName, kTimeSuiteVersion, &suite);
  s.time = static_cast<const TimeSuite*>(suite);
  if (!s.creator || !s.buffer || !s.cache || !s.time) return kImportFailed;
  s.path = open->path;
  s.cacheKey = open->frameCacheKey;
  handle->fileHandle = &s.path;
  open->privateData = &s;
  s.lastFrame = -1;
  ++s.opens;
  return kImportDone;
}

ImportResult Fetch(FrameRequestRecord* request) {
  State& s = Get();
  int64_t ticks = 0;
  s.time->TicksPerSecond(&ticks);
  const int64_t n = request->time / (ticks / 25);
  s.lastRequested = n;
  if (n < 0 || n >= kFrames) return kImportFailed;
  if (n == s.lastFrame + 2) {  // one intermediate frame, cached and given back
    FrameHandle temp = nullptr;
    if (MakeAndFill(s, &temp, n - 1) < 0) return kImportFailed;
    s.buffer->ReleaseFrame(temp);
  }
  s.lastFrame = n;
  if (MakeAndFill(s, request->frameSlot, n) < 0) return kImportFailed;
  if (s.releaseSlot) s.buffer->ReleaseFrame(*request->frameSlot);
  return kImportDone;
}

ImportResult Audio(AudioRequestRecord* request) {
  State& s = Get();
  const int64_t start = request->start;
  if (start > kAudioFrames) return kImportAudioStartPastEnd;
  int64_t count = request->framesWanted;
  if (start + count > kAudioFrames) count = kAudioFrames - start;
  count += s.audioExtra;
  for (int c = 0; c < 2; ++c) {
    for (int64_t i = 0; i < count; ++i) request->channelBuffers[c][i] = float(start + i) + c * 0.5f;
  }
  return kImportDone;
}

}  // namespace

ImportResult Entry(ImporterSelector selector, HostStdParms* stdParms, intptr_t param1,
                   intptr_t param2) {
  State& s = Get();
  switch (selector) {
    case kSelOpenFile:
      return Open(stdParms, reinterpret_cast<FileHandleRecord*>(param1),
                  reinterpret_cast<FileOpenRecord*>(param2));
    case kSelFileInfo: {
      auto* info = reinterpret_cast<FileInfoRecord*>(param2);
      if (info->privateData == nullptr) return kImportCannotCreate;
      info->hasVideo = 1;
      info->hasAudio = 1;
      info->width = kWidth;
      info->height = kHeight;
      info->videoRate = 2500;
      info->videoScale = 100;
      info->videoDuration = kFrames * 100;
      info->audioChannels = 2;
      info->audioSampleRate = 48000.0f;
      info->audioSampleType = kSampleFloat32;
      info->audioFrames = kAudioFrames;
      return kImportDone;
    }
    case kSelFetchFrames:
      return Fetch(reinterpret_cast<FrameRequestRecord*>(param2));
    case kSelReadAudio:
      return Audio(reinterpret_cast<AudioRequestRecord*>(param2));
    case kSelReleaseReaders:
      if (reinterpret_cast<State*>(param2) != &s) return kImportFailed;
      ++s.releases;
      return kImportDone;
    case kSelCloseFile:
      if (reinterpret_cast<State*>(param2) != &s) return kImportUnsupported;
      ++s.closes;
      return kImportDone;
    default:
      return kImportUnsupported;
  }
}

}  // namespace fake
