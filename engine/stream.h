// One stream of the open file, as the reader found it.
#pragma once

#include <cstdint>

#include "engine/ffmpeg.h"
#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

enum class StreamKind { kVideo, kAudio, kOther };

// What the file says of one stream, fixed at open.
struct StreamFacts {
  uint16_t number = 0;  // the file's stream number
  int avIndex = -1;     // FFmpeg's index of it
  AVStream* stream = nullptr;
  StreamKind kind = StreamKind::kOther;
  GUID major{};
  uint32_t bitrate = 0;
  int64_t avgTimePerFrame = 0;  // 100-ns units, 0 when neither stated nor measured
  uint16_t sourceBits = 16;     // audio: the source's precision
  uint16_t sourceChannels = 0;
  uint32_t sourceMask = 0;  // audio: the source's speaker mask
  int64_t lengthHns = 0;    // audio: where its own packets end, else the presentation's length
  const AVCodec* codec = nullptr;
};

}  // namespace wmsdk::engine
