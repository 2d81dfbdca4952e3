// The indexer's packet scan: where each frame of a stream starts, read from the data packets
// without decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/asf/header.h"
#include "engine/index/frame_index.h"

namespace wmsdk::engine {

// Adds to `index` the start of every media object of `stream` that the file holds whole, in file
// order. An object whose last fragments are missing (a cut file) is not a frame to count: the
// reader does not deliver it either. The packets are read at the header's packet size; where none
// of the stream's parses so (bytes inserted before them, sizes that vary), as FFmpeg's demuxer
// finds them, a second pass. `progress` gets 0..100 (each pass) and may answer false to stop.
// False with `error` set on failure.
bool ScanFrames(const std::string& path, const AsfHeader& header, uint64_t fileSize,
                uint16_t stream, const std::function<bool(int)>& progress, FrameIndex* index,
                std::string* error);

}  // namespace wmsdk::engine
