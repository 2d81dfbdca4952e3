#include "engine/demux/demuxer.h"

#include <algorithm>

#include "engine/asf/packet.h"
#include "engine/os/os.h"
#include "engine/stats.h"

namespace wmsdk::engine {

void Demuxer::Attach(AVFormatContext* format, std::vector<int> streams,
                     std::optional<int64_t> stampLimit) {
  Close();
  format_ = format;
  streams_ = std::move(streams);
  active_.reset();
  queued_.resize(format->nb_streams);
  stampLimit_ = stampLimit;
  carry_.assign(format->nb_streams, Carry{});
  indexes_.assign(format->nb_streams, nullptr);
  retimed_.assign(format->nb_streams, nullptr);
  latest_.assign(format->nb_streams, -1);
  seekedTo_ = 0;
}

void Demuxer::CarryStamps(int stream, int64_t step) {
  Carry& c = carry_[static_cast<size_t>(stream)];
  c.on = true;
  c.nominal = std::max<int64_t>(step, 0);
}

void Demuxer::Retime(int stream, std::shared_ptr<const SampleTimes> times) {
  retimed_[static_cast<size_t>(stream)] = std::move(times);
}

void Demuxer::UseIndex(int stream, std::shared_ptr<const FrameIndex> index) {
  indexes_[static_cast<size_t>(stream)] = std::move(index);
}

void Demuxer::Close() {
  queued_.clear();
  streams_.clear();
  active_.reset();
  if (format_) avformat_close_input(&format_);
}

void Demuxer::Select(int stream) {
  if (active_ == stream) return;
  for (int s : streams_) format_->streams[s]->discard = AVDISCARD_ALL;
  format_->streams[stream]->discard = AVDISCARD_DEFAULT;
  active_ = stream;
}

const AVPacket* Demuxer::Peek(int stream) const {
  const auto& queue = queued_[static_cast<size_t>(stream)];
  return queue.empty() ? nullptr : queue.front().get();
}

void Demuxer::PushFront(int stream, PacketPtr packet) {
  queued_[static_cast<size_t>(stream)].push_front(std::move(packet));
}

void Demuxer::SetQueue(int stream, std::deque<PacketPtr> packets) {
  queued_[static_cast<size_t>(stream)] = std::move(packets);
}

int64_t Demuxer::PacketTime(int stream, const AVPacket* packet) const {
  const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (pts == AV_NOPTS_VALUE) return 0;
  return std::max<int64_t>(0, av_rescale_q(pts, format_->streams[stream]->time_base, kHns));
}

PacketPtr Demuxer::Next(int stream) {
  auto& queue = queued_[static_cast<size_t>(stream)];
  if (!queue.empty()) {
    PacketPtr p = std::move(queue.front());
    queue.pop_front();
    return p;
  }
  PacketPtr p(av_packet_alloc());
  if (!p) return nullptr;
  int errors = 0;
  for (;;) {
    const int64_t before = avio_tell(format_->pb);
    const int r = av_read_frame(format_, p.get());
    if (r >= 0) {
      errors = 0;
      if (p->stream_index == stream) {
        if (const auto& times = retimed_[static_cast<size_t>(stream)];
            times && p->pts != AV_NOPTS_VALUE) {
          const AVRational tb = format_->streams[stream]->time_base;
          p->pts = p->dts = av_rescale_q(times->TimeOf(av_rescale_q(p->pts, tb, kHns)), kHns, tb);
        }
        ForgetStrayStamp(stream, p.get());
        CarryStamp(stream, p.get());
        if (p->pts != AV_NOPTS_VALUE || p->dts != AV_NOPTS_VALUE) {
          int64_t& latest = latest_[static_cast<size_t>(stream)];
          latest = std::max(latest, PacketTime(stream, p.get()));
        }
        return p;
      }
      av_packet_unref(p.get());
      continue;
    }
    // A damaged packet is passed over; the end, or errors that make no progress, end the stream
    // unless whole packets follow the one the demuxer stopped at.
    if (r == AVERROR_EOF || ++errors > kMaxReadErrors || avio_tell(format_->pb) <= before) {
      if (!SkipDamagedPacket(before, r == AVERROR_EOF)) return nullptr;
      errors = 0;
    }
  }
}

bool Demuxer::SkipDamagedPacket(int64_t before, bool ended) {
  const DataPackets& f = packets_;
  const int64_t size = f.size;
  const int64_t after = avio_tell(format_->pb);
  // The demuxer meets a packet whose damage it cannot step over and answers the end there, or
  // past the data after a skip by a damaged length: only an end at the data's end is one.
  if (size == 0 || before < f.first || (ended && after == f.end)) return false;
  // The damaged packet is the first that does not parse from the one the read began in up to
  // the one the demuxer stopped in; should all of them parse, it is the first.
  int64_t damaged = f.first + (before - f.first) / size * size;
  const int64_t stop = after >= damaged && after < f.end ? after : f.end;
  std::vector<uint8_t> bytes(f.size);
  std::vector<AsfPayload> payloads;
  for (int64_t at = damaged; at <= stop && at + size <= f.end; at += size) {
    // A packet the file no longer holds (it was cut while open) is the end.
    if (os::ReadAt(f.fd, bytes.data(), bytes.size(), at) != size) return false;
    if (!ParseAsfPacket(bytes.data(), bytes.size(), &payloads, nullptr)) {
      damaged = at;
      break;
    }
  }
  const int64_t next = damaged + size;
  if (next + size > f.end || os::ReadAt(f.fd, bytes.data(), bytes.size(), next) != size)
    return false;
  return SeekToPacket(next);
}

bool Demuxer::SeekToPacket(int64_t at) {
  av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BACKWARD);  // the demuxer starts a packet afresh
  return av_seek_frame(format_, -1, at, AVSEEK_FLAG_BYTE) >= 0 && avio_tell(format_->pb) == at;
}

int64_t Demuxer::Seek(int stream, int64_t t) {
  for (auto& queue : queued_) queue.clear();
  for (auto& c : carry_) c.last.reset();
  std::fill(latest_.begin(), latest_.end(), -1);
  if (countSeeks_) ++stats::seeks;
  if (const auto& index = indexes_[static_cast<size_t>(stream)]; index && t > 0) {
    // The latest key frame at or before `t` whose stamp runs on: a run of packets repeated
    // later in the file, or stamped back, does not take the seek there.
    const FrameIndexEntry* key = LandingKey(*index, t, stampLimit_);
    if (key && SeekToPacket(key->packetOffset)) return seekedTo_ = key->time;
    if (!key) t = 0;
  }
  const auto& times = retimed_[static_cast<size_t>(stream)];
  const int64_t ts = av_rescale_q(times ? std::max<int64_t>(0, times->StampOf(t)) : t, kHns,
                                  format_->streams[stream]->time_base);
  if (t > 0 && av_seek_frame(format_, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0) return seekedTo_ = t;
  av_seek_frame(format_, stream, 0, AVSEEK_FLAG_BACKWARD);
  return seekedTo_ = 0;
}

std::optional<int64_t> Demuxer::SeekToKey(int stream, int64_t target, int64_t exactKey,
                                          int64_t acceptBefore, bool requireKey) {
  int64_t back = 0;
  for (;;) {
    const int64_t at =
        Seek(stream, std::max<int64_t>(0, (exactKey >= 0 ? exactKey : target) - back));
    PacketPtr p;
    while ((p = Next(stream))) {
      const int64_t time = PacketTime(stream, p.get());
      if (exactKey >= 0 && time < exactKey) continue;
      if (!requireKey || (p->flags & AV_PKT_FLAG_KEY)) break;
      // Past the range without a key frame: this landing is too late, try further back.
      if (at > 0 && time > acceptBefore) {
        p.reset();
        break;
      }
    }
    // The seek may land past the key frame it was asked for: go further back until it does not.
    if (p && (at == 0 || PacketTime(stream, p.get()) <= acceptBefore)) {
      PushFront(stream, std::move(p));
      return at;
    }
    if (at == 0) return std::nullopt;
    back = back ? back * 2 : kHnsPerSecond;
    if (exactKey >= 0) exactKey = -1;  // the index and the file disagree: fall back to times
  }
}

void Demuxer::ForgetStrayStamp(int stream, AVPacket* packet) const {
  if (!stampLimit_) return;
  const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (pts == AV_NOPTS_VALUE ||
      av_rescale_q(pts, format_->streams[stream]->time_base, kHns) <= *stampLimit_)
    return;
  // Its data stays: the decoder and the sample times carry on from its neighbours.
  packet->pts = packet->dts = AV_NOPTS_VALUE;
}

void Demuxer::CarryStamp(int stream, AVPacket* packet) {
  Carry& c = carry_[static_cast<size_t>(stream)];
  if (!c.on) return;  // audio is placed by its count of samples
  const AVRational tb = format_->streams[stream]->time_base;
  const int64_t step = c.nominal > 0 ? c.nominal : c.Step();
  if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) {
    // A packet without a stamp (one forgotten, a run of them jumped away) follows the latest
    // before it by the stream's step, so that compressed samples and seeks keep their order;
    // right after a seek, it lies where the seek landed.
    if (c.last && step <= 0) return;
    const int64_t t = c.last ? *c.last + step : seekedTo_;
    packet->pts = packet->dts = av_rescale_q(t, kHns, tb);
    c.last = t;
    return;
  }
  const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  const int64_t t = av_rescale_q(pts, tb, kHns);
  if (c.last && t > *c.last) c.steps[c.stepCount++ % Carry::kSteps] = t - *c.last;
  c.last = c.last ? std::max(*c.last, t) : t;
}

int64_t Demuxer::Carry::Step() const {
  const size_t n = std::min(stepCount, kSteps);
  return n ? *std::min_element(steps.begin(), steps.begin() + ptrdiff_t(n)) : 0;
}

}  // namespace wmsdk::engine
