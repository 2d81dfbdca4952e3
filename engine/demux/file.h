// The media file an open reader reads, and what its data supports: fixed at open, shared with
// the samples and profiles that may outlive the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
  // the file holds only in part is no data (none: the file's end).
  std::optional<int64_t> readEnd;
  int64_t durationHns = 0;
  // Payloads stamped after this are not believed: they pass without a stamp (none: every stamp
  // is, where the data's end was not read).
  std::optional<int64_t> stampLimit;
  // FFmpeg's reads of `fd`, which end at `readEnd`.
  HRESULT StartIo();
  ~OpenFile();
};

// Whether the data object claims more than the file holds (a cut download).
bool DataCut(const AsfHeader& header, uint64_t fileSize);

// Where reading ends when the data runs to the file's end (the data object claims more than the
// file holds, or states no size) in packets of one size: after the last packet the file holds
// whole. None: the file's end, or packets whose size varies.
std::optional<int64_t> CutDataEnd(int fd, const AsfHeader& header, uint64_t fileSize);

}  // namespace wmsdk::engine
