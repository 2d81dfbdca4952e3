// The colour conversion of decoded pictures: swscale with the `ffmpeg` program's default flags, so
// pixels equal its output; large pictures convert in slices on several threads.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace wmsdk::engine {

// Row bytes of a bitmap: whole 32-bit words.
inline uint32_t BitmapStride(int32_t width, uint16_t bitCount) {
  return ((static_cast<uint32_t>(width) * bitCount + 31) / 32) * 4;
}

// The processors this process may run on (fewer than the machine's when it is pinned).
int AvailableProcessors();
// Gives the memory the allocator holds free back to the system (decoders let go while idle).
void ReturnFreeMemory();
// Threads a conversion into a width x height picture runs on (1: the caller's alone).
int ScaleThreads(int width, int height);

// A context converting pictures like `frame` into width x height of `format`: `cached` when it
// is one already (else it is freed); a large picture that keeps its size converts in slices.
// Null when swscale cannot make one.
SwsContext* ScalerFor(SwsContext* cached, const AVFrame* frame, int width, int height,
                      AVPixelFormat format);

// Converts `frame` into `rows` rows starting at `dst`, `stride` bytes apart (negative: each row
// below the one before in memory, as in a bottom-up bitmap).
bool Scale(SwsContext* sws, const AVFrame* frame, uint8_t* dst, int stride, int rows);

// Converts `frame` into `pic`, upright and laid out as FFmpeg's own frames (aligned, padded
// rows), giving `pic` new bytes when its size or format is another.
bool ScaleUpright(SwsContext* sws, const AVFrame* frame, AVFrame* pic, int width, int rows,
                  AVPixelFormat format);
// A sample's rows, `stride` bytes each, from an upright picture: `rowBytes` of each row and
// zeros after; bottom-up (the picture's last row first) or top-down.
void CopyUpright(const AVFrame* pic, uint8_t* bytes, uint32_t stride, size_t rowBytes, int rows,
                 bool bottomUp);
// Converts `frame` straight into a sample's rows, with no padding between them.
bool ScaleDirect(SwsContext* sws, const AVFrame* frame, uint8_t* bytes, uint32_t stride, int rows,
                 bool bottomUp);
// Whether ScaleDirect gives every byte that ScaleUpright and CopyUpright do, for pictures like
// `like` converted at their own size into `format` rows of `stride` bytes (no padding).
bool DirectIsSame(const AVFrame* like, AVPixelFormat format, uint32_t stride, bool bottomUp);

}  // namespace wmsdk::engine
