#include "engine/decode/read_ahead.h"

#include <algorithm>
#include <system_error>

#include "engine/decode/leapfrog.h"
#include "engine/decode/picture_pool.h"
#include "engine/decode/video_decoder.h"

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

// Both decoders stop at once, and what they decoded is dropped.
void VideoDecoder::DiscardAhead() {
  if (leapfrog_) leapfrog_->Cancel();  // a read-ahead waiting on it wakes
  if (readAhead_) readAhead_->Discard();
  leapfrog_.reset();
  leapfrogTried_ = handedOver_ = false;
  handover_ = -1;
}

HRESULT VideoDecoder::Read(const VideoShape& shape, BufferPool& pool,
                           std::optional<int64_t> rangeEnd, SampleBytes* out) {
  if (resumeAfter_) Resume();
  if (!readAhead_) readAhead_.reset(new ReadAhead());
  ReadAhead& ahead = *readAhead_;
  const bool positions = position_ == VideoPosition::kSeekingFrame;
  // A seek reads one frame and perhaps looks at the next; two reads in a row past it are
  // playback, worth decoding ahead for. The second one's frame already comes from the thread,
  // which goes on to the next while this one converts.
  sequentialReads_ = positions ? 0 : sequentialReads_ + 1;
  if (positions) fromStart_ = target_ <= 0;
  const int lanesAfter = fromStart_ ? kLeapfrogFromStartAfterReads : kLeapfrogAfterReads;
  if (sequentialReads_ >= lanesAfter && !leapfrogTried_) {
    ahead.Stop();  // the frames it decoded stay; the decoder is this thread's again
    StartLeapfrog(rangeEnd);
  }
  if (sequentialReads_ >= 2 && !ahead.Running() && !ahead.Ended()) {
    ahead.Start(
        [this](AVFrame* frame) { return leapfrog_ ? LeapfrogNext(frame) : NextInSequence(frame); },
        ReadAheadDepth(facts_.stream->codecpar));
  }
  HRESULT hr;
  if (positions) {
    DiscardAhead();
    hr = Next(shape, pool, out);
  } else if (ahead.Take(frame_.get()) || (leapfrog_ && LeapfrogNext(frame_.get()))) {
    hr = ToSample(frame_.get(), shape, pool, out);
    av_frame_unref(frame_.get());
  } else {
    hr = leapfrog_ ? NS_E_NO_MORE_SAMPLES : Next(shape, pool, out);
  }
  return hr;
}

void VideoDecoder::LetGo(bool resume) {
  Reset();
  if (resume) resumeAfter_ = lastGiven_;
  codec_.Release();
  // The scaler stays (its tables are small, and the next frame would make them again), with
  // what its probe found; the picture it converts into goes.
  converter_.picture.reset();
  av_frame_unref(frame_.get());
  pictures_->Empty();  // given back by now
}

void VideoDecoder::Resume() {
  const int64_t t = *resumeAfter_;
  resumeAfter_.reset();
  // The frame given last, decoded again as a seek there does, and dropped: the read goes on
  // after it.
  if (FAILED(Position(t))) return;
  AVFrame* frame = nullptr;
  if (NextFrame(&frame)) av_frame_unref(frame);
  sequentialReads_ = 1;
}

void VideoDecoder::StopAhead(bool discard) {
  if (discard)
    DiscardAhead();
  else if (readAhead_)
    readAhead_->Stop();
}

}  // namespace wmsdk::engine
