// Decoded video read ahead of the caller: while the host copies one frame, a thread of its own
// decodes the next few, so sequential playback costs about what the decoder alone does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "engine/ffmpeg.h"

namespace wmsdk::engine {

// Decoded frames held at most, in bytes; a few frames of a large picture, more of a small one.
inline constexpr size_t kReadAheadBytes = size_t{32} << 20;
inline constexpr size_t kReadAheadMinFrames = 2;
inline constexpr size_t kReadAheadMaxFrames = 8;

// How many decoded frames of this stream the read-ahead may hold.
size_t ReadAheadDepth(const AVCodecParameters* par);

class ReadAhead {
 public:
  // Decodes the next frame into `out`; false once the stream has ended.
  using Produce = std::function<bool(AVFrame* out)>;

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { Discard(); }

  // Starts decoding ahead, holding at most `depth` frames. Until Stop or Discard returns, the
  // caller leaves alone everything `produce` touches.
  void Start(Produce produce, size_t depth);
  // Moves the next frame into `out`, waiting for it while one is coming; false when none is
  // held and none is coming (stopped, or the stream has ended).
  bool Take(AVFrame* out);
  // Stops decoding ahead; the frames already decoded stay, to be taken in order.
  void Stop();
  // Stops and drops every frame held: what comes next is decided anew.
  void Discard();

  bool Running() const { return worker_.joinable(); }
  bool Ended() const;  // the decoder reached the stream's end while reading ahead

 private:
  void Run();

  enum class State { kIdle, kRunning, kStopping, kDone };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kIdle;
  bool ended_ = false;
  size_t depth_ = 0;
  std::deque<FramePtr> frames_;
  Produce produce_;
  std::thread worker_;
};

}  // namespace wmsdk::engine
