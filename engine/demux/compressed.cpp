// Samples as the file holds them: packets, not decoded, from the key frame at or before the range.
#include <cstring>

#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

// Fills the stream's queue for NextCompressed. It reads on from the landing and starts the run
// afresh at each key frame up to t. With key frames at 0, 2 and 4 s and t at 3 s, the run goes
// from 2 s through the first packet past t plus the slack, or to the stream's end.
void SyncReader::PositionCompressed(Output& o, int64_t t, int64_t exactKey) {
  // Compressed samples start at the last key frame at or before t.
  const bool keyed = o.facts.kind != StreamKind::kOther;
  const auto at = demux_.SeekToKey(o.facts.avIndex, t, exactKey, t + kStampSlack, keyed);
  if (!at) return;
  // The time the seek asked for, or 0 at the start, not the key frame's own stamp.
  if (o.video) o.video->landedAt = *at;
  std::deque<PacketPtr> run;
  while (PacketPtr p = demux_.Next(o.facts.avIndex)) {
    const bool after = demux_.PacketTime(o.facts.avIndex, p.get()) > t + kStampSlack;
    // A key frame past the range must not clear the run, or the packets that cover t would be
    // lost.
    if (!after && keyed && (p->flags & AV_PKT_FLAG_KEY)) run.clear();
    run.push_back(std::move(p));
    if (after) break;
  }
  // Next has already drained the queue, so this replaces nothing still unread.
  demux_.SetQueue(o.facts.avIndex, std::move(run));
}

HRESULT SyncReader::NextCompressed(Output& o, INSSBuffer** sample, uint64_t* time,
                                   uint64_t* duration, uint32_t* flags) {
  PacketPtr p = demux_.Next(o.facts.avIndex);
  if (!p) return NS_E_NO_MORE_SAMPLES;
  std::vector<uint8_t> bytes = pool_->Take(static_cast<size_t>(p->size));
  if (p->size > 0) std::memcpy(bytes.data(), p->data, static_cast<size_t>(p->size));
  std::shared_ptr<PacketOrigin> origin;
  const AsfStream* asf = file_->header->Stream(o.facts.number);
  // Only a stream with extensions, and a packet whose file position is known, gets an origin.
  if (asf && !asf->extensions.empty() && p->pos >= 0) {
    origin = std::make_shared<PacketOrigin>();
    origin->header = file_->header;
    origin->path = file_->path;
    origin->stream = o.facts.number;
    origin->packetOffset = p->pos;
  }
  *time = static_cast<uint64_t>(demux_.PacketTime(o.facts.avIndex, p.get()));
  *duration =
      p->duration > 0
          ? static_cast<uint64_t>(av_rescale_q(p->duration, o.facts.stream->time_base, kHns))
          : 0;
  *flags = (p->flags & AV_PKT_FLAG_KEY) ? WM_SF_CLEANPOINT : 0;
  *sample = MakeSample(pool_, std::move(bytes), std::move(origin));
  return S_OK;
}

}  // namespace wmsdk::engine
