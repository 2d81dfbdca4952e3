// The synchronous reader: one demuxer per reader (two readers of a file never share a position),
// one output per stream, decoding on FFmpeg. sync_reader.cpp holds the interface surface; the
// members below are grouped by the file that holds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/asf/header.h"
#include "engine/demux/demuxer.h"
#include "engine/demux/file.h"
#include "engine/ffmpeg.h"
#include "engine/index/frame_index.h"
#include "engine/reader/media_type.h"
#include "engine/reader/output.h"
#include "engine/reader/sample.h"
#include "platform/com/com.h"
#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

// reader/open.cpp: what opening a media file finds: the file, its streams, and what the open's
// look at each video stream decoded (by stream; taken over by its decoder's first decode).
struct OpenedData {
  std::shared_ptr<OpenFile> file;
  std::vector<StreamFacts> streams;
  std::vector<FirstPicture> firsts;
  bool cut = false;  // the file holds its data only in part
};
// Opens the media file `media` (a playlist already resolved) onto `demux`; `entry` names it in
// errors. A reader's open and a lane's are one.
HRESULT OpenData(const std::string& media, const std::string& entry, Demuxer& demux,
                 OpenedData* out);
// A lane for the video stream `stream` of the file at `path`: a demuxer and a decoder of its own.
std::unique_ptr<LeapfrogSource> OpenLane(const std::string& path, uint16_t stream);

class SyncReader final
    : public com::ComObject<SyncReader, IWMSyncReader, IWMHeaderInfo, IWMReaderIdle> {
 public:
  SyncReader();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;

  HRESULT Open(const char16_t* path) override;
  HRESULT Close() override;
  HRESULT SetRange(uint64_t start, int64_t duration) override;
  HRESULT GetNextSample(uint16_t stream, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                        uint32_t* flags, uint32_t* output, uint16_t* streamOut) override;
  HRESULT GetStreamSelected(uint16_t stream, WMStreamSelection* selection) override;
  HRESULT SetReadStreamSamples(uint16_t stream, BOOL compressed) override;
  HRESULT SetOutputSetting(uint32_t output, const char16_t* name, WMAttrType type,
                           const uint8_t* value, uint16_t length) override;
  HRESULT GetOutputCount(uint32_t* count) override;
  HRESULT GetOutputProps(uint32_t output, IWMOutputMediaProps** props) override;
  HRESULT SetOutputProps(uint32_t output, IWMOutputMediaProps* props) override;
  HRESULT GetOutputFormatCount(uint32_t output, uint32_t* count) override;
  HRESULT GetOutputFormat(uint32_t output, uint32_t index, IWMOutputMediaProps** props) override;
  HRESULT GetOutputNumberForStream(uint16_t stream, uint32_t* output) override;
  HRESULT GetMaxOutputSampleSize(uint32_t output, uint32_t* max) override;

  HRESULT GetAttributeByName(uint16_t* stream, const char16_t* name, WMAttrType* type,
                             uint8_t* value, uint16_t* length) override;

  HRESULT SetIdleListener(IWMReaderIdleListener* listener) override;  // reader/idle.cpp

 private:
  friend ComObject;
  friend class IdleReaper;  // reader/idle.cpp
  ~SyncReader();

  void CloseLocked();
  // Opens the media file `media` (a playlist already resolved); `entry` names it in errors.
  HRESULT OpenMedia(const std::string& media, const std::string& entry);
  Output* OutputFor(uint16_t stream);
  Output* OutputAt(uint32_t output);
  // Runs `f` under the lock on an open reader's output (by number) or stream (by stream number).
  template <class F>
  HRESULT WithOutput(uint32_t output, F&& f) {
    std::lock_guard lock(mutex_);
    if (!file_) return NS_E_INVALID_REQUEST;
    Output* o = OutputAt(output);
    return o ? f(*o) : E_INVALIDARG;
  }
  template <class F>
  HRESULT WithStream(uint16_t stream, F&& f) {
    std::lock_guard lock(mutex_);
    if (!file_) return NS_E_INVALID_REQUEST;
    Output* o = OutputFor(stream);
    return o ? f(*o) : E_INVALIDARG;
  }
  // reader/formats.cpp: the formats an output offers and the one it is set to.
  std::vector<MediaType> Formats(const Output& o) const;
  HRESULT ApplyType(Output& o, const MediaType& type);
  void ResetConverters(Output& o);
  uint32_t MaxSampleSize(const Output& o) const;

  // reader/position.cpp: positions an output at the range start, then its decoder does (or the
  // demuxer, for samples as the file holds them).
  HRESULT Position(Output& o);
  HRESULT PositionAt(Output& o, int64_t t);  // at `t`, the phase left as it is

  // reader/attributes.cpp
  std::shared_ptr<const FrameIndex> IndexFor(const Output& o);

  // Stops every output's read-ahead; `discard` also drops the frames it holds.
  void StopReadAhead(bool discard, const Output* except = nullptr);

  // reader/idle.cpp: a reader not read for a while lets its video decoders and their pictures
  // go; the next read brings them back where it stood. Under the lock.
  void Register();
  void Unregister();
  void Used();  // a read: the decoders are in use
  std::chrono::steady_clock::time_point ReleaseIfIdle(std::chrono::steady_clock::time_point now,
                                                      std::chrono::milliseconds after,
                                                      bool* released);
  // Tells the listener, when it is owed the news; false while it is busy.
  bool TellListener();

  std::mutex mutex_;
  std::chrono::steady_clock::time_point lastUse_;
  bool holding_ = false;                       // decoders may hold pictures since the last release
  IWMReaderIdleListener* listener_ = nullptr;  // cleared by Close
  bool tellListener_ = false;                  // released, and the listener not told yet
  bool woken_ = false;                         // released: the next read is the first since
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<OpenFile> file_;
  std::vector<Output> outputs_;
  Demuxer demux_;
  uint64_t rangeStart_ = 0;
  std::optional<int64_t> rangeEnd_;  // none: to the end
};

}  // namespace wmsdk::engine
