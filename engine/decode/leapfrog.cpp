#include "engine/decode/leapfrog.h"

#include <algorithm>
#include <system_error>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "engine/decode/picture_pool.h"
#include "engine/decode/read_ahead.h"
#include "engine/decode/scale.h"
#include "engine/decode/video_decoder.h"
#include "engine/stats.h"

namespace wmsdk::engine {

namespace {

size_t FrameBytes(const AVFrame* f) {
  size_t bytes = 0;
  for (const AVBufferRef* b : f->buf)
    if (b) bytes += b->size;
  return bytes;
}

}  // namespace

size_t PictureBytes(const AVCodecParameters* par) {
  // As a decoder's buffers are: rows padded, and a few more rows for its edges.
  const int width = FFALIGN(std::max(1, par->width), 64), height = std::max(1, par->height) + 32;
  const int bytes =
      par->format >= 0
          ? av_image_get_buffer_size(static_cast<AVPixelFormat>(par->format), width, height, 64)
          : -1;
  return bytes > 0 ? static_cast<size_t>(bytes) : size_t(width) * size_t(height) * 4;
}

LeapfrogPlan PlanLeapfrog(size_t picture, size_t group, size_t heldElsewhere, int processors) {
  LeapfrogPlan plan;
  picture = std::max<size_t>(picture, 1);
  const size_t most = static_cast<size_t>(std::clamp(processors - 1, 0, kLeapfrogMaxLanes));
  if (most < 2 || heldElsewhere >= kDecodedBytes) return plan;
  const size_t room = (kDecodedBytes - heldElsewhere) / picture;  // pictures the lanes may hold
  const size_t run = std::clamp<size_t>(group, 1, kLeapfrogRunFrames);
  // Two runs a lane: it decodes its next run while its last is taken.
  const size_t lanes = std::min(most, std::max<size_t>(2, room / (2 * run + kDecoderPictures)));
  if (room / lanes < kDecoderPictures + kLeapfrogMinQueue) return plan;
  plan.lanes = static_cast<int>(lanes);
  plan.queueFrames = std::min(2 * run, room / lanes - kDecoderPictures);
  plan.laneBytes = plan.queueFrames * picture;
  return plan;
}

Leapfrog::Leapfrog(std::vector<LeapfrogRun> runs, int lanes, size_t laneBytes, MakeSource make)
    : runs_(std::move(runs)),
      laneBytes_(laneBytes),
      make_(std::move(make)),
      lanes_(static_cast<size_t>(std::max(lanes, 1))) {
  for (size_t i = 0; i < lanes_.size(); ++i) {
    try {
      lanes_[i].thread = std::thread([this, i] { Run(i); });
    } catch (const std::system_error&) {
      // No thread to spare: the runs it would decode fall to a single decoder.
      std::lock_guard lock(mutex_);
      lanes_[i].failed = lanes_[i].done = true;
    }
  }
}

Leapfrog::~Leapfrog() {
  Cancel();
  for (Lane& lane : lanes_)
    if (lane.thread.joinable()) lane.thread.join();
}

void Leapfrog::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

bool Leapfrog::Stopping() const {
  std::lock_guard lock(mutex_);
  return cancelled_ || stopped_;
}

void Leapfrog::Run(size_t i) {
  ++stats::leapfrogDecoders;
  Lane& lane = lanes_[i];
  // A lane that starts, or finishes opening, after the stop opens and decodes nothing: it
  // would cost a reader and a key frame for a frame nobody takes.
  std::unique_ptr<LeapfrogSource> source = Stopping() ? nullptr : make_();
  bool ok = source != nullptr;
  for (size_t r = i; ok && r < runs_.size(); r += lanes_.size())
    ok = !Stopping() && Produce(lane, *source, runs_[r]);
  source.reset();
  std::lock_guard lock(mutex_);
  lane.failed = !ok;
  lane.done = true;
  changed_.notify_all();
  --stats::leapfrogDecoders;
}

bool Leapfrog::Produce(Lane& lane, LeapfrogSource& source, const LeapfrogRun& run) {
  for (size_t i = 0; i < run.times.size(); ++i) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return false;
    const bool got = i == 0 ? source.Seek(run.key, frame.get()) : source.Next(frame.get());
    // Only the frames the index foretells are the sequential ones.
    if (!got || frame->pts != run.times[i] || (i == 0 && !frame->key_frame)) return false;
    if (!Push(lane, std::move(frame))) return false;
  }
  if (!run.last) return true;
  FramePtr after(av_frame_alloc());
  return after && !source.Next(after.get());  // the stream ends where the index does
}

bool Leapfrog::Push(Lane& lane, FramePtr frame) {
  const size_t bytes = FrameBytes(frame.get());
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return cancelled_ || stopped_ || lane.frames.empty() || lane.bytes + bytes <= laneBytes_;
  });
  if (cancelled_ || stopped_) return false;
  lane.frames.push_back(std::move(frame));
  lane.bytes += bytes;
  changed_.notify_all();
  return true;
}

bool Leapfrog::Take(AVFrame* out) {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancelled_) return false;
      if (stopped_) break;
      if (run_ >= runs_.size()) {
        // Every run taken: the end, once the last one's decoder found the stream ending there.
        const Lane& last = lanes_[(runs_.size() - 1) % lanes_.size()];
        if (last.done && !last.failed) return false;
        if (last.done) break;
      } else if (Lane& lane = lanes_[run_ % lanes_.size()]; !lane.frames.empty()) {
        FramePtr frame = std::move(lane.frames.front());
        lane.frames.pop_front();
        lane.bytes -= FrameBytes(frame.get());
        av_frame_move_ref(out, frame.get());
        given_ = out->pts;
        ++stats::leapfrogFrames;
        if (++taken_ == runs_[run_].times.size()) {
          ++run_;
          taken_ = 0;
        }
        changed_.notify_all();
        return true;
      } else if (lane.done) {
        break;  // it stopped short of the frame due
      }
      changed_.wait(lock);
    }
    stopped_ = true;
    changed_.notify_all();  // the lanes stop
  }
  return TakeAlone(out);
}

bool Leapfrog::TakeAlone(AVFrame* out) {
  if (!given_) return false;
  if (!alone_) {
    auto source = make_();
    if (!source || !source->Seek(*given_, out)) return false;
    av_frame_unref(out);  // given already
    alone_ = std::move(source);
  }
  return alone_->Next(out);
}

bool Leapfrog::StoppedAtStart() const {
  std::lock_guard lock(mutex_);
  return stopped_ && !given_;
}

void LeapfrogFree::operator()(Leapfrog* l) const { delete l; }

void VideoDecoder::StartLeapfrog(std::optional<int64_t> rangeEnd) {
  leapfrogTried_ = true;
  const AVCodecParameters* par = facts_.stream->codecpar;
  // A decoder that reorders lets a group's frames lean on the one before it.
  if (!openLane_ || !facts_.codec || (facts_.codec->capabilities & AV_CODEC_CAP_DELAY) ||
      par->width <= 0 || par->height <= 0 || codec_.clock.state != ClockState::kRunning)
    return;
  const int processors = AvailableProcessors();
  if (processors < 3) return;  // the caller's conversion and one decoder use two
  const auto index = Index();
  if (!index || index->frames.empty()) return;
  // Times that rise frame by frame, every one believed: a decoder started at a key frame then
  // gives each frame the time it has in sequence.
  const auto& frames = index->frames;
  for (size_t i = 0; i < frames.size(); ++i)
    if ((i && frames[i].time <= frames[i - 1].time) ||
        (file_->stampLimit && frames[i].time > *file_->stampLimit))
      return;
  // The first key frame after every frame this decoder gave or holds.
  const int64_t given = position_ == VideoPosition::kLookaheadHeld
                            ? std::max(codec_.clock.last, lookahead_->pts)
                            : codec_.clock.last;
  size_t first = 0;
  while (first < frames.size() && (!frames[first].key || frames[first].time <= given)) ++first;
  size_t end = frames.size();
  if (rangeEnd)
    while (end > first && frames[end - 1].time >= *rangeEnd) --end;
  size_t group = 0;
  for (size_t i = first, key = first; i <= end; ++i)
    if (i == end || frames[i].key) {
      group = std::max(group, i - key);
      key = i;
    }
  const size_t picture = PictureBytes(par);
  const LeapfrogPlan plan =
      PlanLeapfrog(picture, group, (ReadAheadDepth(par) + kDecoderPictures) * picture, processors);
  if (plan.lanes < 2) return;
  // Runs of whole groups that fit a lane's queue (a longer group is a run alone), up to the
  // range's end.
  std::vector<LeapfrogRun> runs;
  for (size_t i = first; i < end;) {
    LeapfrogRun run;
    run.key = frames[i].time;
    do {
      size_t next = i + 1;
      while (next < end && !frames[next].key) ++next;
      if (!run.times.empty() && run.times.size() + (next - i) > plan.queueFrames) break;
      for (; i < next; ++i) run.times.push_back(frames[i].time);
    } while (i < end);
    runs.push_back(std::move(run));
  }
  if (runs.size() < 2) return;  // nothing for a second decoder to do
  runs.back().last = end == frames.size();
  handover_ = runs.front().key;
  leapfrog_.reset(new Leapfrog(std::move(runs), plan.lanes, plan.laneBytes, openLane_));
}

bool VideoDecoder::LeapfrogNext(AVFrame* out) {
  const int stream = facts_.avIndex;
  if (!handedOver_ && handover_ >= 0 && position_ == VideoPosition::kSequential) {
    // Hand over at the run's key frame, before this decoder reads it.
    PacketPtr next = demux_.Next(stream);
    handedOver_ = next && (next->flags & AV_PKT_FLAG_KEY) &&
                  demux_.PacketTime(stream, next.get()) == handover_;
    if (next) demux_.PushFront(stream, std::move(next));
  }
  if (!handedOver_) {
    if (!NextInSequence(out)) return false;
    if (handover_ >= 0 && out->pts >= handover_) {
      // It went past the key frame without meeting its packet: it carries on alone.
      handover_ = -1;
      leapfrog_->Cancel();
    }
    return true;
  }
  if (!leapfrog_->Take(out)) {
    if (!leapfrog_->StoppedAtStart()) return false;  // the end, or stopped
    // It gave nothing: this decoder stands at the run's key frame still.
    handedOver_ = false;
    handover_ = -1;
    return NextInSequence(out);
  }
  // The lanes have the stream from here on, up to the next positioning, which opens a decoder
  // anew: this one's pictures go (at 2160p, six of them are 75 MiB).
  if (codec_.state() != CodecState::kNone) {
    codec_.Close();
    pictures_->Empty();  // those of frames still held go with them
  }
  // The clock as this decoder would have kept it.
  FrameClock& clock = codec_.clock;
  if (clock.state != ClockState::kNoFrame && out->pts > clock.last)
    clock.step = out->pts - clock.last;
  clock.state = ClockState::kRunning;
  clock.last = out->pts;
  return true;
}

}  // namespace wmsdk::engine
