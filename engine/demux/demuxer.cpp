#include <algorithm>

#include "engine/reader/sync_reader.h"
#include "engine/stats.h"

namespace wmsdk::engine {

int64_t SyncReader::PacketTime(const Output& o, const AVPacket* packet) const {
  const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (pts == AV_NOPTS_VALUE) return 0;
  return std::max<int64_t>(0, av_rescale_q(pts, o.facts.stream->time_base, kHns));
}

PacketPtr SyncReader::NextPacket(Output& o) {
  if (!o.queued.empty()) {
    PacketPtr p = std::move(o.queued.front());
    o.queued.pop_front();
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
      if (p->stream_index == o.facts.avIndex) {
        ForgetStrayStamp(o, p.get());
        return p;
      }
      av_packet_unref(p.get());
      continue;
    }
    // A damaged packet is passed over; the end, or errors that make no progress, end the stream.
    if (r == AVERROR_EOF || ++errors > kMaxReadErrors || avio_tell(format_->pb) <= before)
      return nullptr;
  }
}

int64_t SyncReader::Seek(Output& o, int64_t t) {
  for (auto& other : outputs_) other.queued.clear();
  o.lastTime = -1;
  ++stats::seeks;
  const int64_t ts = av_rescale_q(t, kHns, o.facts.stream->time_base);
  if (t > 0 && av_seek_frame(format_, o.facts.avIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0) return t;
  av_seek_frame(format_, o.facts.avIndex, 0, AVSEEK_FLAG_BACKWARD);
  return 0;
}

bool SyncReader::SeekToKey(Output& o, int64_t target, int64_t exactKey, int64_t acceptBefore,
                           bool requireKey) {
  int64_t back = 0;
  for (;;) {
    const int64_t at = Seek(o, std::max<int64_t>(0, (exactKey >= 0 ? exactKey : target) - back));
    PacketPtr p;
    while ((p = NextPacket(o))) {
      const int64_t time = PacketTime(o, p.get());
      if (exactKey >= 0 && time < exactKey) continue;
      if (!requireKey || (p->flags & AV_PKT_FLAG_KEY)) break;
      // Past the range without a key frame: this landing is too late, try further back.
      if (at > 0 && time > acceptBefore) {
        p.reset();
        break;
      }
    }
    // The seek may land past the key frame it was asked for: go further back until it does not.
    if (p && (at == 0 || PacketTime(o, p.get()) <= acceptBefore)) {
      o.queued.push_front(std::move(p));
      o.landedAt = at;
      return true;
    }
    if (at == 0) return p != nullptr;
    back = back ? back * 2 : kHnsPerSecond;
    if (exactKey >= 0) exactKey = -1;  // the index and the file disagree: fall back to times
  }
}

void SyncReader::ForgetStrayStamp(const Output& o, AVPacket* packet) const {
  if (file_->stampLimit == INT64_MAX) return;
  const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (pts == AV_NOPTS_VALUE ||
      av_rescale_q(pts, o.facts.stream->time_base, kHns) <= file_->stampLimit)
    return;
  // Its data stays: the decoder and the sample times carry on from its neighbours.
  packet->pts = packet->dts = AV_NOPTS_VALUE;
}

}  // namespace wmsdk::engine
