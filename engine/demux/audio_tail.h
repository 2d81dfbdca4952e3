// What the last packets of an audio stream decode to. ASF states no duration for audio, and a
// byte rate only estimates one: where a cut file's length rests on its last audio object, the
// decoder says how much sound it holds.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/ffmpeg.h"

namespace wmsdk::engine {

// Packets decoded at most, and their bytes: a look at a file's tail, not a decode of the file.
inline constexpr size_t kTailDecodePackets = 2;
inline constexpr int64_t kTailDecodeBytes = int64_t{4} << 20;

// Sample frames a fresh decoder of `stream` gives for `packets` (consecutive ones of the stream,
// in order), what it holds at the end included; -1 where it cannot decode them.
int64_t DecodedSampleFrames(const AVStream* stream, const std::vector<PacketPtr>& packets);

}  // namespace wmsdk::engine
