/*
 * Answers the host's selectors from one shared State, so a test can set the fake's behaviour
 * before a call and read its counters afterwards. Entry picks the case by selector and casts the
 * two parameters to the records that Open, Fetch and Audio work on. An open has to come before a
 * fetch, because it stores the suite tables that frames and ticks are reached through. It also
 * hands out the State's address as private data, which release and close compare. With FAKE_SHARED
 * defined, the code exports an entry symbol as well and reads its settings from the environment at
 * each open.
 */
#include "fake_plugin.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace fake {

// An unset variable leaves the open result, channels, frames and audio length as they are, but
// puts the other settings back to their defaults. Text that is not a number reads as 0, so a
// malformed FAKE_FAIL_FRAME makes frame 0 fail.
void ConfigureFromEnvironment(State& s) {
  const auto number = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
  };
  s.openResult = number("FAKE_OPEN_RESULT", s.openResult);
  s.channels = number("FAKE_CHANNELS", s.channels);
  s.frames = number("FAKE_FRAMES", s.frames);
  s.video = number("FAKE_NO_VIDEO", 0) == 0;
  s.failFrame = number("FAKE_FAIL_FRAME", -1);
  if (const char* v = std::getenv("FAKE_AUDIO_FRAMES")) s.audioFrames = std::atoll(v);
  s.failAudioAt = number("FAKE_FAIL_AUDIO_AT", -1);
  s.delayMs = number("FAKE_DELAY_MS", 0);
}

// The State lives at one address until the program ends, so the pointers that Open hands out
// survive a reset by assignment.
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
      // Copied bytewise because a row need not start at a multiple of four: the host chooses the
      // stride.
      std::memcpy(pixels + r * stride + x * 4, &p, 4);
    }
  }
  // The result is ignored, so a store the host refuses does not fail the fetch.
  s.cache->StoreCachedFrame(s.cacheKey, 0, *slot, int32_t(n), 0, 0);
  return 0;
}

ImportResult Open(HostStdParms* stdParms, FileHandleRecord* handle, FileOpenRecord* open) {
  State& s = Get();
#ifdef FAKE_SHARED
  ConfigureFromEnvironment(s);
#endif
  if (s.openResult != kImportDone) return s.openResult;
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
  // The statuses are not looked at: a refused suite shows up here as a null table, which relies on
  // the broker writing null when it fails.
  if (!s.creator || !s.buffer || !s.cache || !s.time) return kImportFailed;
  s.path = open->path;
  s.cacheKey = open->frameCacheKey;
  handle->fileHandle = &s.path;
  open->privateData = &s;
  // With -1 here, a first fetch of frame 1 counts as a jump of two and makes frame 0 on the way.
  s.lastFrame = -1;
  ++s.opens;
  return kImportDone;
}

void Delay(const State& s) {
  if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
}

ImportResult Fetch(FrameRequestRecord* request) {
  State& s = Get();
  Delay(s);
  int64_t ticks = 0;
  s.time->TicksPerSecond(&ticks);
  // At 705,600,000 ticks a second a frame lasts 28,224,000, and the division truncates: 84,672,000
  // gives frame 3, one tick less gives frame 2.
  const int64_t n = request->time / (ticks / 25);
  s.lastRequested = n;
  if (n < 0 || n >= s.frames || n == s.failFrame) return kImportFailed;
  if (n == s.lastFrame + 2) {  // one intermediate frame, cached and given back
    FrameHandle temp = nullptr;
    if (MakeAndFill(s, &temp, n - 1) < 0) return kImportFailed;
    s.buffer->ReleaseFrame(temp);
  }
  // Set before the frame is made, so a failure still moves it: after a failed frame 1, asking for
  // frame 2 is no jump.
  s.lastFrame = n;
  if (MakeAndFill(s, request->frameSlot, n) < 0) return kImportFailed;
  if (s.releaseSlot) s.buffer->ReleaseFrame(*request->frameSlot);
  return kImportDone;
}

ImportResult Audio(AudioRequestRecord* request) {
  State& s = Get();
  Delay(s);
  const int64_t start = request->start;
  // A start exactly at the end is accepted and delivers nothing.
  if (start > s.audioFrames) return kImportAudioStartPastEnd;
  // Tests the length asked for, before it is cut: with failAudioAt 500, 16 frames from 484 pass
  // and from 485 fail.
  if (s.failAudioAt >= 0 && start + request->framesWanted > s.failAudioAt) return kImportFailed;
  int64_t count = request->framesWanted;
  if (start + count > s.audioFrames) count = s.audioFrames - start;
  // Added after the cut, so it passes the end of the buffer only when the read was not shortened
  // by more than this.
  count += s.audioExtra;
  for (int c = 0; c < s.channels; ++c) {
    for (int64_t i = 0; i < count; ++i) request->channelBuffers[c][i] = Sample(start + i, c);
  }
  return kImportDone;
}

}  // namespace

ImportResult Entry(ImporterSelector selector, HostStdParms* stdParms, intptr_t param1,
                   intptr_t param2) {
  State& s = Get();
  switch (selector) {
    case kSelStartup:
    case kSelShutdown:
      return kImportDone;
    case kSelDescribeFormat: {
      if (param1 != 0) return kImportBadIndex;
      auto* d = reinterpret_cast<FormatDescriptionRecord*>(param2);
      d->formatCode = 0x46414B45;  // FAKE
      d->flags = 1;
      std::strcpy(d->displayName, "Fake Media");
      std::strcpy(d->shortName, "FAKE");
      // Nine bytes take in the literal's own terminator, so the list ends in two nulls; a string
      // copy would stop after the first extension.
      std::memcpy(d->extensions, "fk1\0fk2\0", 9);
      return kImportDone;
    }
    case kSelOpenFile:
      return Open(stdParms, reinterpret_cast<FileHandleRecord*>(param1),
                  reinterpret_cast<FileOpenRecord*>(param2));
    case kSelFileInfo: {
      auto* info = reinterpret_cast<FileInfoRecord*>(param2);
      if (info->privateData == nullptr) return kImportCannotCreate;
      if (s.video) {
        info->hasVideo = 1;
        info->width = kWidth;
        info->height = kHeight;
        info->pixelAspectX = 1;
        info->pixelAspectY = 1;
        info->videoRate = 2500;
        info->videoScale = 100;
        // The duration counts in units of the scale: 10 frames give 1000, at 2500/100 = 25 frames
        // a second.
        info->videoDuration = uint32_t(s.frames) * 100;
      }
      info->hasAudio = 1;
      info->audioChannels = uint32_t(s.channels);
      info->audioSampleRate = 48000.0f;
      info->audioSampleType = kSampleFloat32;
      info->audioFrames = s.audioFrames;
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

#ifdef FAKE_SHARED
// C linkage keeps the name unmangled for lookup, and default visibility exports it even from a
// build that hides symbols.
extern "C" __attribute__((visibility("default"))) ImportResult xImportEntry(
    ImporterSelector selector, HostStdParms* stdParms, intptr_t param1, intptr_t param2) {
  return fake::Entry(selector, stdParms, param1, param2);
}
#endif
