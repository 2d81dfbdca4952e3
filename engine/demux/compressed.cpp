/*
 * Reads a stream ahead to just past the wanted time, then queues the packets from the right key
 * frame on for later reads.
 */
#include "engine/demux/compressed.h"

#include <deque>
#include <utility>

namespace wmsdk::engine {

std::optional<int64_t> PositionCompressed(Demuxer& demux, const StreamFacts& s, int64_t t,
                                          int64_t exactKey) {
  // Compressed samples start at the last key frame at or before t.
  const bool keyed = s.kind != StreamKind::kOther;
  const auto at = demux.SeekToKey(s.avIndex, t, exactKey, t + kStampLateness, keyed);
  if (!at) return at;
  std::deque<PacketPtr> run;
  while (PacketPtr p = demux.Next(s.avIndex)) {
    const bool after = demux.PacketTime(s.avIndex, p.get()) > t + kStampLateness;
    // Each key frame in range drops the packets before it: with keys at 0 s and 2 s and `t` at 3
    // s, the run starts at 2 s.
    if (!after && keyed && (p->flags & AV_PKT_FLAG_KEY)) run.clear();
    run.push_back(std::move(p));
    // The packet past the limit has already left the demuxer, so it stays in the run.
    if (after) break;
  }
  demux.SetQueue(s.avIndex, std::move(run));
  return at;
}

CompressedPacket NextCompressed(Demuxer& demux, const StreamFacts& s) {
  CompressedPacket c;
  c.packet = demux.Next(s.avIndex);
  if (!c.packet) return c;
  const AVPacket* p = c.packet.get();
  c.time = demux.PacketTime(s.avIndex, p);
  c.duration = p->duration > 0 ? av_rescale_q(p->duration, s.stream->time_base, kHns) : 0;
  c.key = p->flags & AV_PKT_FLAG_KEY;
  return c;
}

}  // namespace wmsdk::engine
