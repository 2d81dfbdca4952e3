// An audio stream decoded, converted to the caller's PCM, and placed on the grid of sample
// frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/decode/audio_placement.h"
#include "engine/decode/codec.h"
#include "engine/ffmpeg.h"

namespace wmsdk::engine {

// Decoded audio is handed out in blocks of at most this many sample frames.
inline constexpr int64_t kMaxAudioBlockFrames = 4096;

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
  int64_t pos = 0;     // the sample frame its first frame goes at
  int64_t frames = 0;  // left to hand out
  size_t offset = 0;   // bytes of `bytes` already handed out
};

struct AudioDecoder {
  AudioDecoder();
  // The decoder's lead is still being learnt from the frames it gives.
  bool Learning() const {
    return placement != AudioPlacement::kAfterSeek && lead.state != LeadState::kLearnt;
  }

  Codec codec;
  AudioConverter converter;
  AudioPlacement placement = AudioPlacement::kStreamStart;
  int64_t nextDecoded = 0;  // where the next decoded frame goes, unless kStreamStart
  int64_t nextFrame = 0;    // the next sample frame to hand out, counted from time 0
  int64_t endFrame = 0;     // silence continues up to here
  AudioLead lead;
  bool lagLearnt = false;     // the decoder's lag in packets (codec.lag) is learnt
  std::deque<FramePtr> held;  // decoded after a seek, waiting for a frame with a time
  PendingAudio pending;
  FramePtr frame;  // scratch for the decoder
};

}  // namespace wmsdk::engine
