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
#include "video/frame_fetcher.h"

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

  // One frame into `slot`, as the frame fetcher decodes it (video/frame_fetcher.h).
  HRESULT DecodeFrame(FrameHandle* slot, int64_t frameNumber);

  // What the video samples tell of geometry and timing (importer/video_probe.h).
  HRESULT ReadSampleAspect(uint16_t stream, uint32_t& aspectX, uint32_t& aspectY);
  HRESULT EstimateFrameDuration(uint16_t stream, geometry::SampleEstimate& seen);
  HRESULT FindLastSampleTime(uint16_t stream, uint64_t& time);

  // Frame-number index (importer/frame_index.cpp); answers 0 or an ImportResult failure.
  ImportResult BuildFrameIndex(FileOpenRecord* open);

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

 private:
  void ForgetVideoPlace();
  // The frame fetcher on this file's video fields (video/fetch_frames.cpp).
  FrameFetcher Fetcher();
};

}  // namespace Tarnwick
