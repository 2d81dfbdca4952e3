// The FFmpeg libraries as the engine uses them: owning pointers to packets and frames, and the
// time base of reader times.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

// FFmpeg's time base for reader times (kHnsPerSecond, wmsdk.h).
inline constexpr AVRational kHns = {1, static_cast<int>(kHnsPerSecond)};
// A frame stamped up to this after t is the one on screen at t (wmsdk.h).
using wmsdk::kStampLateness;
// Read or decode errors tolerated in a row before a stream counts as ended.
inline constexpr int kMaxReadErrors = 64;

// What every decoder of `stream` is set to before it opens (the open's look at the first picture
// and the length's decode of a stream's last packets included), after the stream's parameters.
void SetUpLikeReads(AVCodecContext* context, const AVStream* stream);

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

}  // namespace wmsdk::engine
