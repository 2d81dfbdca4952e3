// Whether a frame index read back from the cache agrees with the media file's data: a damaged
// or foreign one (times all 0, scaled, entries missing) would send every seek astray.
#pragma once

#include <cstdint>
#include <string>

#include "engine/asf/header.h"
#include "engine/index/frame_index.h"

namespace wmsdk::engine {

// Entries in file order on packet starts inside the data; a few of them, spread over the index
// (at most kVerifiedEntries, the first and the last among them), begin a media object of the
// stream there with the entry's time and key flag; and the data's last kVerifiedTailPackets
// packets begin no object of the stream after the last entry. A bounded number of packet reads,
// however long the file.
bool IndexAgreesWithData(const std::string& path, const AsfHeader& header, uint64_t fileSize,
                         const FrameIndex& index);

inline constexpr size_t kVerifiedEntries = 16;
inline constexpr uint64_t kVerifiedTailPackets = 64;

}  // namespace wmsdk::engine
