#include "engine/ffmpeg.h"

namespace wmsdk::engine {

void SetUpLikeReads(AVCodecContext* context, const AVStream* stream) {
  context->pkt_timebase = stream->time_base;
  context->thread_count = 1;
  // The MPEG-4 family's IDCT by name, not FFmpeg's pick: on 32-bit x86 it picks an SSE2 port of
  // an MMX one that rounds otherwise, and pictures would differ from the 64-bit build's. The
  // simple IDCT is the one 64-bit x86 runs (in SSE2, exactly), so nothing changes there.
  switch (stream->codecpar->codec_id) {
    case AV_CODEC_ID_MSMPEG4V1:
    case AV_CODEC_ID_MSMPEG4V2:
    case AV_CODEC_ID_MSMPEG4V3:
    case AV_CODEC_ID_WMV1:
      context->idct_algo = FF_IDCT_SIMPLE;
      break;
    default:
      break;
  }
}

}  // namespace wmsdk::engine
