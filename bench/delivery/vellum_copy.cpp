// The frame copy against memcpy over the same rows: bandwidth ratio per frame size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/vellum/vellum.h"

namespace {

struct Size {
  const char* name;
  int width, height;
};

// Best of several runs of each, in seconds per frame. The two copies take turns, so load from
// other processes on a shared machine falls on both alike rather than on whichever ran second.
template <class CopyA, class CopyB>
std::pair<double, double> SecondsPerFrame(CopyA a, CopyB b, int frames) {
  auto once = [frames](auto& copy) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) copy();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count() / frames;
  };
  double bestA = 1e30, bestB = 1e30;
  for (int run = 0; run < 15; ++run) {
    bestA = std::min(bestA, once(a));
    bestB = std::min(bestB, once(b));
  }
  return {bestA, bestB};
}

}  // namespace

int main() {
  const Size sizes[] = {{"320x240", 320, 240},
                        {"640x360", 640, 360},
                        {"1280x720", 1280, 720},
                        {"1920x1080", 1920, 1080},
                        {"3840x2160", 3840, 2160}};
  std::printf("%-10s %12s %12s %8s\n", "frame", "memcpy GB/s", "vellum GB/s", "ratio");
  bool ok = true;
  for (const Size& s : sizes) {
    const size_t row = size_t(s.width) * 4;
    std::vector<uint8_t> src(row * s.height, 0x5A), dst(row * s.height);
    const int frames = int(std::max<size_t>(20, (size_t(400) << 20) / src.size()));
    const auto [mem, vl] = SecondsPerFrame(
        [&] {
          for (int y = 0; y < s.height; ++y)
            std::memcpy(dst.data() + y * row, src.data() + y * row, row);
          benchmark::ClobberMemory();
        },
        [&] {
          VL_CopyAndSetAlpha(src.data(), uint32_t(row), dst.data(), int32_t(row), kVellumCopyBGRA,
                             s.width, s.height, 1.0f);
          benchmark::ClobberMemory();
        },
        frames);
    const double bytes = double(src.size());
    const double ratio = mem / vl;  // bandwidth of vellum over bandwidth of memcpy
    ok = ok && ratio >= 0.9;
    std::printf("%-10s %12.2f %12.2f %8.2f\n", s.name, bytes / mem / 1e9, bytes / vl / 1e9, ratio);
  }
  std::printf("vellum reaches %s 0.9 x memcpy on every size\n", ok ? "at least" : "LESS THAN");
  return 0;
}
