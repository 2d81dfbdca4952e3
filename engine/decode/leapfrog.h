// Sequential video on two decoders: each decodes alternate runs of groups of pictures on a reader
// of its own, positioned at its run's key frame as a seek there is, while the output takes the
// frames in order. A single decoder is the floor of sequential playback; two pass it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/ffmpeg.h"

namespace wmsdk::engine {

// Decoded frames one decoder holds at most: both, with the read-ahead's and what the decoders
// keep for reference, stay within 256 MiB.
inline constexpr size_t kLeapfrogLaneBytes = size_t{96} << 20;
// Frames in one run at most: the first run is one decoder's alone, and a run's seek costs little.
inline constexpr size_t kLeapfrogRunFrames = 48;
// Sequential reads since positioning before a second decoder starts: a few frames read after a
// seek do not pay for opening two more readers.
inline constexpr int kLeapfrogAfterReads = 16;
// Pictures larger than this are not worth the memory two decoders hold.
inline constexpr int64_t kLeapfrogMaxPixels = int64_t{1280} * 720;
// The caller's conversion and the first decoder already use two.
inline constexpr int kLeapfrogMinProcessors = 3;

// Groups of pictures one decoder decodes in one go.
struct LeapfrogRun {
  int64_t key = 0;             // the stamp of the key frame it starts at
  std::vector<int64_t> times;  // its frames' times, in decode order
  bool last = false;           // it runs to the stream's end
};

// One decoder's frames.
class LeapfrogSource {
 public:
  virtual ~LeapfrogSource() = default;
  // Positions at `time`, as a seek there does, and decodes the frame on screen then.
  virtual bool Seek(int64_t time, AVFrame* out) = 0;
  virtual bool Next(AVFrame* out) = 0;  // the frame after, in sequence
};

class Leapfrog {
 public:
  using MakeSource = std::function<std::unique_ptr<LeapfrogSource>()>;

  // Starts two decoders on `runs` (each opened by `make`), holding at most `laneBytes` each.
  Leapfrog(std::vector<LeapfrogRun> runs, size_t laneBytes, MakeSource make);
  Leapfrog(const Leapfrog&) = delete;
  Leapfrog& operator=(const Leapfrog&) = delete;
  ~Leapfrog();

  // The next frame in order, waiting for it; false at the end of the runs, or once cancelled.
  // Should a decoder not give the frames the index foretells, a single decoder seeks the frame
  // given last, as a seek there does, and goes on after it (a decoder may give no frame for a
  // packet, so the index's next frame need not be the next one); false also when that happens
  // before any frame was given: then StoppedAtStart, and the decoder before goes on.
  bool Take(AVFrame* out);
  // Stops both decoders: every Take from now on answers false.
  void Cancel();
  bool StoppedAtStart() const;

 private:
  struct Lane {
    std::deque<FramePtr> frames;
    size_t bytes = 0;
    bool failed = false;  // it gave a frame the index did not foretell, or none
    bool done = false;
    std::thread thread;
  };
  void Run(size_t lane);
  bool Produce(Lane& lane, LeapfrogSource& source, const LeapfrogRun& run);
  bool Push(Lane& lane, FramePtr frame);
  bool TakeAlone(AVFrame* out);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  const std::vector<LeapfrogRun> runs_;
  const size_t laneBytes_;
  const MakeSource make_;
  Lane lanes_[2];
  // The consumer's: the run it takes from and how many of its frames it took.
  size_t run_ = 0;
  size_t taken_ = 0;
  std::optional<int64_t> given_;  // the last frame's time
  bool stopped_ = false;          // a decoder stopped short: the two are done
  std::unique_ptr<LeapfrogSource> alone_;
};

}  // namespace wmsdk::engine
