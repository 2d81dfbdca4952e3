// A video stream decoded from a demuxer: it positions itself at a time (with the file's frame
// index), gives the frames that follow in order (decoding ahead, and on lanes, for playback),
// and turns a frame into a sample of the caller's bitmap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/buffer_pool.h"
#include "engine/decode/codec.h"
#include "engine/demux/demuxer.h"
#include "engine/demux/file.h"
#include "engine/ffmpeg.h"
#include "engine/index/frame_index.h"
#include "engine/stream.h"

namespace wmsdk::engine {

class ReadAhead;  // read_ahead.h
struct ReadAheadFree {
  void operator()(ReadAhead* r) const;
};
class Leapfrog;  // leapfrog.h
struct LeapfrogFree {
  void operator()(Leapfrog* l) const;
};
class LeapfrogSource;  // leapfrog.h
// Opens a decoder of its own on the same file and stream, for a lane (null when it cannot).
using LaneOpener = std::function<std::unique_ptr<LeapfrogSource>()>;

// What a decoded video sample looks like.
struct VideoShape {
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
  uint16_t bitCount = 0;
  int32_t width = 0;
  int32_t height = 0;  // > 0: rows bottom-up
};

enum class VideoPosition {
  kSequential,     // frames come from the decoder (or the read-ahead) in order
  kSeekingFrame,   // the next read decodes up to the frame on screen at `target`
  kLookaheadHeld,  // the frame after the one given waits in `lookahead`
};

// The conversion into the caller's pixel format and size (video_sample.cpp).
struct VideoConverter {
  VideoConverter() = default;
  VideoConverter(const VideoConverter&) = delete;
  VideoConverter& operator=(const VideoConverter&) = delete;
  ~VideoConverter() { Reset(); }
  void Reset();  // a new output type: the scaler is made anew

  SwsContext* sws = nullptr;
  FramePtr picture;  // converted, upright, before its rows go into a sample
  // Whether `sws` converts straight into a sample's rows with the bytes it gives `picture`: found
  // once for each conversion, on noise (video_sample.cpp).
  enum class Direct { kUnknown, kSame, kDiffers };
  struct Shape {  // what `direct` was found for
    int sourceWidth = 0, sourceHeight = 0, sourceFormat = -1;
    int width = 0, height = 0;  // negative height: the sample's rows run bottom-up
    int format = -1;
    bool operator==(const Shape&) const = default;
  };
  Direct direct = Direct::kUnknown;
  Shape probed;
};

class VideoDecoder {
 public:
  // Decodes `facts`'s stream from `demux` (which outlives it), a stream of `file`. `openLane`
  // opens the decoders of lanes for playback (null: the decoder plays alone).
  VideoDecoder(Demuxer& demux, const StreamFacts& facts, std::shared_ptr<const OpenFile> file,
               LaneOpener openLane);
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;
  ~VideoDecoder();

  // The picture the open decoded to look at the stream, taken over by the first decode.
  void Adopt(FirstPicture first) { codec_.Adopt(std::move(first)); }
  // Every decoder opened from now on takes its pictures from `pool`, which outlives them; until
  // then from this decoder's own, which outlives its seeks.
  void TakePicturesFrom(PicturePool* pool) { codec_.pictures = pool; }
  // Its own pictures, for a reader woken from idle to make ahead (reader/idle.cpp).
  std::shared_ptr<PicturePool> Pictures() const { return pictures_; }

  // video_seek.cpp: positions a fresh decoder at `t` (the phase of the reader left as it is);
  // the next frame is the one on screen at `t`. Fails when no decoder opens.
  HRESULT Position(int64_t t);
  // Forgets where it stood, for an output read compressed; `landedAt`: where that seek went.
  void Unposition();
  void Landed(int64_t at) { landedAt_ = at; }
  // The frame the next read gives, decoded: `*deliver` is one of the decoder's frames, to be
  // unref'd once used; false when there is none.
  bool NextFrame(AVFrame** deliver);
  // The next frame in decode order, once positioned: the look-ahead or a new one.
  bool NextInSequence(AVFrame* out);

  // read_ahead.cpp: the next frame as a sample of `shape`, with the frames after it decoded
  // ahead on sequential reads, and on lanes up to `rangeEnd`.
  HRESULT Read(const VideoShape& shape, BufferPool& pool, std::optional<int64_t> rangeEnd,
               SampleBytes* out);
  // Stops reading ahead; `discard` also drops the frames it holds.
  void StopAhead(bool discard);

  // video_sample.cpp: a decoded frame as the caller's bitmap.
  HRESULT ToSample(AVFrame* frame, const VideoShape& shape, BufferPool& pool, SampleBytes* out);
  void ResetConverter() { converter_.Reset(); }  // a new output type

  // reader/idle.cpp: lets the decoder and its pictures go; `resume`: the next read seeks the
  // frame given last and goes on after it.
  void LetGo(bool resume);

 private:
  void Reset();  // kSequential, the frames kept around a seek dropped
  std::shared_ptr<const FrameIndex> Index() const;
  bool DecodeNext(AVFrame* out) { return codec_.Next(demux_, facts_, out); }
  // `indexed`: the frame index gave `exactKey`; `history`: the decoder's key frames lean on the
  // frames before them, and `historyKey` (with the index) is the key frame they lead up to.
  void Seek(int64_t t, int64_t exactKey, bool indexed, bool history, int64_t historyKey);
  // Landed on the group before the key frame stamped `key`: keeps only the packets from which
  // the key frame decodes as in sequence, read and not decoded.
  void TrimHistory(int64_t key);
  // Where the stream's last frame leaves the screen.
  int64_t LastFrameEnd(const AVFrame* last);
  HRESULT Next(const VideoShape& shape, BufferPool& pool, SampleBytes* out);
  // The read after a release: the decoder seeks the frame given last and stands after it.
  void Resume();
  void DiscardAhead();
  // leapfrog.cpp: lanes on the groups of pictures ahead, where they give the sequential frames
  // and memory and processors allow.
  void StartLeapfrog(std::optional<int64_t> rangeEnd);
  // The frame after the last given, in sequence: this decoder up to where the lanes take over,
  // then theirs.
  bool LeapfrogNext(AVFrame* out);

  Demuxer& demux_;
  const StreamFacts facts_;
  const std::shared_ptr<const OpenFile> file_;
  const LaneOpener openLane_;

  std::shared_ptr<PicturePool> pictures_;  // before the codec, which takes from it
  Codec codec_;
  VideoConverter converter_;
  VideoPosition position_ = VideoPosition::kSequential;
  int64_t target_ = 0;       // kSeekingFrame: the range start
  int64_t landedAt_ = 0;     // where the last positioning seek went
  FramePtr frame_;           // scratch for the decoder
  FramePtr candidate_;       // kSeekingFrame: the last frame starting at or before `target`
  FramePtr lookahead_;       // kLookaheadHeld: the frame after the one given
  int sequentialReads_ = 0;  // reads in a row since positioning; reading ahead starts at 2
  bool fromStart_ = false;   // they began at the stream's start
  int64_t lastGiven_ = 0;    // the time of the frame given last
  // Let go while idle: the next read goes on after the frame stamped so.
  std::optional<int64_t> resumeAfter_;
  // Lanes on the runs of groups ahead (leapfrog.cpp), tried once per position: from
  // the key frame stamped `handover` on, once `handedOver`, the frames are its.
  bool leapfrogTried_ = false;
  bool handedOver_ = false;
  int64_t handover_ = -1;
  std::unique_ptr<Leapfrog, LeapfrogFree> leapfrog_;
  // Frames decoded ahead of sequential reads. Last, so that it goes first: its thread decodes
  // with `codec_`.
  std::unique_ptr<ReadAhead, ReadAheadFree> readAhead_;
};

}  // namespace wmsdk::engine
