#include "engine/decode/read_ahead.h"

#include <algorithm>
#include <system_error>

#include "engine/decode/leapfrog.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace wmsdk::engine {

void ReadAheadFree::operator()(ReadAhead* r) const { delete r; }

size_t ReadAheadDepth(const AVCodecParameters* par) {
  int bytes = par->format >= 0 ? av_image_get_buffer_size(static_cast<AVPixelFormat>(par->format),
                                                          par->width, par->height, 1)
                               : -1;
  if (bytes <= 0) bytes = std::max(1, par->width) * std::max(1, par->height) * 4;
  return std::clamp(kReadAheadBytes / static_cast<size_t>(bytes), kReadAheadMinFrames,
                    kReadAheadMaxFrames);
}

void ReadAhead::Start(Produce produce, size_t depth) {
  Stop();
  std::lock_guard lock(mutex_);
  if (ended_) return;
  produce_ = std::move(produce);
  depth_ = std::max<size_t>(depth, 1);
  state_ = State::kRunning;
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    state_ = State::kIdle;  // no thread to spare: the reads decode as they come
    produce_ = nullptr;
  }
}

void ReadAhead::Run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return state_ != State::kRunning || frames_.size() < depth_; });
      if (state_ != State::kRunning) break;
    }
    FramePtr frame(av_frame_alloc());
    if (!frame) break;
    // Outside the lock: a frame taken meanwhile must not wait for this decode.
    const bool got = produce_(frame.get());
    std::lock_guard lock(mutex_);
    // A frame decoded is kept even when a stop came meanwhile: the decoder has moved past it.
    if (got) frames_.push_back(std::move(frame));
    ended_ = !got;
    changed_.notify_all();
    if (ended_) break;
  }
  std::lock_guard lock(mutex_);
  state_ = State::kDone;
  changed_.notify_all();
}

bool ReadAhead::Take(AVFrame* out) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !frames_.empty() || state_ != State::kRunning; });
  if (frames_.empty()) return false;
  av_frame_move_ref(out, frames_.front().get());
  frames_.pop_front();
  changed_.notify_all();
  return true;
}

void ReadAhead::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kRunning) state_ = State::kStopping;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mutex_);
  state_ = State::kIdle;
  produce_ = nullptr;
}

void ReadAhead::Discard() {
  Stop();
  std::lock_guard lock(mutex_);
  frames_.clear();
  ended_ = false;
}

bool ReadAhead::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace wmsdk::engine

namespace wmsdk::engine {

namespace {

// Both decoders stop at once, and what they decoded is dropped.
void DiscardAhead(VideoDecoder& v) {
  if (v.leapfrog) v.leapfrog->Cancel();  // a read-ahead waiting on it wakes
  if (v.readAhead) v.readAhead->Discard();
  v.leapfrog.reset();
  v.leapfrogTried = v.handedOver = false;
  v.handover = -1;
}

}  // namespace

HRESULT SyncReader::ReadVideo(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                              uint32_t* flags) {
  VideoDecoder& v = *o.video;
  if (v.resumeAfter) ResumeVideo(o);
  if (!v.readAhead) v.readAhead.reset(new ReadAhead());
  ReadAhead& ahead = *v.readAhead;
  const bool positions = v.position == VideoPosition::kSeekingFrame;
  // A seek reads one frame and perhaps looks at the next; two reads in a row past it are
  // playback, worth decoding ahead for. The second one's frame already comes from the thread,
  // which goes on to the next while this one converts.
  v.sequentialReads = positions ? 0 : v.sequentialReads + 1;
  if (v.sequentialReads >= kLeapfrogAfterReads && !v.leapfrogTried) {
    ahead.Stop();  // the frames it decoded stay; the decoder is this thread's again
    StartLeapfrog(o);
  }
  if (v.sequentialReads >= 2 && !ahead.Running() && !ahead.Ended()) {
    ahead.Start(
        [this, &o](AVFrame* out) {
          return o.video->leapfrog ? LeapfrogNext(o, out) : NextInSequence(o, out);
        },
        ReadAheadDepth(o.facts.stream->codecpar));
  }
  HRESULT hr;
  if (positions) {
    DiscardAhead(v);
    hr = NextVideo(o, sample, time, duration, flags);
  } else if (ahead.Take(v.frame.get()) || (v.leapfrog && LeapfrogNext(o, v.frame.get()))) {
    hr = VideoSample(o, v.frame.get(), sample, time, duration, flags);
    av_frame_unref(v.frame.get());
  } else {
    hr = v.leapfrog ? NS_E_NO_MORE_SAMPLES : NextVideo(o, sample, time, duration, flags);
  }
  return hr;
}

void SyncReader::StopReadAhead(bool discard, const Output* except) {
  for (auto& o : outputs_) {
    if (&o == except || !o.video) continue;
    if (discard)
      DiscardAhead(*o.video);
    else if (o.video->readAhead)
      o.video->readAhead->Stop();
  }
}

}  // namespace wmsdk::engine
