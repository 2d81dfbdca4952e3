/*
 * Exercises VL_CopyAndSetAlpha, which copies 4-byte pixels between two row layouts and gives every
 * pixel one alpha value. The parameterised test fills a source from PatternByte, copies it into a
 * destination flooded with a marker byte, then checks colour, alpha, row padding and the bytes
 * behind the last row. Single tests cover the conversion of alpha to a byte, bottom-up writing and
 * refused arguments. Each test builds its own buffers, so none depends on another.
 */
#include "platform/vellum/vellum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Pixel (x, y) of a test pattern: every byte differs, and the alpha byte is never 255.
uint8_t PatternByte(int x, int y, int c) { return uint8_t(x * 7 + y * 31 + c * 3 + (c == 3)); }

// The pads are bytes added to width * 4: {33, 4, 0, 20} has source rows of 132 bytes and
// destination rows of 152.
struct Geometry {
  int width, height, srcPad, dstPad;
  bool upwards = false;  // a negative destination stride, from the last row's address
};

class VellumCopyGeometry : public ::testing::TestWithParam<Geometry> {};

// Every colour byte arrives unchanged, alpha becomes 255, and nothing outside the rows is touched.
TEST_P(VellumCopyGeometry, CopiesColourSetsAlphaAndStaysInsideRows) {
  const Geometry g = GetParam();
  const uint32_t srcRow = uint32_t(g.width * 4 + g.srcPad);
  const int32_t dstRow = g.width * 4 + g.dstPad;
  std::vector<uint8_t> src(size_t(srcRow) * g.height);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      for (int c = 0; c < 4; ++c) src[y * srcRow + x * 4 + c] = PatternByte(x, y, c);
  // The 16 spare bytes catch a copy that writes past the last row; 0xEE marks what must stay
  // untouched.
  std::vector<uint8_t> dst(size_t(dstRow) * g.height + 16, 0xEE);

  // Going upwards, the first source row belongs in the last row in memory, so the copy starts
  // there and steps back by dstRow.
  uint8_t* first = g.upwards ? dst.data() + size_t(dstRow) * (g.height - 1) : dst.data();
  ASSERT_EQ(0, VL_CopyAndSetAlpha(src.data(), srcRow, first, g.upwards ? -dstRow : dstRow,
                                  kVellumCopyBGRA, g.width, g.height, 1.0f));
  for (int y = 0; y < g.height; ++y) {
    // Finds where source row y landed: of 1025 rows written upwards, row 0 is at memory row 1024
    // and row 1024 at 0.
    const size_t row = size_t(dstRow) * size_t(g.upwards ? g.height - 1 - y : y);
    for (int x = 0; x < g.width; ++x) {
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(PatternByte(x, y, c), dst[row + x * 4 + c]) << x << "," << y;
      ASSERT_EQ(255, dst[row + x * 4 + 3]) << x << "," << y;
    }
    for (int p = 0; p < g.dstPad; ++p) ASSERT_EQ(0xEE, dst[row + g.width * 4 + p]);
  }
  for (size_t i = size_t(dstRow) * g.height; i < dst.size(); ++i) ASSERT_EQ(0xEE, dst[i]);
}

// Widths 7, 8, 9, 17 and 33 lie on or beside multiples of 8, so a copy that works in blocks also
// meets leftover pixels.
INSTANTIATE_TEST_SUITE_P(Widths, VellumCopyGeometry,
                         ::testing::Values(Geometry{1, 1, 0, 0}, Geometry{7, 3, 0, 0},
                                           Geometry{8, 2, 0, 0}, Geometry{9, 2, 0, 0},
                                           Geometry{17, 5, 12, 0}, Geometry{33, 4, 0, 20},
                                           Geometry{175, 97, 4, 36}, Geometry{320, 2, 0, 0},
                                           // Frames past the caches take another way: rows
                                           // that start off a 16-byte boundary, and upwards.
                                           Geometry{2051, 1031, 8, 4},
                                           Geometry{2048, 1025, 0, 0, true},
                                           Geometry{2053, 1027, 0, 20, true}),
                         [](const ::testing::TestParamInfo<Geometry>& p) {
                           // GoogleTest needs distinct names made of letters, digits and
                           // underscores, so the pads and direction go in:
                           // 2048x1025_pad0_0_upwards.
                           const Geometry& g = p.param;
                           return std::to_string(g.width) + "x" + std::to_string(g.height) +
                                  "_pad" + std::to_string(g.srcPad) + "_" +
                                  std::to_string(g.dstPad) + (g.upwards ? "_upwards" : "");
                         });

// 0.5 * 255 is 127.5 and becomes 128, so the value is rounded, not cut off; values outside 0 to 1
// are clamped first.
TEST(VellumCopy, AlphaValueIsScaledToAByte) {
  struct Case {
    float alpha;
    uint8_t expected;
  } cases[] = {{1.0f, 255}, {0.0f, 0}, {0.5f, 128}, {2.0f, 255}, {-1.0f, 0}};
  for (const Case& c : cases) {
    uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {};
    ASSERT_EQ(0, VL_CopyAndSetAlpha(src, 4, dst, 4, kVellumCopyBGRA, 1, 1, c.alpha));
    EXPECT_EQ(c.expected, dst[3]) << c.alpha;
    EXPECT_EQ(3, dst[2]);
  }
}

// A negative stride writes the rows upwards from the given address.
TEST(VellumCopy, NegativeDestinationStrideWritesUpwards) {
  const uint8_t src[8] = {10, 11, 12, 0, 20, 21, 22, 0};  // two rows of one pixel
  uint8_t dst[8] = {};
  ASSERT_EQ(0, VL_CopyAndSetAlpha(src, 4, dst + 4, -4, kVellumCopyBGRA, 1, 2, 1.0f));
  EXPECT_EQ(10, dst[4]);
  EXPECT_EQ(20, dst[0]);
  // The source alpha is 0 here, so 255 can only come from the alpha argument.
  EXPECT_EQ(255, dst[3]);
}

// Each case spoils one argument of an otherwise valid call. Four pixels need 16 bytes a row, so 12
// is one pixel short.
TEST(VellumCopy, RefusesBadArgumentsWithoutWriting) {
  uint8_t src[64] = {}, dst[64] = {};
  struct Case {
    const char* what;
    const void* s;
    uint32_t srcRow;
    void* d;
    int32_t dstRow, mode, width, height;
  } cases[] = {
      {"other mode", src, 16, dst, 16, 2052, 4, 2},
      {"negative width", src, 16, dst, 16, kVellumCopyBGRA, -1, 2},
      {"negative height", src, 16, dst, 16, kVellumCopyBGRA, 4, -2},
      {"null source", nullptr, 16, dst, 16, kVellumCopyBGRA, 4, 2},
      {"null destination", src, 16, nullptr, 16, kVellumCopyBGRA, 4, 2},
      {"short source rows", src, 12, dst, 16, kVellumCopyBGRA, 4, 2},
      {"short destination rows", src, 16, dst, 12, kVellumCopyBGRA, 4, 2},
  };
  for (const Case& c : cases) {
    EXPECT_LT(VL_CopyAndSetAlpha(c.s, c.srcRow, c.d, c.dstRow, c.mode, c.width, c.height, 1.0f), 0)
        << c.what;
    for (uint8_t b : dst) ASSERT_EQ(0, b) << c.what;
  }
  // An empty image is a success, not an error, even with null pointers and zero strides.
  EXPECT_EQ(0, VL_CopyAndSetAlpha(nullptr, 0, nullptr, 0, kVellumCopyBGRA, 0, 0, 1.0f));
}

}  // namespace
