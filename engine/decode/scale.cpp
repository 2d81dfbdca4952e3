#include "engine/decode/scale.h"

#include <sched.h>

#include <algorithm>
#include <thread>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
}

namespace wmsdk::engine {

namespace {

// The `ffmpeg` program's default scaler flags.
inline constexpr int kScaleFlags = SWS_BICUBIC;
// Below this many pixels per slice, a thread costs more than it saves: measured, a 720p
// conversion in slices is slower than on one thread, a 2160p one a quarter faster.
inline constexpr int64_t kPixelsPerSlice = 1920 * 1080;
inline constexpr int kMaxScaleThreads = 8;

int64_t Option(SwsContext* sws, const char* name) {
  int64_t v = -1;
  return av_opt_get_int(sws, name, 0, &v) >= 0 ? v : -1;
}

void KeepBuffer(void*, uint8_t*) {}  // the caller owns the bytes

// The processors this process may run on (fewer than the machine's when it is pinned).
int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

int ScaleThreads(int width, int height) {
  static const int cores = Cores();
  const int64_t slices = int64_t{width} * height / kPixelsPerSlice;
  // One processor stays the decoder's: playback decodes ahead while it converts.
  const int spare = std::max(1, cores - 1);
  return static_cast<int>(std::clamp<int64_t>(slices, 1, std::min(spare, kMaxScaleThreads)));
}

SwsContext* ScalerFor(SwsContext* cached, const AVFrame* frame, int width, int height,
                      AVPixelFormat format) {
  const auto source = static_cast<AVPixelFormat>(frame->format);
  // Scaling may store a few pixels past a row's end, into a row another slice writes: only
  // same-size conversions run in slices.
  const bool sameSize = frame->width == width && frame->height == height;
  const int threads = sameSize ? ScaleThreads(width, height) : 1;
  if (threads <= 1)
    return sws_getCachedContext(cached, frame->width, frame->height, source, width, height, format,
                                kScaleFlags, nullptr, nullptr, nullptr);
  if (cached && Option(cached, "srcw") == frame->width && Option(cached, "srch") == frame->height &&
      Option(cached, "src_format") == source && Option(cached, "dstw") == width &&
      Option(cached, "dsth") == height && Option(cached, "dst_format") == format &&
      Option(cached, "threads") == threads)
    return cached;
  sws_freeContext(cached);
  SwsContext* sws = sws_alloc_context();
  if (!sws) return nullptr;
  const bool set = av_opt_set_int(sws, "srcw", frame->width, 0) >= 0 &&
                   av_opt_set_int(sws, "srch", frame->height, 0) >= 0 &&
                   av_opt_set_int(sws, "src_format", source, 0) >= 0 &&
                   av_opt_set_int(sws, "dstw", width, 0) >= 0 &&
                   av_opt_set_int(sws, "dsth", height, 0) >= 0 &&
                   av_opt_set_int(sws, "dst_format", format, 0) >= 0 &&
                   av_opt_set_int(sws, "sws_flags", kScaleFlags, 0) >= 0 &&
                   av_opt_set_int(sws, "threads", threads, 0) >= 0;
  if (!set || sws_init_context(sws, nullptr, nullptr) < 0) {
    sws_freeContext(sws);
    return nullptr;
  }
  return sws;
}

bool Scale(SwsContext* sws, const AVFrame* frame, uint8_t* dst, int stride, int rows) {
  if (Option(sws, "threads") <= 1) {
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    return sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides) > 0;
  }
  // The sliced conversion takes frames: one over the caller's bytes, which it must not free.
  AVFrame* out = av_frame_alloc();
  if (!out) return false;
  out->buf[0] = av_buffer_create(dst, 1, KeepBuffer, nullptr, 0);
  out->data[0] = dst;
  out->linesize[0] = stride;
  out->width = static_cast<int>(Option(sws, "dstw"));
  out->height = rows;
  out->format = static_cast<int>(Option(sws, "dst_format"));
  const bool ok = out->buf[0] && sws_scale_frame(sws, out, frame) >= 0;
  av_frame_free(&out);
  return ok;
}

}  // namespace wmsdk::engine
