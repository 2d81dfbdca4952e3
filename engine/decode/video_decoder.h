// A video stream decoded, converted to the caller's bitmap, and where it stands after a seek.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/decode/codec.h"
#include "engine/ffmpeg.h"

namespace wmsdk::engine {

class ReadAhead;  // read_ahead.h
struct ReadAheadFree {
  void operator()(ReadAhead* r) const;
};
class Leapfrog;  // leapfrog.h
struct LeapfrogFree {
  void operator()(Leapfrog* l) const;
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

struct VideoDecoder {
  VideoDecoder();
  void Reset();  // kSequential, the frames kept around a seek dropped

  Codec codec;
  VideoConverter converter;
  VideoPosition position = VideoPosition::kSequential;
  int64_t target = 0;       // kSeekingFrame: the range start
  int64_t landedAt = 0;     // where the last positioning seek went
  FramePtr frame;           // scratch for the decoder
  FramePtr candidate;       // kSeekingFrame: the last frame starting at or before `target`
  FramePtr lookahead;       // kLookaheadHeld: the frame after the one given
  int sequentialReads = 0;  // reads in a row since positioning; reading ahead starts at 2
  int64_t lastGiven = 0;    // the time of the frame given last
  // Let go while idle (reader/idle.cpp): the next read goes on after the frame stamped so.
  std::optional<int64_t> resumeAfter;
  // Lanes on the runs of groups ahead (leapfrog.cpp), tried once per position: from
  // the key frame stamped `handover` on, once `handedOver`, the frames are its.
  bool leapfrogTried = false;
  bool handedOver = false;
  int64_t handover = -1;
  std::unique_ptr<Leapfrog, LeapfrogFree> leapfrog;
  // Frames decoded ahead of sequential reads. Last, so that it goes first: its thread decodes
  // with `codec`.
  std::unique_ptr<ReadAhead, ReadAheadFree> readAhead;
};

}  // namespace wmsdk::engine
