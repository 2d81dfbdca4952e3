#include <algorithm>

#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

int64_t SyncReader::FrameTime(Output&, const AVFrame* frame) const { return frame->pts; }

int64_t SyncReader::FrameEnd(Output& o, const AVFrame* frame) const {
  const int64_t start = FrameTime(o, frame);
  const int64_t duration = frame->pkt_duration > 0
                               ? av_rescale_q(frame->pkt_duration, o.facts.stream->time_base, kHns)
                               : o.facts.avgTimePerFrame;
  return duration > 0 ? start + duration : INT64_MAX;
}

HRESULT SyncReader::OpenDecoder(Output& o) {
  avcodec_free_context(&o.decoder);
  o.decoder = avcodec_alloc_context3(o.facts.codec);
  if (!o.decoder) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(o.decoder, o.facts.stream->codecpar) < 0) {
    avcodec_free_context(&o.decoder);
    return NS_E_UNSUPPORTED_FORMAT;
  }
  o.decoder->pkt_timebase = o.facts.stream->time_base;
  o.decoder->thread_count = 1;
  if (avcodec_open2(o.decoder, o.facts.codec, nullptr) < 0) {
    avcodec_free_context(&o.decoder);
    return NS_E_UNSUPPORTED_FORMAT;
  }
  o.draining = false;
  return S_OK;
}

bool SyncReader::DecodeNext(Output& o, AVFrame* out) {
  if (!o.decoder) return false;
  int errors = 0;
  for (;;) {
    const int r = avcodec_receive_frame(o.decoder, out);
    if (r == 0) {
      // The frame's time, once: the decoder's best effort, or one frame after the last when it
      // has none or would not move on (frames leave the decoder in presentation order).
      const int64_t ts = out->best_effort_timestamp;
      const int64_t t =
          ts != AV_NOPTS_VALUE
              ? std::max<int64_t>(0, av_rescale_q(ts, o.facts.stream->time_base, kHns))
              : -1;
      const int64_t step = o.facts.avgTimePerFrame > 0 ? o.facts.avgTimePerFrame : o.lastStep;
      const bool follows =
          o.lastTime >= 0 && o.facts.kind == StreamKind::kVideo && (t < 0 || t <= o.lastTime);
      const int64_t time = follows ? o.lastTime + std::max<int64_t>(step, 0)
                                   : (t >= 0 ? t : std::max<int64_t>(o.lastTime, 0));
      o.untimed = t < 0 && o.lastTime < 0;
      if (o.lastTime >= 0 && time > o.lastTime) o.lastStep = time - o.lastTime;
      o.lastTime = time;
      out->pts = o.lastTime;  // from here on in 100-ns units
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (r != AVERROR(EAGAIN) && ++errors > kMaxReadErrors) return false;
    if (o.draining) return false;
    PacketPtr p = demux_.Next(o.facts.avIndex);
    if (!p) {
      avcodec_send_packet(o.decoder, nullptr);
      o.draining = true;
      continue;
    }
    // A packet the decoder refuses is passed over.
    avcodec_send_packet(o.decoder, p.get());
  }
}

}  // namespace wmsdk::engine
