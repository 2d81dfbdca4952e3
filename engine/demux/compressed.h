// Samples as the file holds them: a stream's packets, not decoded, from the key frame at or
// before a range start.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/demux/demuxer.h"
#include "engine/ffmpeg.h"
#include "engine/stream.h"

namespace wmsdk::engine {

// Positions `s` so that its next packets are those from the last key frame at or before `t`
// (the first packet at or after `exactKey` when that is >= 0; for a stream of no kind, any
// packet). Answers where the seek landed; nothing when no such packet was found.
std::optional<int64_t> PositionCompressed(Demuxer& demux, const StreamFacts& s, int64_t t,
                                          int64_t exactKey);

// One packet of a stream as a sample carries it.
struct CompressedPacket {
  PacketPtr packet;  // null at the stream's end
  int64_t time = 0;  // 100-ns units
  int64_t duration = 0;
  bool key = false;
};
CompressedPacket NextCompressed(Demuxer& demux, const StreamFacts& s);

}  // namespace wmsdk::engine
