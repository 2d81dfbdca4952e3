// A small plug-in written against the host ABI alone, for testing the host side without the
// real importer: it acquires the suites, makes and caches frames, and fills audio buffers.
#pragma once

#include <string>

#include "host/host.h"

namespace fake {

inline constexpr int kWidth = 8, kHeight = 4;
inline constexpr int64_t kAudioFrames = 1000;

struct State {
  const FrameCreatorSuite* creator = nullptr;
  const FrameBufferSuite* buffer = nullptr;
  const FrameCacheSuite* cache = nullptr;
  const TimeSuite* time = nullptr;
  std::u16string path;  // what the last open received
  uint32_t cacheKey = 0;
  int64_t lastFrame = -1;
  int64_t lastRequested = -2;
  int opens = 0, releases = 0, closes = 0;
  int audioExtra = 0;        // frames written past what was asked (to prove the guard)
  bool releaseSlot = false;  // misbehave: give back the host's frame as well
  int channels = 2;
  int frames = 10;
  int64_t audioFrames = kAudioFrames;
  int64_t failFrame = -1;    // a fetch of this frame fails
  int64_t failAudioAt = -1;  // a read of audio from this sample frame on fails
  int delayMs = 0;           // each fetch and audio read takes this long (a job to interrupt)
  bool video = true;
  ImportResult openResult = kImportDone;  // what the open answers
};

// The fake as a library of its own reads its set-up from the environment at each open:
// FAKE_OPEN_RESULT, FAKE_CHANNELS, FAKE_FRAMES, FAKE_AUDIO_FRAMES, FAKE_FAIL_FRAME,
// FAKE_FAIL_AUDIO_AT, FAKE_DELAY_MS, FAKE_NO_VIDEO.
void ConfigureFromEnvironment(State& state);

// Reset before each use; the entry reads and writes it.
State& Get();
ImportResult Entry(ImporterSelector selector, HostStdParms* stdParms, intptr_t param1,
                   intptr_t param2);

// The pixel the fake writes at (x, memory row r) of frame n.
inline uint32_t Pixel(int64_t n, int r, int x) {
  return 0xFF000000u | (uint32_t(n & 0xFF) << 16) | (uint32_t(r & 0xFF) << 8) | uint32_t(x & 0xFF);
}

// The sample the fake delivers at sample frame i of host channel c.
inline float Sample(int64_t i, int c) { return float(i) + float(c) * 0.125f; }

}  // namespace fake
