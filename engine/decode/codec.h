// One FFmpeg decoder fed from the demuxer, and the times of the frames it gives.
#pragma once

#include <cstdint>

#include "engine/demux/demuxer.h"
#include "engine/ffmpeg.h"
#include "engine/stream.h"

namespace wmsdk::engine {

enum class CodecState {
  kNone,      // no decoder (never opened, or an open failed): every decode ends
  kFeeding,   // packets go in as frames come out
  kDraining,  // every packet is in; what the decoder holds comes out, then the end
};

enum class ClockState {
  kNoFrame,       // none decoded since positioning
  kFirstUntimed,  // the first since positioning had no time and was put at 0
  kRunning,       // `last` is the last frame's time
};

// The times given to decoded frames: the decoder's best effort, or one frame on from the last.
struct FrameClock {
  ClockState state = ClockState::kNoFrame;
  int64_t last = 0;  // the last frame's time, unless kNoFrame
  int64_t step = 0;  // between the last two frames; kept across positions
  void Reset() { state = ClockState::kNoFrame; }
};

class Codec {
 public:
  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec() { Close(); }

  // A fresh decoder in place of any old one: kFeeding, or kNone with the reason it failed.
  HRESULT Open(const StreamFacts& s);
  void Flush();  // drops what the decoder holds; kFeeding (nothing in kNone)
  void Close();
  // The next frame of `s` into `out`, its time in 100-ns units in `out->pts`; false at the end.
  bool Next(Demuxer& in, const StreamFacts& s, AVFrame* out);
  CodecState state() const { return state_; }

  FrameClock clock;

 private:
  AVCodecContext* context_ = nullptr;  // null exactly in kNone
  CodecState state_ = CodecState::kNone;
};

}  // namespace wmsdk::engine
