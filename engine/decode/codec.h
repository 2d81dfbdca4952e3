// One FFmpeg decoder fed from the demuxer, and the times of the frames it gives.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "engine/demux/demuxer.h"
#include "engine/ffmpeg.h"
#include "engine/stream.h"

namespace wmsdk::engine {

class PicturePool;

enum class CodecState {
  kNone,      // no decoder (never opened, or an open failed): every decode ends
  kFeeding,   // packets go in as frames come out
  kDraining,  // every packet is in; what the decoder holds comes out, then the end
};

// The first key frame sent since the open or the last flush, as the decoder took it.
enum class FirstKey {
  kUnsent,   // none sent yet
  kWhole,    // decoded without an error logged
  kDamaged,  // the decoder logged an error while it took it (and concealed the damage)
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
  // Packets sent since the open or the last flush; the drain's end of input counts as one.
  int64_t Sent() const { return sent_; }
  // The stamp (stream units) of packet `index` since the open or the last flush, for one of the
  // last kSentTimes; AV_NOPTS_VALUE for one without a stamp, or one not kept.
  int64_t SentTime(int64_t index) const;
  static constexpr int64_t kSentTimes = 16;
  // Whether the first key frame sent decoded with errors: known once it is in, whichever picture
  // a decoder that reorders gives first.
  FirstKey firstKey() const { return firstKey_; }
  // Frames given after the decoder logged errors while taking their packets (it conceals the
  // damage and goes on) carry them in their metadata under these keys: how many, and the first.
  static constexpr const char* kErrorsKey = "tarnwick:decode_errors";
  static constexpr const char* kFirstErrorKey = "tarnwick:decode_error";
  // What `frame`'s metadata says the decoder logged, in words ("3 errors, the first: ..."); empty
  // for a frame decoded whole.
  static std::string LoggedErrors(const AVFrame* frame);

  FrameClock clock;
  // Packets a decoder takes in before it gives the frames of one (FFmpeg's WMA Lossless decoder,
  // on frames that state no length, gives a packet's frames once the next packet is in): the
  // first frame given after each packet takes the stamp of the packet its payload came from,
  // this many before, and the others none. Kept across flushes: it is the stream's.
  int lag = 0;
  // The stream's data is cut (the file ends before it does): the last frame a drain gives ran on
  // into data that was left out, and is dropped.
  bool cutData = false;
  // Where each decoder opened from now on takes its pictures; null: FFmpeg's own, fresh with it.
  PicturePool* pictures = nullptr;

 private:
  AVCodecContext* context_ = nullptr;  // null exactly in kNone
  CodecState state_ = CodecState::kNone;
  bool fresh_ = false;  // opened, and nothing sent since
  FirstPicture first_;
  FramePtr ready_;  // the adopted frame, given by the next receive
  int64_t sent_ = 0;
  std::array<int64_t, kSentTimes> sentTimes_{};  // by index modulo kSentTimes
  int64_t lastGiven_ = -1;                       // `sent_` when the last frame was given
  FirstKey firstKey_ = FirstKey::kUnsent;
  FramePtr lookahead_;  // in a drain of cut data, the frame given once the next one comes
  // Errors logged while packets went in, by the packet's index since the open or the last flush,
  // until a frame of that packet (or a later one) is given: it carries them. A lagging decoder's
  // frame comes from `lag` packets before the last one in.
  struct Logged {
    int64_t packet;
    int count;
    std::string first;
  };
  std::deque<Logged> logged_;

  int Receive(AVFrame* out);
  int Send(const AVPacket* p);
  void Sending(int64_t stamp);  // a packet went in
  void Restart();               // nothing sent, nothing held
};

// A decoded frame's presentation time, 100-ns units (set as it leaves the decoder), and where it
// ends (INT64_MAX: not known).
inline int64_t FrameTime(const AVFrame* frame) { return frame->pts; }
int64_t FrameEnd(const StreamFacts& s, const AVFrame* frame);

}  // namespace wmsdk::engine
