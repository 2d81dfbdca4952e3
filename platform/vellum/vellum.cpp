// The row copy behind every delivered frame. It is bandwidth bound, so the inner loop works on
// fixed groups of pixels that the compiler turns into whole-register loads, ands, ors and stores.
#include "platform/vellum/vellum.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

std::atomic<int64_t> copyCalls{0};

constexpr size_t kGroup = 16;  // pixels per step: two AVX registers, four SSE registers

inline void CopyPixel(const unsigned char* src, unsigned char* dst, uint32_t alphaBits) {
  uint32_t pixel;
  std::memcpy(&pixel, src, 4);
  pixel = (pixel & 0x00FFFFFFu) | alphaBits;
  std::memcpy(dst, &pixel, 4);
}

// The clones pick the widest registers the machine has, once per frame. Not under
// ThreadSanitizer: it instruments the clones' resolver, which runs at load time before its
// runtime is up, and every program linking this crashes before main. Windows images have no
// resolvers (ifunc) to pick them with.
#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
#define VELLUM_CLONES
#else
#define VELLUM_CLONES __attribute__((target_clones("avx2", "default")))
#endif
VELLUM_CLONES void CopyRows(const unsigned char* __restrict src, size_t srcRowBytes,
                            unsigned char* __restrict dst, ptrdiff_t dstRowStride, size_t width,
                            size_t height, uint32_t alphaBits) {
  for (size_t y = 0; y < height; ++y, src += srcRowBytes, dst += dstRowStride) {
    size_t x = 0;
    for (; x + kGroup <= width; x += kGroup)
      for (size_t i = 0; i < kGroup; ++i)
        CopyPixel(src + (x + i) * 4, dst + (x + i) * 4, alphaBits);
    for (; x < width; ++x) CopyPixel(src + x * 4, dst + x * 4, alphaBits);
  }
}

#if defined(__SSE2__)
// Frames larger than the caches: stores that bypass them, so the copy neither reads the
// destination first nor evicts what the decoder on another core works on.
void StreamRows(const unsigned char* src, size_t srcRowBytes, unsigned char* dst,
                ptrdiff_t dstRowStride, size_t width, size_t height, uint32_t alphaBits) {
  const __m128i keep = _mm_set1_epi32(0x00FFFFFF);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(alphaBits));
  for (size_t y = 0; y < height; ++y, src += srcRowBytes, dst += dstRowStride) {
    size_t x = 0;
    // Pixels up to the first 16-byte boundary of the row, one by one.
    for (; x < width && (reinterpret_cast<uintptr_t>(dst + x * 4) & 15) != 0; ++x)
      CopyPixel(src + x * 4, dst + x * 4, alphaBits);
    for (; x + 16 <= width; x += 16) {
      for (size_t i = 0; i < 16; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (x + i) * 4));
        v = _mm_or_si128(_mm_and_si128(v, keep), alpha);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + (x + i) * 4), v);
      }
    }
    for (; x < width; ++x) CopyPixel(src + x * 4, dst + x * 4, alphaBits);
  }
  _mm_sfence();
}
#endif

// Past this many bytes a frame does not stay in the caches anyway.
inline constexpr uint64_t kStreamBytes = uint64_t{8} << 20;

}  // namespace

extern "C" int32_t VL_CopyAndSetAlpha(const void* src, uint32_t srcRowBytes, void* dst,
                                      int32_t dstRowStride, int32_t mode, int32_t width,
                                      int32_t height, float alpha) {
  if (mode != kVellumCopyBGRA || width < 0 || height < 0) return -1;
  if (width == 0 || height == 0) return 0;
  if (src == nullptr || dst == nullptr) return -1;
  const uint64_t rowBytes = uint64_t(uint32_t(width)) * 4;
  const uint64_t dstStep = dstRowStride < 0 ? 0 - int64_t(dstRowStride) : uint64_t(dstRowStride);
  // Rows that overlap their neighbours are a caller's mistake, not something to copy.
  if (srcRowBytes < rowBytes || dstStep < rowBytes) return -1;
  if (!(alpha >= 0.0f)) alpha = 0.0f;  // NaN too
  if (alpha > 1.0f) alpha = 1.0f;
  const uint32_t alphaBits = uint32_t(std::lround(alpha * 255.0f)) << 24;
  copyCalls.fetch_add(1, std::memory_order_relaxed);
#if defined(__SSE2__)
  if (rowBytes * uint64_t(uint32_t(height)) >= kStreamBytes) {
    StreamRows(static_cast<const unsigned char*>(src), srcRowBytes,
               static_cast<unsigned char*>(dst), dstRowStride, size_t(width), size_t(height),
               alphaBits);
    return 0;
  }
#endif
  CopyRows(static_cast<const unsigned char*>(src), srcRowBytes, static_cast<unsigned char*>(dst),
           dstRowStride, size_t(width), size_t(height), alphaBits);
  return 0;
}

int64_t vellum::testing::CopyCalls() { return copyCalls.load(std::memory_order_relaxed); }
