// The simple index objects that may follow the data object: FFmpeg's demuxer seeks by them, so
// one that disagrees with the data (entries past the end, a broken interval) must not reach it.
#pragma once

#include <cstdint>

#include "engine/asf/header.h"

namespace wmsdk::engine {

// Whether every simple index object after the data object in the file open as `fd` agrees with
// the data: its interval and count cover the stated play duration, every entry names a packet
// the data holds and none goes back, and a few of them (at most kCheckedEntries, spread over
// the index) name a packet that begins a key frame stamped no later than the entry's time.
// True where there is none. Costs a walk over the entries and a few packet reads.
bool SimpleIndexesAgree(int fd, const AsfHeader& header, uint64_t fileSize);

inline constexpr uint32_t kCheckedEntries = 8;

}  // namespace wmsdk::engine
