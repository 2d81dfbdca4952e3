#include "engine/decode/audio_placement.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>

#include "engine/decode/audio_decoder.h"

namespace wmsdk::engine {

AudioDecoder::AudioDecoder(Demuxer& demux, const StreamFacts& facts, int64_t endFrame, bool cutData)
    : demux_(demux), facts_(facts), endFrame_(endFrame), frame_(av_frame_alloc()) {
  codec_.cutData = cutData;
}

namespace {

// Audio is decoded from a little before a range start, so that the overlap of the first frame
// that counts is the same as in sequential decoding.
inline constexpr int64_t kAudioPreroll = kHnsPerSecond / 2;
inline constexpr int64_t kAudioMinLead = kHnsPerSecond / 10;
// The decoder's lead is learnt from this many stamped frames, or from what this much audio from
// the start holds.
inline constexpr int kLeadFrames = 16;
inline constexpr int64_t kLeadSpan = 10 * kHnsPerSecond;
// Frames held after a seek while none has a time, at most.
inline constexpr int64_t kMaxHeldSpan = 5 * kHnsPerSecond;
inline constexpr size_t kMaxHeldFrames = 512;
inline constexpr int64_t kMaxAhead = int64_t{1} << 40;  // sample frames: far beyond any lead
// A decoder's lag is looked for up to this many packets, and checked on this many runs of frames
// (those given after one packet) after the first.
inline constexpr int64_t kMaxLag = 4;
inline constexpr int kLagRuns = 3;

// Whether the decoder gave the frame a time (decoders that hold frames back give most none).
bool Timed(const AVFrame* frame) { return frame->best_effort_timestamp != AV_NOPTS_VALUE; }

// `pos` on the grid of whole frames of `length` from `first`, to the nearest.
int64_t OnGrid(int64_t pos, int64_t first, int64_t length) {
  if (pos <= first || length <= 0) return std::max(pos, first);
  return first + (pos - first + length / 2) / length * length;
}

}  // namespace

void AudioLead::Observe(int64_t ahead, int64_t frameLength) {
  if (state == LeadState::kLearnt) return;
  ahead = std::clamp<int64_t>(ahead, -kMaxAhead, kMaxAhead);  // a file's stamps can be anything
  if (aheads.size() < 4 * kLeadFrames) aheads.push_back(ahead);
  if (seen == 0) {
    low = high = ahead;
  } else if (std::max(high, ahead) - std::min(low, ahead) < frameLength) {
    low = std::min(low, ahead);
    high = std::max(high, ahead);
  } else {
    return;
  }
  state = ++seen >= kLeadFrames ? LeadState::kLearnt : LeadState::kLearning;
}

void AudioLead::Length(int64_t frameLength) {
  if (state == LeadState::kLearnt || frameLength <= 0) return;
  for (auto& [length, count] : lengths)
    if (length == frameLength) {
      ++count;
      return;
    }
  if (lengths.size() < 4 * kLeadFrames) lengths.emplace_back(frameLength, 1);
}

int64_t AudioLead::Grid() const {
  int64_t grid = 0;
  for (const auto& [length, count] : lengths)
    if (count > 1) grid = std::gcd(grid, length);
  return grid > 0 || lengths.empty() ? grid : lengths.front().first;
}

int64_t AudioLead::SeekCentre() const {
  const int64_t grid = Grid();
  // A fresh decoder's first stamped frame stands apart (WMA v2 lacks its delay there).
  if (aheads.size() < 2 || grid <= 0) return Centre();
  std::vector<int64_t> sorted(aheads.begin() + 1, aheads.end());
  std::sort(sorted.begin(), sorted.end());
  const int64_t median = sorted[sorted.size() / 2];
  int64_t lo = median, hi = median;
  for (int64_t a : sorted)
    if (std::abs(a - median) * 2 < grid) lo = std::min(lo, a), hi = std::max(hi, a);
  return lo + (hi - lo) / 2;
}

HRESULT AudioDecoder::Position(int64_t t) {
  Unposition();
  if (codec_.state() == CodecState::kNone) {
    if (HRESULT hr = codec_.Open(facts_); FAILED(hr)) return hr;
  } else {
    codec_.Flush();
  }
  Seek(t);
  return S_OK;
}

void AudioDecoder::Unposition() {
  pending_.frames = 0;
  codec_.clock.Reset();
}

void AudioDecoder::Seek(int64_t t) {
  held_.clear();
  if (!lagLearnt_) LearnDecoderLag();
  if (t > 0 && lead_.state != LeadState::kLearnt) LearnDecoderLead();
  nextFrame_ = FramesAt(t, shape_.rate);
  const int64_t lead = t > 0 ? kAudioMinLead : 0;
  const auto at = demux_.SeekToKey(facts_.avIndex, t - kAudioPreroll, -1,
                                   std::max<int64_t>(0, t - lead), false);
  codec_.clock.Reset();
  // From the first packet on, the count of samples places every frame; no stamp is needed. A
  // flushed decoder is not always a fresh one (WMA v2 draws its noise on from where it stood):
  // from the start a fresh one decodes what playing from the start decodes.
  if (at == 0 && codec_.state() != CodecState::kNone) codec_.Open(facts_);
  placement_ = at == 0 ? AudioPlacement::kStreamStart : AudioPlacement::kAfterSeek;
  if (placement_ == AudioPlacement::kStreamStart && lead_.state != LeadState::kLearnt) lead_ = {};
  if (placement_ == AudioPlacement::kAfterSeek) PlaceAfterSeek();
}

int64_t AudioDecoder::StreamStartFrame() const {
  const AVStream* st = facts_.stream;
  if (st->start_time == AV_NOPTS_VALUE) return 0;
  return FramesAt(std::max<int64_t>(0, av_rescale_q(st->start_time, st->time_base, kHns)),
                  shape_.rate);
}

void AudioDecoder::LearnDecoderLag() {
  // A decoder that gives no frame for its first packets either lags (gives a packet's frames
  // once later packets are in) or needs more than one packet for its first frame. Credited to a
  // packet later than the one they came from, frames fall behind its stamp by what a packet
  // holds: the lag is the most packets, up to those that gave nothing, that keeps every run's
  // stamp from falling behind its samples.
  Codec& codec = codec_;
  lagLearnt_ = true;
  codec.lag = 0;
  demux_.Seek(facts_.avIndex, 0);
  codec.clock.Reset();
  const int64_t rate = shape_.rate;
  int64_t pos = StreamStartFrame();
  int64_t idle = -1;  // packets that gave nothing before the first frame, at most kMaxLag
  int64_t tolerance = 0;
  int64_t run = -1;  // the packet after which the last frame was given
  int runs = 0;
  std::array<bool, kMaxLag + 1> behind{};
  while (DecodeNext(frame_.get())) {
    const int64_t length = frame_->nb_samples;
    av_frame_unref(frame_.get());
    if (length <= 0) continue;
    if (const int64_t sent = codec.Sent() - 1; sent != run) {
      run = sent;
      if (idle < 0) {
        idle = std::min(sent, kMaxLag);
        tolerance = std::max<int64_t>(length / 2, rate / 500);
        if (idle == 0) break;
      }
      for (int64_t lag = 1; lag <= idle; ++lag) {
        const int64_t stamp = codec.SentTime(sent - lag);
        if (stamp == AV_NOPTS_VALUE) continue;
        const int64_t t = std::max<int64_t>(0, av_rescale_q(stamp, facts_.stream->time_base, kHns));
        if (FramesAt(t, rate) - pos < -tolerance) behind[static_cast<size_t>(lag)] = true;
      }
      if (++runs > kLagRuns || codec.Sent() >= Codec::kSentTimes) break;
    }
    pos += length;
  }
  for (int64_t lag = idle; lag > 0; --lag)
    if (!behind[static_cast<size_t>(lag)]) {
      codec.lag = static_cast<int>(lag);
      break;
    }
  // A flushed decoder is not always a fresh one (WMA v2 keeps its noise): the decode from the
  // start that follows gets a fresh one, as it would have without the look.
  if (codec.state() != CodecState::kNone) codec.Open(facts_);
}

void AudioDecoder::LearnDecoderLead() {
  demux_.Seek(facts_.avIndex, 0);
  codec_.clock.Reset();
  lead_ = {};
  // Frames placed as a decode from the start places them, gaps included.
  int64_t pos = StreamStartFrame();
  while (lead_.state != LeadState::kLearnt && DecodeNext(frame_.get())) {
    if (frame_->nb_samples > 0) pos = PlaceFrame(frame_.get(), pos, true) + frame_->nb_samples;
    av_frame_unref(frame_.get());
  }
  lead_.state = LeadState::kLearnt;  // what the start holds is all there is to learn from
  av_frame_unref(frame_.get());
  codec_.Flush();
}

int64_t AudioDecoder::PlaceFrame(const AVFrame* frame, int64_t pos, bool learn) {
  AudioLead& lead = lead_;
  const int64_t first = StreamStartFrame();
  const int64_t rate = shape_.rate;
  if (learn) {
    lead.Length(frame->nb_samples);
    if (pos - first >= FramesAt(kLeadSpan, rate)) lead.state = LeadState::kLearnt;
  }
  if (!Timed(frame)) return pos;
  const int64_t length = frame->nb_samples;
  const int64_t ahead = FramesAt(FrameTime(frame), rate) - pos;
  // The first stamped frame of a decode from the start sets the lead: what comes before it
  // cannot show a gap.
  if (learn && lead.state == LeadState::kUnlearnt) {
    lead.Observe(ahead, length);
    return pos;
  }
  // Ahead by more than the decoder holds back: the stream has a gap, filled with silence.
  const int64_t tolerance = std::max<int64_t>(length, rate / 20);
  if (ahead - lead.Centre() > tolerance) return pos + ahead - lead.Centre();
  if (learn) lead.Observe(ahead, length);
  return pos;
}

void AudioDecoder::PlaceAfterSeek() {
  // After a seek a decoder that holds frames back gives the first frames no time, and the first
  // it gives one stands apart (a fresh decoder lacks what it held back). The frames wait for the
  // second stamped frame, which goes where its stamp less the lead puts it on the grid of whole
  // frames from the stream's start; those before it lead up to it.
  const int64_t rate = shape_.rate;
  const int64_t first = StreamStartFrame();
  const AVPacket* entered = demux_.Peek(facts_.avIndex);
  const int64_t landing = entered ? demux_.PacketTime(facts_.avIndex, entered) : 0;
  const int64_t lead = lead_.SeekCentre();
  int64_t before = 0;
  int64_t anchor = -1;  // where the frames start, by the last stamped frame seen
  int stamped = 0;
  while (stamped < 2 && before < FramesAt(kMaxHeldSpan, rate) && held_.size() < kMaxHeldFrames) {
    FramePtr f(av_frame_alloc());
    if (!f || !DecodeNext(f.get())) break;
    if (f->nb_samples <= 0) continue;
    const int64_t length = f->nb_samples;
    if (Timed(f.get())) {
      ++stamped;
      const int64_t grid = lead_.Grid() > 0 ? lead_.Grid() : length;
      const int64_t at = FramesAt(FrameTime(f.get()), rate) - lead;
      anchor = OnGrid(at, first, grid) - before;
    }
    held_.push_back(std::move(f));
    before += length;
  }
  // No frame with a time: the first starts where the stream was entered.
  if (anchor < 0) anchor = FramesAt(landing, rate) - lead;
  nextDecoded_ = std::max(first, anchor);
}

}  // namespace wmsdk::engine
