// One stream of the file and its output: what the file says of it, what the caller chose, and
// where reading stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "engine/decode/audio_placement.h"
#include "engine/ffmpeg.h"
#include "engine/reader/media_type.h"
#include "engine/stream.h"

namespace wmsdk::engine {

// Decoded audio is handed out in blocks of at most this many sample frames.
inline constexpr int64_t kMaxAudioBlockFrames = 4096;

// An output carries at most this many channels.
inline constexpr int kMaxChannels = 8;

class ReadAhead;  // read_ahead.h
struct ReadAheadFree {
  void operator()(ReadAhead* r) const;
};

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

  // Reading, decoding and conversion (by stream kind below).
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

}  // namespace wmsdk::engine
