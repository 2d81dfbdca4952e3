// The synchronous reader: one demuxer per reader (two readers of a file never share a position),
// one output per stream, decoding on FFmpeg. reader.cpp holds the interface surface, the open and
// the formats; reader_decode.cpp positioning, decoding and conversion.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/asf/header.h"
#include "engine/ffmpeg.h"
#include "engine/index/frame_index.h"
#include "engine/reader/media_type.h"
#include "engine/reader/output.h"
#include "engine/reader/sample.h"
#include "platform/com/com.h"
#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

// Immutable facts of the open file that samples and profiles may outlive the reader with.
struct OpenFile;

class SyncReader final : public com::ComObject<SyncReader, IWMSyncReader, IWMHeaderInfo> {
 public:
  SyncReader();

  HRESULT QueryInterface(REFIID iid, void** out) override;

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

 private:
  friend ComObject;
  ~SyncReader();

  void CloseLocked();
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
  std::vector<MediaType> Formats(const Output& o) const;
  HRESULT ApplyType(Output& o, const MediaType& type);
  void ResetConverters(Output& o);
  uint32_t MaxSampleSize(const Output& o) const;

  // reader_decode.cpp
  HRESULT OpenDecoder(Output& o);  // a fresh decoder in place of any old one
  HRESULT Position(Output& o);
  bool SeekToKey(Output& o, int64_t target, int64_t exactKey, int64_t acceptBefore,
                 bool requireKey);
  int64_t Seek(Output& o, int64_t t);
  PacketPtr NextPacket(Output& o);
  bool DecodeNext(Output& o, AVFrame* out);
  HRESULT NextCompressed(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                         uint32_t* flags);
  HRESULT NextVideo(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                    uint32_t* flags);
  // The next frame in decode order, once positioned: the look-ahead or a new one.
  bool NextInSequence(Output& o, AVFrame* out);
  // read_ahead.cpp: NextVideo, with the frames after it decoded ahead on sequential reads.
  HRESULT ReadVideo(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                    uint32_t* flags);
  // Stops every output's read-ahead; `discard` also drops the frames it holds.
  void StopReadAhead(bool discard, const Output* except = nullptr);
  HRESULT NextAudio(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration);
  HRESULT VideoSample(Output& o, AVFrame* frame, INSSBuffer** sample, uint64_t* time,
                      uint64_t* duration, uint32_t* flags);
  bool ConvertAudio(Output& o, AVFrame* frame);
  int64_t StreamStartFrame(const Output& o) const;
  void LearnDecoderLead(Output& o);
  void PlaceAfterSeek(Output& o);
  bool NextAudioFrame(Output& o);
  // Where a decoded frame goes when the one before it ended at `pos` (-1: it is the first of a
  // decode from the start); `learn` learns the decoder's lead from it.
  int64_t PlaceFrame(Output& o, const AVFrame* frame, int64_t pos, bool learn) const;
  // A decoded frame's presentation time, 100-ns units (set as it leaves the decoder).
  int64_t FrameTime(Output& o, const AVFrame* frame) const;
  int64_t FrameEnd(Output& o, const AVFrame* frame) const;
  int64_t PacketTime(const Output& o, const AVPacket* packet) const;
  std::shared_ptr<const FrameIndex> IndexFor(const Output& o);
  // A payload stamped past what the data supports loses its stamp (reader.cpp).
  void ForgetStrayStamp(const Output& o, AVPacket* packet) const;
  // Where the stream's last frame leaves the screen (reader.cpp).
  int64_t LastFrameEnd(Output& o, const AVFrame* last);

  std::mutex mutex_;
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<OpenFile> file_;
  AVFormatContext* format_ = nullptr;
  std::vector<Output> outputs_;
  int activeStream_ = -1;  // avIndex whose packets the demuxer keeps
  uint64_t rangeStart_ = 0;
  int64_t rangeEnd_ = -1;  // -1: to the end
};

struct OpenFile {
  std::string path;  // the media file's bytes (after a playlist)
  std::shared_ptr<const AsfHeader> header;
  int fd = -1;
  AVIOContext* io = nullptr;
  // Reading ends here, not at the file's end, when the data runs to the file's end: a data packet
  // the file holds only in part is no data (-1: the file's end).
  int64_t readEnd = -1;
  int64_t durationHns = 0;
  // Payloads stamped after this are not believed: they pass without a stamp.
  int64_t stampLimit = INT64_MAX;
  ~OpenFile();
};

}  // namespace wmsdk::engine
