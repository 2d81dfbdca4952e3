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

// Holds what one opened file needs between host calls: a base that keeps the host's parameter
// block, and an importer with its readers, stream facts and frame index values. The importer keeps
// its reader, indexer and callback references as raw pointers, so each must be released exactly
// once. Releasing the readers leaves the other fields in place; the destructor lets go of whatever
// is still held.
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

// The host's suites every request after the open goes through: borrowed, never released.
struct HostSuites {
  const FrameCacheSuite* frameCache = nullptr;
  const FrameCreatorSuite* frameCreator = nullptr;
  const FrameBufferSuite* frameBuffer = nullptr;
  const TimeSuite* time = nullptr;
};

// The video half of an open file: its reader and stream, what the open found of its geometry
// and timing, and where the reader stands between frame requests.
struct VideoTrack {
  com::ComPtr<IWMSyncReader> reader;  // owned
  uint16_t stream = 0xFFFF;           // none
  int32_t width = 0;
  int32_t height = 0;
  uint32_t pixelFormat = 0;
  uint32_t aspectX = 1;  // pixel aspect, x : y
  uint32_t aspectY = 1;
  geometry::FrameRate rate;
  int32_t frameCount = 0;
  uint64_t lastPictureTime = 0;  // the latest stamp the open found (100 ns)
  int64_t ticksPerFrame = 0;
  uint32_t cacheKey = 0;  // the host's frame-cache key and id for this file
  int32_t cacheId = 0;
  int64_t lastFrameNumber = -1;  // the frame last decoded, -1 for none
  VideoPlace place;
};

// The audio half: its reader and stream, the handler that converts its samples, and the
// position kept while the readers are released.
struct AudioTrack {
  com::ComPtr<IWMSyncReader> reader;  // owned
  uint16_t stream = 0xFFFF;           // none
  AudioHandler handler{kMaxAudioChannels};
  float sampleRate = 0.0f;
  int64_t savedPosition = 0;
};

// The frame-number index built for a stream that does not count its frames, once in the
// object's life, and the callback its indexer reports the end to.
struct FrameIndexing {
  com::ComPtr<IWMIndexer> indexer;       // owned
  com::ComPtr<StatusCallback> callback;  // owned
  std::atomic<uint8_t> done{0};          // set by the callback's thread
};

// Builds the index of `stream` of the file at `path` (`filePath`, as the open keeps it), waits
// for its end, and opens both readers again so that they see it. 0, or an ImportResult failure
// (importer/frame_index.cpp).
ImportResult BuildFrameIndex(const char16_t* path, const UTF16String& filePath, uint16_t stream,
                             FrameIndexing& indexing, IWMSyncReader& video, IWMSyncReader& audio);

class Tarnwick final : public HvImportModule<Tarnwick> {
 public:
  Tarnwick();
  ~Tarnwick() override;
  // A copy would share the raw reader, indexer and callback pointers, and the second destructor
  // would release them again.
  Tarnwick(const Tarnwick&) = delete;
  Tarnwick& operator=(const Tarnwick&) = delete;

  // Selector handlers.
  ImportResult OpenFile(FileHandleRecord* handle, FileOpenRecord* open);
  // While one call is running, quietBusy makes another return kImportDone at once, possibly before
  // the readers are gone.
  ImportResult ReleaseReaders(intptr_t param1);
  ImportResult CloseFile(intptr_t param1);
  ImportResult FillFileInfo(intptr_t param1, FileInfoRecord* info);
  ImportResult FetchFrames(intptr_t param1, FrameRequestRecord* request);
  ImportResult ReadAudio(intptr_t param1, AudioRequestRecord* request);

  // One frame into `slot`, as the frame fetcher decodes it (video/frame_fetcher.h).
  HRESULT DecodeFrame(FrameHandle* slot, int64_t frameNumber);

  // True while ReleaseReaders runs on this object.
  bool Releasing() const { return quietBusy_ != 0; }
  UTF16String filePath;  // the path the last open was given
  VideoTrack video;
  AudioTrack audio;
  HostSuites suites;
  FrameIndexing indexing;

 private:
  void ForgetVideoPlace();
  // The frame fetcher on this file's video track (video/fetch_frames.cpp).
  FrameFetcher Fetcher();

  std::atomic<uint8_t> quietBusy_{0};
};

}  // namespace Tarnwick
