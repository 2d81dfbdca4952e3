#include "engine/decode/scale.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
}

#include "engine/ffmpeg.h"
#include "engine/os/os.h"

namespace wmsdk::engine {

namespace {

// The `ffmpeg` program's default scaler flags.
inline constexpr int kScaleFlags = SWS_BICUBIC;
// Below this many pixels per slice, a thread costs more than it saves: measured, a 720p
// conversion in slices is slower than on one thread, a 2160p one a quarter faster.
inline constexpr int64_t kPixelsPerSlice = 1920 * 1080;
inline constexpr int kMaxScaleThreads = 8;
// Rows of noise the probe for straight conversion converts: a few, as many mod 2 as the picture
// has, since swscale picks its converter by the height's parity.
inline constexpr int kProbeRows = 16;
inline constexpr uint8_t kGuardByte = 0xA5;

int64_t Option(SwsContext* sws, const char* name) {
  int64_t v = -1;
  return av_opt_get_int(sws, name, 0, &v) >= 0 ? v : -1;
}

void KeepBuffer(void*, uint8_t*) {}  // the caller owns the bytes

}  // namespace

int AvailableProcessors() { return os::Processors(); }

void ReturnFreeMemory() { os::ReturnFreedMemory(); }

int ScaleThreads(int width, int height) {
  static const int cores = AvailableProcessors();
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

// Into an upright picture laid out as FFmpeg's own (aligned, padded rows).
bool ScaleUpright(SwsContext* sws, const AVFrame* frame, AVFrame* pic, int width, int rows,
                  AVPixelFormat format) {
  if (pic->width != width || pic->height != rows || pic->format != format || !pic->data[0]) {
    av_frame_unref(pic);
    pic->width = width;
    pic->height = rows;
    pic->format = format;
    if (av_frame_get_buffer(pic, 0) < 0) return false;
  }
  return Scale(sws, frame, pic->data[0], pic->linesize[0], rows);
}

// A sample's rows from an upright picture; a positive height means a bitmap's bottom-up rows,
// the picture's last row first.
void CopyUpright(const AVFrame* pic, uint8_t* bytes, uint32_t stride, size_t rowBytes, int rows,
                 bool bottomUp) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = bytes + static_cast<size_t>(stride) * (bottomUp ? rows - 1 - y : y);
    std::memcpy(row, pic->data[0] + static_cast<ptrdiff_t>(pic->linesize[0]) * y, rowBytes);
    std::memset(row + rowBytes, 0, stride - rowBytes);
  }
}

// Straight into a sample's rows, the last first when they run bottom-up.
bool ScaleDirect(SwsContext* sws, const AVFrame* frame, uint8_t* bytes, uint32_t stride, int rows,
                 bool bottomUp) {
  const int step = static_cast<int>(stride);
  return bottomUp ? Scale(sws, frame, bytes + static_cast<size_t>(stride) * (rows - 1), -step, rows)
                  : Scale(sws, frame, bytes, step, rows);
}

// Whether converting a picture like `like`, at its own size, straight into a sample's rows gives
// every byte the upright picture does. swscale's vector code leaves a row's last pixels to other
// code when the rows have no padding, and which code runs depends on the width, the direction and
// the machine: noise converted both ways shows it, whatever the pictures hold.
bool DirectIsSame(const AVFrame* like, AVPixelFormat format, uint32_t stride, bool bottomUp) {
  FramePtr noise(av_frame_alloc());
  FramePtr pic(av_frame_alloc());
  if (!noise || !pic) return false;
  const int rows = std::min(like->height, kProbeRows + (like->height & 1));
  noise->width = like->width;
  noise->height = rows;
  noise->format = like->format;
  if (av_frame_get_buffer(noise.get(), 0) < 0) return false;
  uint64_t seed = 0x9E3779B97F4A7C15u;
  for (int p = 0; p < AV_NUM_DATA_POINTERS && noise->buf[p]; ++p) {
    uint8_t* data = noise->buf[p]->data;
    for (size_t i = 0; i < noise->buf[p]->size; ++i) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      data[i] = static_cast<uint8_t>(seed >> 32);
    }
  }
  SwsContext* sws = ScalerFor(nullptr, noise.get(), like->width, rows, format);
  // The rows sit between guards: a conversion that stores past either end of them is no straight
  // conversion either. Sample buffers are only sure to be 16-byte aligned: so are these rows.
  const size_t size = static_cast<size_t>(stride) * rows;
  const size_t guard = std::max<size_t>(stride, 256);
  std::vector<uint8_t> storage(guard + 64 + size + guard, kGuardByte);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(
      (reinterpret_cast<uintptr_t>(storage.data()) + guard + 47) / 64 * 64 + 16);
  bool same = sws && ScaleUpright(sws, noise.get(), pic.get(), like->width, rows, format) &&
              ScaleDirect(sws, noise.get(), bytes, stride, rows, bottomUp);
  for (int y = 0; same && y < rows; ++y) {
    const uint8_t* row = bytes + static_cast<size_t>(stride) * (bottomUp ? rows - 1 - y : y);
    same =
        std::memcmp(row, pic->data[0] + static_cast<ptrdiff_t>(pic->linesize[0]) * y, stride) == 0;
  }
  const auto untouched = [](const uint8_t* from, const uint8_t* to) {
    return std::all_of(from, to, [](uint8_t b) { return b == kGuardByte; });
  };
  same = same && untouched(storage.data(), bytes) &&
         untouched(bytes + size, storage.data() + storage.size());
  sws_freeContext(sws);
  return same;
}

}  // namespace wmsdk::engine
