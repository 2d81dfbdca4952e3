// An importer object wired by hand to a scripted video reader and the hostkit suites, so each
// test sets exactly the geometry, rate and samples it is about.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "hostkit/hostkit.h"
#include "importer/tarnwick.h"
#include "tests/support/scripted_reader.h"

namespace videotest {

inline constexpr uint16_t kStream = 1;
inline constexpr int32_t kWidth = 4;
inline constexpr int32_t kHeight = 3;
inline constexpr uint64_t kFrameTime = 400000;  // 25 fps in 100-ns units

inline ImportResult NoEntry(ImporterSelector, HostStdParms*, intptr_t, intptr_t) {
  return kImportUnsupported;
}

// A decoded sample whose every pixel byte is `fill` (alpha included), `rowBytes` per row.
inline scripted::Sample Picture(uint64_t time, uint8_t fill, uint32_t rowBytes = kWidth * 4,
                                int32_t rows = kHeight) {
  scripted::Sample s;
  s.time = time;
  s.duration = kFrameTime;
  s.bytes.assign(size_t(rowBytes) * size_t(rows), fill);
  return s;
}

// The time of a position in frames, rounded to the reader's unit.
inline uint64_t TimeOf(double frames) {
  return uint64_t(std::llround(frames * double(kFrameTime)));
}

// Frames k = 0..count-1 at (k + offset) frames, the k-th filled with k (those that would lie
// before time 0 are left out).
inline std::vector<scripted::Sample> Pictures(int count, double offset = 0.0) {
  std::vector<scripted::Sample> list;
  for (int k = 0; k < count; ++k)
    if (k + offset >= 0) list.push_back(Picture(TimeOf(k + offset), uint8_t(k)));
  return list;
}

inline scripted::Script VideoScript(std::vector<scripted::Sample> decoded) {
  scripted::Script script;
  scripted::Stream video = scripted::VideoStream(kStream, 1000000, kWidth, kHeight);
  video.decoded = std::move(decoded);
  script.streams.push_back(std::move(video));
  return script;
}

template <class Suite>
const Suite* Acquire(hostkit::Host& host, const char* name, int32_t version) {
  const void* suite = nullptr;
  host.stdParms()->callbacks->utilities->GetSuiteBroker()->AcquireSuite(name, version, &suite);
  return static_cast<const Suite*>(suite);
}

class VideoTest : public ::testing::Test {
 protected:
  void Start(scripted::Script script, int32_t frameCount = 50,
             Tarnwick::geometry::FrameRate frameRate = {2500, 100}) {
    harness = std::make_unique<scripted::Harness>(std::move(script));
    ASSERT_EQ(S_OK, WMCreateSyncReader(nullptr, 0, object.video.reader.ReleaseAndGetAddressOf()));
    ASSERT_EQ(S_OK, object.video.reader->Open(u"/video.wmv"));
    object.video.stream = kStream;
    object.video.rate = frameRate;
    object.video.frameCount = frameCount;
    object.video.width = kWidth;
    object.video.height = kHeight;
    object.video.pixelFormat = kPixelFormatBGRA;
    object.video.aspectX = 10;
    object.video.aspectY = 11;
    object.video.ticksPerFrame = hostkit::TicksPerFrame(frameRate.rate, frameRate.scale);
    object.video.cacheKey = 0x77;
    object.suites.frameCreator =
        Acquire<FrameCreatorSuite>(host, kFrameCreatorSuiteName, kFrameCreatorSuiteVersion);
    object.suites.frameBuffer =
        Acquire<FrameBufferSuite>(host, kFrameBufferSuiteName, kFrameBufferSuiteVersion);
    object.suites.frameCache =
        Acquire<FrameCacheSuite>(host, kFrameCacheSuiteName, kFrameCacheSuiteVersion);
    host.ClearCalls();
  }

  void TearDown() override {
    object.video.place.Forget();  // the pictures it holds go back before the reader's check
    object.video.reader.Reset();
    harness.reset();
  }

  // Moves the reader so that its next sample is the one at `time`, outside the counts.
  void PositionAt(uint64_t time) {
    ASSERT_EQ(S_OK, object.video.reader->SetRange(time, 0));
    seeksBefore = harness->Count("reader0.SetRange");
    readsBefore = harness->Count("reader0.GetNextSample");
  }
  // Leaves the object as after showing frame `last` (-1: as the open leaves it, positioned for
  // frame 0), so the next frame reads on; the counts and the host's calls start afresh.
  void ShowFrame(int64_t last) {
    object.video.lastFrameNumber = last;
    if (last < 0) {
      PositionAt(0);
      object.video.place.Positioned(0);
    } else {
      PositionAt(uint64_t(last) * kFrameTime);
      object.video.place.Positioned(uint64_t(last));
      FrameHandle frame = nullptr;
      ASSERT_EQ(0, object.DecodeFrame(&frame, last));
      object.suites.frameBuffer->ReleaseFrame(frame);
      seeksBefore = harness->Count("reader0.SetRange");
      readsBefore = harness->Count("reader0.GetNextSample");
    }
    host.ClearCalls();
  }
  int Seeks() const { return harness->Count("reader0.SetRange") - seeksBefore; }
  int Reads() const { return harness->Count("reader0.GetNextSample") - readsBefore; }
  std::vector<uint64_t> SeekTimes() const {
    std::vector<uint64_t> all = harness->Reader(0).ranges;
    return std::vector<uint64_t>(all.begin() + seeksBefore, all.end());
  }

  // The fill byte of a frame made by the host (its first blue byte).
  static int FillOf(FrameHandle frame) {
    return frame ? reinterpret_cast<hostkit::Frame*>(frame)->data()[0] : -1;
  }

  hostkit::Host host{&NoEntry};
  std::unique_ptr<scripted::Harness> harness;
  Tarnwick::Tarnwick object;
  int seeksBefore = 0;
  int readsBefore = 0;
};

}  // namespace videotest
