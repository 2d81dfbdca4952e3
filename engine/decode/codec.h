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

// A fresh decoder that has taken one packet and given one frame (the open's look at a video
// stream's first picture): the first read from there takes it over instead of decoding that
// packet again, a key picture of a large video being tens of milliseconds of work.
struct FirstPicture {
  FirstPicture() = default;
  FirstPicture(FirstPicture&& other) noexcept { *this = std::move(other); }
  FirstPicture& operator=(FirstPicture&& other) noexcept;
  ~FirstPicture();
  bool Matches(const AVPacket* p) const;  // the very packet that went in

  AVCodecContext* context = nullptr;  // null: nothing to take over
  FramePtr frame;
  struct {
    int64_t pos = -1, pts = 0, dts = 0, duration = 0;
    int size = 0, flags = 0;
  } packet;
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
  void Release() {  // closed, with any first picture kept from the open
    Close();
    first_ = FirstPicture();
  }
  // The next frame of `s` into `out`, its time in 100-ns units in `out->pts`; false at the end.
  bool Next(Demuxer& in, const StreamFacts& s, AVFrame* out);
  CodecState state() const { return state_; }
  // Kept until a fresh decoder's first packet is the one `first` took, then used in its place.
  void Adopt(FirstPicture first) { first_ = std::move(first); }

  FrameClock clock;

 private:
  AVCodecContext* context_ = nullptr;  // null exactly in kNone
  CodecState state_ = CodecState::kNone;
  bool fresh_ = false;  // opened, and nothing sent since
  FirstPicture first_;
  FramePtr ready_;  // the adopted frame, given by the next receive
};

}  // namespace wmsdk::engine
