// The media file an open reader reads, and what its data supports: fixed at open, shared with
// the samples and profiles that may outlive the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/asf/header.h"
#include "engine/ffmpeg.h"

namespace wmsdk::engine {

struct OpenFile {
  std::string path;  // the media file's bytes (after a playlist)
  std::shared_ptr<const AsfHeader> header;
  int fd = -1;
  AVIOContext* io = nullptr;
  // Reading ends here, not at the file's end, when the data runs to the file's end: a data packet
  // the file holds only in part is no data (-1: the file's end).
  int64_t readEnd = -1;
  int64_t durationHns = 0;
  // Payloads stamped after this are not believed: they pass without a stamp.
  int64_t stampLimit = INT64_MAX;
  // FFmpeg's reads of `fd`, which end at `readEnd`.
  HRESULT StartIo();
  ~OpenFile();
};

}  // namespace wmsdk::engine
