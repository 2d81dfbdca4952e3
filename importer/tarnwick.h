// The importer object: one per file the host has opened.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/audio_handler.h"
#include "host/host.h"
#include "importer/geometry.h"
#include "platform/com/com.h"
#include "platform/kelso/kelso.h"
#include "platform/wmsdk/wmsdk.h"

template <class T>
class HvImportModule {
 public:
  HvImportModule() = default;
  virtual ~HvImportModule() = default;
  virtual void SetStdParms(HostStdParms* parms) { stdParms = parms; }

  HostStdParms* stdParms = nullptr;
};

namespace Tarnwick {

class StatusCallback;

// Where the video reader stands between frame requests: what reading on may go on from.
struct VideoPlace {
  enum class State {
    kUnknown,     // anywhere: the next frame seeks
    kPositioned,  // a range starts at `frame`'s time: the next sample is the picture it shows
    kShowing,     // `shown` is on screen at `frame`; the reader goes on after it
  };
  State state = State::kUnknown;
  uint64_t frame = 0;
  com::ComPtr<INSSBuffer> shown;
  com::ComPtr<INSSBuffer> next;  // read past `frame`'s time, not shown yet
  uint64_t nextTime = 0;

  void Positioned(uint64_t n) {
    Forget();
    state = State::kPositioned;
    frame = n;
  }
  void Forget() {
    state = State::kUnknown;
    shown.Reset();
    next.Reset();
  }
};

class Tarnwick final : public HvImportModule<Tarnwick> {
 public:
  Tarnwick();
  ~Tarnwick() override;
  Tarnwick(const Tarnwick&) = delete;
  Tarnwick& operator=(const Tarnwick&) = delete;

  // Selector handlers.
  ImportResult OpenFile(FileHandleRecord* handle, FileOpenRecord* open);
  ImportResult ReleaseReaders(intptr_t param1);
  ImportResult CloseFile(intptr_t param1);
  ImportResult FillFileInfo(intptr_t param1, FileInfoRecord* info);
  ImportResult FetchFrames(intptr_t param1, FrameRequestRecord* request);
  ImportResult ReadAudio(intptr_t param1, AudioRequestRecord* request);

  // Frame decoding (video/decode_frame.cpp): the reader's failure, or E_UNEXPECTED before an open
  // has set the geometry, NS_E_INVALID_DATA for a sample too short for it, E_FAIL where the
  // host's frame calls fail.
  HRESULT DecodeFrame(FrameHandle* slot, int64_t frameNumber);
  // The frame that stands for `n`: past the end, the last one.
  uint64_t ShownFrame(uint64_t n) const;

  // Geometry and timing (importer/geometry.cpp).
  HRESULT ReadSampleAspect(uint16_t stream, uint32_t& aspectX, uint32_t& aspectY);
  HRESULT EstimateFrameDuration(uint16_t stream, geometry::SampleEstimate& seen);
  HRESULT FindLastSampleTime(uint16_t stream, uint64_t& time);

  // Frame-number index (importer/frame_index.cpp); answers 0 or an ImportResult failure.
  ImportResult BuildFrameIndex(FileOpenRecord* open);

  // The audio handler's read callback (audio/read_audio.cpp).
  static int32_t ReadNextAudioSample(void* context, AudioHandler* handler, int64_t position,
                                     uint32_t framesWanted, uint8_t* destination, uint32_t& frames);

  std::atomic<uint8_t> quietBusy{0};
  std::atomic<uint8_t> indexDone{0};
  AudioHandler audio{kMaxAudioChannels};
  uint32_t frameCacheKey = 0;
  UTF16String filePath;
  // The references the object owns go back when their holders do.
  com::ComPtr<IWMSyncReader> audioReader;
  com::ComPtr<IWMSyncReader> videoReader;
  uint16_t audioStreamNumber = 0xFFFF;
  uint16_t videoStreamNumber = 0xFFFF;
  uint32_t pixelAspectX = 1;
  uint32_t pixelAspectY = 1;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  uint32_t pixelFormat = 0;
  geometry::FrameRate frameRate;
  float audioSampleRate = 0.0f;
  int64_t savedAudioPosition = 0;
  com::ComPtr<IWMIndexer> indexer;
  com::ComPtr<StatusCallback> statusCallback;
  const FrameCacheSuite* frameCacheSuite = nullptr;
  const FrameCreatorSuite* frameCreatorSuite = nullptr;
  const FrameBufferSuite* frameBufferSuite = nullptr;
  const TimeSuite* timeSuite = nullptr;
  int32_t frameCacheId = 0;
  int32_t frameCount = 0;
  int64_t ticksPerFrame = 0;
  int64_t lastFrameNumber = -1;
  VideoPlace videoPlace;
};

}  // namespace Tarnwick
