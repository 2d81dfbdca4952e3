// Sequential video on several decoders ("lanes"): each decodes every n-th run of groups of
// pictures on a reader of its own, positioned at its run's key frame as a seek there is, while the
// output takes the frames in order. A single decoder is the floor of sequential playback; lanes
// side by side pass it.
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

// Decoded frames the stream holds at most, in every queue and every decoder together (the
// read-ahead's, the output's own decoder's, each lane's), whatever the picture's size.
inline constexpr size_t kDecodedBytes = size_t{256} << 20;
// Pictures a WMV decoder keeps for itself while it decodes (the one it decodes into, the one it
// leans on, one on its way out): counted, for each decoder, in the bound above.
inline constexpr size_t kDecoderPictures = 3;
// Frames in one run at most: the first run is one decoder's alone, and a run's seek costs little.
inline constexpr size_t kLeapfrogRunFrames = 48;
// A lane's queue holds at least this many frames: fewer, and it waits on the reader at every frame.
inline constexpr size_t kLeapfrogMinQueue = 2;
// Lanes at most, however many processors: past the caller's conversion, more lanes only wait.
inline constexpr int kLeapfrogMaxLanes = 12;
// Sequential reads since positioning before the lanes start: a few frames read after a seek do
// not pay for opening more readers.
inline constexpr int kLeapfrogAfterReads = 16;
// The same for reads from the stream's start, which are playback or an export far more often
// than a look at a few frames: lanes from the second read on, before the read-ahead has decoded
// into the next group, so that a short file does not spend a good part of itself on one decoder
// (measured: 100 frames of 2160p on four processors take 0.85x the time they take with lanes
// from the 16th read; reads of four frames after seeks elsewhere are unchanged).
inline constexpr int kLeapfrogFromStartAfterReads = 2;

// The bytes of one decoded picture of the stream, as a decoder's buffers hold it.
size_t PictureBytes(const AVCodecParameters* par);

// How many lanes decode, and what each may hold.
struct LeapfrogPlan {
  int lanes = 0;           // 0: one decoder alone
  size_t queueFrames = 0;  // frames a lane's queue holds, and so the longest run of groups
  size_t laneBytes = 0;    // the same in bytes
};
// The plan for pictures of `picture` bytes whose longest group of pictures is `group` frames,
// with `heldElsewhere` bytes of decoded frames held outside the lanes and `processors` to run on.
// One processor stays the caller's, for the conversion; each lane holds its queue and its
// decoder's own pictures, and all of it stays within kDecodedBytes. A lane's queue holds two runs
// when memory allows, so that it decodes its next run while the reader takes its last and the
// lanes decode side by side (measured: with one run's room, three lanes on four processors play
// 720p at 0.83x the decode floor, with two 0.57x); where memory cannot, two lanes share the room,
// since a lane that must wait for room decodes no faster than one decoder.
LeapfrogPlan PlanLeapfrog(size_t picture, size_t group, size_t heldElsewhere, int processors);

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

  // Starts `lanes` decoders on `runs` (each opened by `make`; run i is lane i mod `lanes`'s),
  // each holding at most `laneBytes` of decoded frames (one frame at least).
  Leapfrog(std::vector<LeapfrogRun> runs, int lanes, size_t laneBytes, MakeSource make);
  Leapfrog(const Leapfrog&) = delete;
  Leapfrog& operator=(const Leapfrog&) = delete;
  ~Leapfrog();

  // The next frame in order, waiting for it; false at the end of the runs, or once cancelled.
  // Should a decoder not give the frames the index foretells, a single decoder seeks the frame
  // given last, as a seek there does, and goes on after it (a decoder may give no frame for a
  // packet, so the index's next frame need not be the next one); false also when that happens
  // before any frame was given: then StoppedAtStart, and the decoder before goes on.
  bool Take(AVFrame* out);
  // Stops every lane: every Take from now on answers false.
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
  bool Stopping() const;  // cancelled, or a decoder stopped short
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
  std::vector<Lane> lanes_;  // never resized once their threads run
  // The consumer's: the run it takes from and how many of its frames it took.
  size_t run_ = 0;
  size_t taken_ = 0;
  std::optional<int64_t> given_;  // the last frame's time
  bool stopped_ = false;          // a decoder stopped short: the lanes are done
  std::unique_ptr<LeapfrogSource> alone_;
};

}  // namespace wmsdk::engine
