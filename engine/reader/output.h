// One stream of the file and its output: what the file says of it, what the caller chose, and
// where reading stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "engine/decode/audio_decoder.h"
#include "engine/decode/video_decoder.h"
#include "engine/ffmpeg.h"
#include "engine/reader/media_type.h"
#include "engine/stream.h"

namespace wmsdk::engine {

// An output carries at most this many channels.
inline constexpr int kMaxChannels = 8;

// What the caller chose for an output (its switches stay switches).
struct OutputSettings {
  bool discrete = false;  // EnableDiscreteOutput
  uint32_t speakerConfig = 0;
  bool typeChosen = false;  // SetOutputProps picked `current`
  MediaType current;
  VideoShape video;
  AudioShape audio;
  bool compressed = false;  // SetReadStreamSamples
};

// Where reading stands.
enum class ReadPhase {
  kUnpositioned,  // the next read first positions at the range start
  kPositioned,    // positioned; the next sample given carries WM_SF_DISCONTINUITY
  kReading,       // samples follow on
};

// One stream of the file and its output.
struct Output {
  StreamFacts facts;
  OutputSettings settings;
  ReadPhase phase = ReadPhase::kUnpositioned;

  // Decoding, for a video or an audio stream.
  std::unique_ptr<VideoDecoder> video;
  std::unique_ptr<AudioDecoder> audio;
};

}  // namespace wmsdk::engine
