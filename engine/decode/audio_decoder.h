// An audio stream decoded from a demuxer, placed on the grid of sample frames, and handed out in
// blocks of the caller's PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "engine/buffer_pool.h"
#include "engine/decode/audio_placement.h"
#include "engine/decode/codec.h"
#include "engine/demux/demuxer.h"
#include "engine/ffmpeg.h"
#include "engine/stream.h"

namespace wmsdk::engine {

// Decoded audio is handed out in blocks of at most this many sample frames.
inline constexpr int64_t kMaxAudioBlockFrames = 4096;

// What a decoded audio sample looks like.
struct AudioShape {
  bool isFloat = false;
  uint16_t bits = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t BlockAlign() const { return static_cast<uint16_t>(channels * (bits / 8)); }
};

enum class AudioPlacement {
  kStreamStart,  // decoding from the first packet: the next frame goes at the stream's first
                 // sample
  kFromStart,    // decoding from the first packet: frames follow on at `nextDecoded`, and the
                 // decoder's lead is learnt from them
  kAfterSeek,    // entered later: the first frames were placed by the second stamped one
                 // (PlaceAfterSeek); frames follow on at `nextDecoded`
};

// The conversion into the caller's sample format and channels (audio_sample.cpp).
struct AudioConverter {
  AudioConverter() = default;
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;
  ~AudioConverter() { Reset(); }
  void Reset();  // a new output type: the resampler is made anew

  struct Input {
    AVChannelLayout layout{};
    int format = 0;
    int rate = 0;
  };
  SwrContext* swr = nullptr;
  std::optional<Input> input;  // what `swr` was made for
};

// Converted audio not yet handed out.
struct PendingAudio {
  std::vector<uint8_t> bytes;
  int64_t pos = 0;           // the sample frame its first frame goes at
  int64_t frames = 0;        // left to hand out
  size_t offset = 0;         // bytes of `bytes` already handed out
  std::string decodeErrors;  // what the decoder logged making it, for the first block of it
};

class AudioDecoder {
 public:
  // Decodes `facts`'s stream from `demux` (which outlives it); silence goes on up to `endFrame`
  // after the stream ends. `cutData`: the file holds the stream's data only in part.
  AudioDecoder(Demuxer& demux, const StreamFacts& facts, int64_t endFrame, bool cutData);
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // The caller's format: blocks are converted into it from now on.
  void SetShape(const AudioShape& shape) {
    shape_ = shape;
    converter_.Reset();
  }

  // audio_placement.cpp: positions at `t` (the reader's phase left as it is): the next block
  // starts at the sample frame on screen then. Fails when no decoder opens.
  HRESULT Position(int64_t t);
  // Forgets where it stood, for an output read compressed.
  void Unposition();
  // audio_sample.cpp: the next block of at most kMaxAudioBlockFrames, decoded or silence.
  HRESULT Next(BufferPool& pool, SampleBytes* out);

 private:
  // The decoder's lead is still being learnt from the frames it gives.
  bool Learning() const {
    return placement_ != AudioPlacement::kAfterSeek && lead_.state != LeadState::kLearnt;
  }
  bool DecodeNext(AVFrame* out) { return codec_.Next(demux_, facts_, out); }
  void Seek(int64_t t);
  int64_t StreamStartFrame() const;
  void LearnDecoderLag();
  void LearnDecoderLead();
  void PlaceAfterSeek();
  // Where a decoded frame goes when the one before it ended at `pos`; `learn` learns the
  // decoder's lead from it.
  int64_t PlaceFrame(const AVFrame* frame, int64_t pos, bool learn);
  bool NextFrame();
  bool Convert(AVFrame* frame);

  Demuxer& demux_;
  const StreamFacts facts_;
  AudioShape shape_;
  Codec codec_;
  AudioConverter converter_;
  AudioPlacement placement_ = AudioPlacement::kStreamStart;
  int64_t nextDecoded_ = 0;  // where the next decoded frame goes, unless kStreamStart
  int64_t nextFrame_ = 0;    // the next sample frame to hand out, counted from time 0
  const int64_t endFrame_;   // silence continues up to here
  AudioLead lead_;
  bool lagLearnt_ = false;     // the decoder's lag in packets (codec.lag) is learnt
  std::deque<FramePtr> held_;  // decoded after a seek, waiting for a frame with a time
  PendingAudio pending_;
  FramePtr frame_;  // scratch for the decoder
};

}  // namespace wmsdk::engine
