// The colour conversion of decoded pictures: swscale with the `ffmpeg` program's default flags, so
// pixels equal its output; large pictures convert in slices on several threads.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace wmsdk::engine {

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

}  // namespace wmsdk::engine
