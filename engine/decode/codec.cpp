#include "engine/decode/codec.h"

#include <algorithm>
#include <utility>

#include "engine/decode/decode_errors.h"
#include "engine/decode/picture_pool.h"
#include "engine/stats.h"

namespace wmsdk::engine {

FirstPicture& FirstPicture::operator=(FirstPicture&& other) noexcept {
  if (this != &other) {
    avcodec_free_context(&context);
    context = std::exchange(other.context, nullptr);
    frame = std::move(other.frame);
    packet = other.packet;
  }
  return *this;
}

FirstPicture::~FirstPicture() { avcodec_free_context(&context); }

bool FirstPicture::Matches(const AVPacket* p) const {
  return context && frame && p->pos == packet.pos && p->pts == packet.pts && p->dts == packet.dts &&
         p->duration == packet.duration && p->size == packet.size && p->flags == packet.flags;
}

HRESULT Codec::Open(const StreamFacts& s) {
  Close();
  context_ = avcodec_alloc_context3(s.codec);
  if (!context_) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(context_, s.stream->codecpar) < 0) {
    Close();
    return NS_E_UNSUPPORTED_FORMAT;
  }
  SetUpLikeReads(context_, s.stream);
  if (pictures) pictures->Serve(context_);
  if (avcodec_open2(context_, s.codec, nullptr) < 0) {
    Close();
    return NS_E_UNSUPPORTED_FORMAT;
  }
  state_ = CodecState::kFeeding;
  fresh_ = true;
  Restart();
  return S_OK;
}

void Codec::Flush() {
  if (state_ == CodecState::kNone) return;
  avcodec_flush_buffers(context_);
  state_ = CodecState::kFeeding;
  fresh_ = false;
  first_ = FirstPicture();
  Restart();
}

void Codec::Close() {
  avcodec_free_context(&context_);
  state_ = CodecState::kNone;
  fresh_ = false;
  Restart();
}

void Codec::Restart() {
  ready_.reset();
  lookahead_.reset();
  sent_ = 0;
  lastGiven_ = -1;
  firstKey_ = FirstKey::kUnsent;
  logged_.clear();
}

int64_t Codec::SentTime(int64_t index) const {
  if (index < 0 || index >= sent_ || index < sent_ - kSentTimes) return AV_NOPTS_VALUE;
  return sentTimes_[static_cast<size_t>(index % kSentTimes)];
}

void Codec::Sending(int64_t stamp) {
  sentTimes_[static_cast<size_t>(sent_ % kSentTimes)] = stamp;
  ++sent_;
}

std::string Codec::LoggedErrors(const AVFrame* frame) {
  const AVDictionaryEntry* count = av_dict_get(frame->metadata, kErrorsKey, nullptr, 0);
  if (!count) return {};
  const AVDictionaryEntry* first = av_dict_get(frame->metadata, kFirstErrorKey, nullptr, 0);
  return std::string(count->value) + (std::string(count->value) == "1" ? " error" : " errors") +
         (first && *first->value ? std::string(", the first: ") + first->value : "");
}

int Codec::Send(const AVPacket* p) {
  // FFmpeg decodes a packet as it is sent when no frame waits to be received, and none does here
  // (frames are received until none is left before a packet goes in): what it logs meanwhile is
  // that packet's.
  const DecodeErrors errors;
  const int r = avcodec_send_packet(context_, p);
  if (errors.seen()) {
    logged_.push_back({sent_, errors.count(), errors.first()});
    if (logged_.size() > size_t(kSentTimes)) logged_.pop_front();  // a decoder that gives nothing
  }
  if (r >= 0 && firstKey_ == FirstKey::kUnsent && (p->flags & AV_PKT_FLAG_KEY))
    firstKey_ = errors.seen() ? FirstKey::kDamaged : FirstKey::kWhole;
  return r;
}

int Codec::Receive(AVFrame* out) {
  if (!cutData || state_ != CodecState::kDraining) return avcodec_receive_frame(context_, out);
  if (!lookahead_) {
    lookahead_.reset(av_frame_alloc());
    if (!lookahead_) return AVERROR(ENOMEM);
    if (const int r = avcodec_receive_frame(context_, lookahead_.get()); r < 0) {
      lookahead_.reset();
      return r;
    }
  }
  FramePtr later(av_frame_alloc());
  if (!later) return AVERROR(ENOMEM);
  if (const int r = avcodec_receive_frame(context_, later.get()); r < 0) {
    lookahead_.reset();  // it was the last
    return r;
  }
  av_frame_unref(out);
  av_frame_move_ref(out, lookahead_.get());
  lookahead_ = std::move(later);
  return 0;
}

bool Codec::Next(Demuxer& in, const StreamFacts& s, AVFrame* out) {
  if (state_ == CodecState::kNone) return false;
  int errors = 0;
  for (;;) {
    int r = 0;
    if (ready_) {
      av_frame_move_ref(out, ready_.get());
      ready_.reset();
    } else {
      r = Receive(out);
    }
    if (r == 0) {
      if (lag > 0)
        out->best_effort_timestamp =
            sent_ != lastGiven_ ? SentTime(sent_ - 1 - lag) : AV_NOPTS_VALUE;
      const int64_t ts = out->best_effort_timestamp;
      const int64_t t = ts != AV_NOPTS_VALUE
                            ? std::max<int64_t>(0, av_rescale_q(ts, s.stream->time_base, kHns))
                            : -1;
      if (s.kind == StreamKind::kVideo && clock.state == ClockState::kRunning && t >= 0 &&
          t <= clock.last) {
        // Stamped no later than a picture before it (a run of packets repeated or stamped back):
        // decoded, as the pictures after it may lean on it, but it has no slot of its own. The
        // stamps that run on say where pictures go, for playback and a seek alike.
        av_frame_unref(out);
        continue;
      }
      lastGiven_ = sent_;
      const int64_t from = sent_ - 1 - (lag > 0 ? lag : 0);  // the packet this frame came from
      int count = 0;
      std::string first;
      while (!logged_.empty() && logged_.front().packet <= from) {
        if (count == 0) first = logged_.front().first;
        count += logged_.front().count;
        logged_.pop_front();
      }
      if (count > 0) {
        av_dict_set_int(&out->metadata, kErrorsKey, count, 0);
        av_dict_set(&out->metadata, kFirstErrorKey, first.c_str(), 0);
      }
      // The frame's time, once: the decoder's best effort, or one frame after the last when it
      // has none, or when the last had none and was put at 0 (frames leave the decoder in
      // presentation order).
      const bool running = clock.state != ClockState::kNoFrame;
      const int64_t step = s.avgTimePerFrame > 0 ? s.avgTimePerFrame : clock.step;
      const bool follows = running && s.kind == StreamKind::kVideo && (t < 0 || t <= clock.last);
      const int64_t time = follows ? clock.last + std::max<int64_t>(step, 0)
                                   : (t >= 0 ? t : (running ? clock.last : 0));
      if (running && time > clock.last) clock.step = time - clock.last;
      clock.state = t < 0 && !running ? ClockState::kFirstUntimed : ClockState::kRunning;
      clock.last = time;
      out->pts = time;  // from here on in 100-ns units
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (r != AVERROR(EAGAIN) && ++errors > kMaxReadErrors) return false;
    if (state_ == CodecState::kDraining) return false;
    PacketPtr p = in.Next(s.avIndex);
    if (!p) {
      avcodec_send_packet(context_, nullptr);
      state_ = CodecState::kDraining;
      Sending(AV_NOPTS_VALUE);
      continue;
    }
    const int64_t stamp = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if (std::exchange(fresh_, false) && first_.Matches(p.get())) {
      // The fresh decoder would do what the first one did: that one goes on in its place.
      avcodec_free_context(&context_);
      context_ = std::exchange(first_.context, nullptr);
      ready_ = std::move(first_.frame);
      first_ = FirstPicture();
      if (p->flags & AV_PKT_FLAG_KEY) firstKey_ = FirstKey::kWhole;  // the stream's first
      Sending(stamp);
      continue;
    }
    // Only a fresh decoder's first packet can be the one: kept longer, it would hold a decoder
    // and a picture for nothing.
    first_ = FirstPicture();
    if (s.kind == StreamKind::kVideo) ++stats::videoPackets;
    // A packet the decoder refuses is passed over.
    if (Send(p.get()) >= 0) Sending(stamp);
  }
}

int64_t FrameEnd(const StreamFacts& s, const AVFrame* frame) {
  const int64_t start = FrameTime(frame);
  const int64_t duration = frame->pkt_duration > 0
                               ? av_rescale_q(frame->pkt_duration, s.stream->time_base, kHns)
                               : s.avgTimePerFrame;
  return duration > 0 ? start + duration : INT64_MAX;
}

}  // namespace wmsdk::engine
