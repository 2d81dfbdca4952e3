// Pictures convert straight into a sample's rows only where that gives the very bytes the
// upright picture does: the probe's verdict, taken on a few rows of noise, holds for the whole
// picture, in both row orders, on one thread and in slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "engine/decode/scale.h"
#include "engine/ffmpeg.h"

namespace {

using namespace wmsdk::engine;

FramePtr Noise(int width, int height, AVPixelFormat format, uint32_t seed) {
  FramePtr f(av_frame_alloc());
  f->width = width;
  f->height = height;
  f->format = format;
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  std::mt19937 rng(seed);
  for (int p = 0; p < AV_NUM_DATA_POINTERS && f->buf[p]; ++p)
    for (size_t i = 0; i < f->buf[p]->size; ++i) f->buf[p]->data[i] = static_cast<uint8_t>(rng());
  return f;
}

// Whether the whole picture converts straight into tight rows with the upright way's bytes and
// stores nothing outside them.
bool StraightIsSame(const AVFrame* frame, AVPixelFormat format, bool bottomUp) {
  const int rows = frame->height;
  const uint32_t stride = static_cast<uint32_t>(frame->width) * 4;
  SwsContext* sws = ScalerFor(nullptr, frame, frame->width, rows, format);
  EXPECT_TRUE(sws);
  FramePtr pic(av_frame_alloc());
  const size_t size = size_t{stride} * rows, guard = 4096;
  std::vector<uint8_t> upright(size), storage(guard + size + guard, 0x5A);
  uint8_t* straight = storage.data() + guard;
  const bool ok = ScaleUpright(sws, frame, pic.get(), frame->width, rows, format) &&
                  ScaleDirect(sws, frame, straight, stride, rows, bottomUp);
  sws_freeContext(sws);
  if (!ok) return false;
  CopyUpright(pic.get(), upright.data(), stride, stride, rows, bottomUp);
  const auto clean = [](const uint8_t* a, const uint8_t* b) {
    return std::all_of(a, b, [](uint8_t x) { return x == 0x5A; });
  };
  return std::memcmp(upright.data(), straight, size) == 0 && clean(storage.data(), straight) &&
         clean(straight + size, storage.data() + storage.size());
}

TEST(StraightConversion, TheProbeSaysWhatTheWholePictureDoes) {
  struct Shape {
    int width, height;
  };
  const Shape shapes[] = {{2, 2},       {8, 8},      {16, 16},    {24, 18},     {32, 33},
                          {40, 90},     {104, 33},   {120, 80},   {128, 96},    {176, 144},
                          {200, 150},   {320, 240},  {352, 288},  {360, 241},   {640, 360},
                          {720, 480},   {1366, 768}, {1280, 720}, {1918, 1080}, {1920, 1080},
                          {1920, 1081}, {3840, 2160}};
  int straight = 0;
  for (AVPixelFormat source : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P})
    for (const Shape& s : shapes)
      for (bool bottomUp : {true, false}) {
        if (source == AV_PIX_FMT_YUV420P || s.width * s.height <= 720 * 480) {
          FramePtr frame = Noise(s.width, s.height, source, static_cast<uint32_t>(s.width));
          const bool probe = DirectIsSame(frame.get(), AV_PIX_FMT_BGRA, s.width * 4, bottomUp);
          EXPECT_EQ(probe, StraightIsSame(frame.get(), AV_PIX_FMT_BGRA, bottomUp))
              << av_get_pix_fmt_name(source) << " " << s.width << "x" << s.height
              << (bottomUp ? " bottom-up" : " top-down");
          straight += probe;
        }
      }
  // Not every shape falls back: the straight way is taken where it holds.
  EXPECT_GT(straight, 0);
}

}  // namespace
