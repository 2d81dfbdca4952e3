// Vellum: the image library's row copy.
#pragma once

#include <cstdint>

extern "C" {
// Copies `height` rows of `width` 32-bit pixels from src (rows srcRowBytes apart) to dst (rows
// dstRowStride apart), setting every alpha byte to alpha x 255. `mode` 2053 selects 32-bit BGRA
// in the source's row order. Answers 0, or negative on bad arguments.
int32_t VL_CopyAndSetAlpha(const void* src, uint32_t srcRowBytes, void* dst, int32_t dstRowStride,
                           int32_t mode, int32_t width, int32_t height, float alpha);
}

inline constexpr int32_t kVellumCopyBGRA = 2053;

namespace vellum::testing {
// Copies made since the process started (benchmarks show one per delivered frame).
int64_t CopyCalls();
}  // namespace vellum::testing
