// A file's length as its data supports it: how much of the stated length the data bears out,
// which stamps to believe, and the bitrates the header does not state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/asf/header.h"
#include "engine/demux/file.h"
#include "engine/ffmpeg.h"
#include "engine/stream.h"

namespace wmsdk::engine {

// Payloads stamped more than this past the believed end of the data lose their stamp.
inline constexpr int64_t kStampLimitSlack = kHnsPerSecond;

struct DataLength {
  int64_t duration = 0;             // what "Duration" reports
  std::optional<int64_t> measured;  // the believed end of the data, where its end was read
  bool hasPackets = false;          // a packet of some stream was seen
  // By FFmpeg index: where each stream's own packets end, where the data's end was read and the
  // stream has packets there (-1: not known).
  std::vector<int64_t> streamEnds;
};

// The presentation's length: the header's, unless it states none or the data ends first (a
// truncated download); then the end of the last whole packet. Reads the data's tail (and its
// start where a bitrate is missing) and fills in the missing bitrates of `streams`; leaves the
// demuxer at the start with every stream discarded.
DataLength MeasureLength(AVFormatContext* format, const AsfHeader& header, const OpenFile& file,
                         uint64_t fileSize, bool truncated, std::vector<StreamFacts>& streams);

}  // namespace wmsdk::engine
