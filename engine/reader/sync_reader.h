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

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "engine/asf/header.h"
#include "engine/index/frame_index.h"
#include "engine/reader/media_type.h"
#include "engine/reader/sample.h"
#include "platform/com/com.h"
#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

// FFmpeg's time base for reader times (kHnsPerSecond, wmsdk.h).
inline constexpr AVRational kHns = {1, static_cast<int>(kHnsPerSecond)};
// ASF stamps are whole milliseconds: a frame stamped up to half of one after t contains t.
inline constexpr int64_t kStampSlack = 5'000;
// Decoded audio is handed out in blocks of at most this many sample frames.
inline constexpr int64_t kMaxAudioBlockFrames = 4096;

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

class ReadAhead;  // read_ahead.h
struct ReadAheadFree {
  void operator()(ReadAhead* r) const;
};

enum class StreamKind { kVideo, kAudio, kOther };

// What a decoded video sample looks like.
struct VideoShape {
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
  uint16_t bitCount = 0;
  int32_t width = 0;
  int32_t height = 0;  // > 0: rows bottom-up
};

// What a decoded audio sample looks like.
struct AudioShape {
  bool isFloat = false;
  uint16_t bits = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t BlockAlign() const { return static_cast<uint16_t>(channels * (bits / 8)); }
};

// How far a decoder's stamps run ahead of the samples they carry, in sample frames. A decoder
// that holds frames back (WMA Pro's frames cross packets; WMA Lossless gives a packet's frames
// once the next one arrives) stamps the frame a packet completes with that packet's time, so
// stamps run ahead by a varying amount of less than a frame on top of a fixed lead. Learnt from
// the first stamped frames of a decode from the stream's start.
struct AudioLead {
  int64_t low = 0, high = 0;                     // the range seen
  int seen = 0;                                  // stamped frames inside that range
  bool learnt = false;                           // enough seen: the range is fixed
  std::vector<int64_t> aheads;                   // of every stamped frame seen
  std::vector<std::pair<int64_t, int>> lengths;  // frame lengths seen, with their counts
  int64_t Centre() const { return low + (high - low) / 2; }
  // A stamp `ahead` of where the samples before it put its frame. Amounts that stay within a
  // frame of each other are the decoder's holding back; one further out is drift or a gap.
  void Observe(int64_t ahead, int64_t frameLength);
  void Length(int64_t frameLength);
  // The codec's frame, which every position from the stream's start is a multiple of: decoders
  // may hand out runs of frames (WMA v2), and a stream's last frame is shorter.
  int64_t Grid() const;
  // The lead that places a frame after a seek: the middle of the amounts within half a frame of
  // their median, the first left out (a fresh decoder's first stamped frame stands apart), so
  // a stray one does not move it.
  int64_t SeekCentre() const;
};

// One stream of the file and its output.
struct Output {
  // Fixed at open.
  uint16_t number = 0;
  int avIndex = -1;
  AVStream* stream = nullptr;
  StreamKind kind = StreamKind::kOther;
  GUID major{};
  uint32_t bitrate = 0;
  int64_t avgTimePerFrame = 0;  // 100-ns units, 0 when neither stated nor measured
  uint16_t sourceBits = 16;     // audio: the source's precision
  uint16_t sourceChannels = 0;
  uint32_t sourceMask = 0;  // audio: the source's speaker mask
  const AVCodec* codec = nullptr;

  // Settings.
  bool discrete = false;
  uint32_t speakerConfig = 0;
  bool typeChosen = false;  // SetOutputProps picked the current type
  MediaType current;
  VideoShape video;
  AudioShape audio;
  bool compressed = false;

  // Reading.
  bool needPosition = true;
  bool discontinuity = false;
  std::deque<PacketPtr> queued;  // read from the demuxer, not yet used
  AVCodecContext* decoder = nullptr;
  bool draining = false;
  SwsContext* sws = nullptr;
  FramePtr picture;  // converted, upright, before its rows go into a sample
  SwrContext* swr = nullptr;
  AVChannelLayout swrIn{};
  int swrInFormat = -1;
  int swrInRate = 0;
  FramePtr frame;  // scratch for the decoder

  // Decoded video around a range start: the frame after the one containing `target`.
  bool seekingFrame = false;
  int64_t target = 0;
  int64_t landedAt = 0;  // where the last positioning seek went
  FramePtr candidate, lookahead;
  bool haveLookahead = false;
  int64_t lastTime = -1;  // of the last decoded frame since positioning, -1 before it
  int64_t lastStep = 0;   // between the last two decoded frames
  bool untimed = false;   // the last decoded frame had no time, nor a frame before it to follow
  // Frames decoded ahead of sequential reads, and how many reads in a row were sequential.
  std::unique_ptr<ReadAhead, ReadAheadFree> readAhead;
  int sequentialReads = 0;

  // Decoded audio, counted in sample frames from time 0.
  int64_t nextFrame = 0;   // the next frame to hand out
  int64_t streamPos = -1;  // where the next decoded frame goes, -1 before the first
  bool fromStart = false;  // decoding from the stream's first packet
  AudioLead lead;
  std::deque<FramePtr> held;     // decoded after a seek, waiting for a frame with a time
  int64_t endFrame = 0;          // silence continues up to here
  std::vector<uint8_t> pending;  // converted, not yet handed out
  int64_t pendingPos = 0;
  int64_t pendingFrames = 0;
  size_t pendingOffset = 0;  // bytes of `pending` already handed out
};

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
