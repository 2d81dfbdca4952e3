// The portable 128-bit integers against known products and quotients, and against the
// compiler's own 128-bit types where it has them.
#include "wide/wide.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using wide::I128;
using wide::U128;

// Checks the wide integers in two ways. Hand-worked cases pin down carries, borrows, sign handling
// and rounding on any compiler. Where the compiler has 128-bit integers, one shared list of values
// is then paired with itself, and every pair goes through both implementations, with Native()
// bringing the results to a common type.
constexpr uint64_t kMax = UINT64_MAX;

TEST(Wide, KnownResults) {
  struct Case {
    U128 value;
    uint64_t hi, lo;
  };
  // Division by zero is expected to give 0, not to trap; U128(-1) must sign-extend into the high
  // half. Dividing 7 * 2^64 + 5 by 2^64 separates the halves: quotient 7, remainder 5.
  const Case cases[] = {
      {U128::Multiply(kMax, kMax), 0xFFFFFFFFFFFFFFFEu, 1},
      {U128::Multiply(1ull << 32, 1ull << 32), 1, 0},
      {U128(kMax) + 1, 1, 0},
      {U128{} - 1, kMax, kMax},
      {U128(-1), kMax, kMax},
      {U128::FromParts(1, 0) - 1, 0, kMax},
      {U128::FromParts(0xFFFFFFFFFFFFFFFEu, 1) / kMax, 0, kMax},
      {U128::FromParts(0xFFFFFFFFFFFFFFFEu, 1) % kMax, 0, 0},
      {U128::FromParts(7, 5) / U128::FromParts(1, 0), 0, 7},
      {U128::FromParts(7, 5) % U128::FromParts(1, 0), 0, 5},
      {U128::FromParts(1, 0) >> 1, 0, 1ull << 63},
      {U128(1) << 127, 1ull << 63, 0},
      {U128(3) << 64, 3, 0},
      {U128(5) / 0, 0, 0},
      // 10^38 / 7 = 14285714285714285714285714285714285714
      {(U128(10'000'000'000'000'000'000u) * 10'000'000'000'000'000'000u) / 7, 0x0ABF54180CEEAE5Au,
       0x93A604E492492492u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.High(), c.hi);
    EXPECT_EQ(c.value.Low(), c.lo);
  }
  // The smaller value has the larger low half, so an order that looked at the low halves first
  // would fail.
  EXPECT_LT(U128(kMax), U128::FromParts(1, 0));
  EXPECT_GT(U128::FromParts(1, 0), U128(kMax));
  EXPECT_LT(I128(-1), I128(0));
  EXPECT_LT(I128(INT64_MIN) * 4, I128(INT64_MIN));
  // Signed division truncates toward zero and the remainder takes the dividend's sign: -7 = -3 * 2
  // - 1.
  EXPECT_EQ(int64_t(I128(-7) / 2), -3);
  EXPECT_EQ(int64_t(I128(-7) % 2), -1);
  EXPECT_EQ(int64_t(I128(7) / -2), -3);
  EXPECT_EQ(int64_t((I128(INT64_MIN) * INT64_MIN) / INT64_MIN), INT64_MIN);
  EXPECT_EQ(wide::MulDiv(kMax, kMax, kMax), kMax);
  EXPECT_EQ(wide::MulDiv(705'600'000, 1001, 24000), 29'429'400u);
  EXPECT_EQ(wide::MulDivRound(10, 1, 4), 3u);  // 2.5 rounds up
  // With kMax = 4q + 3, the exact result is 3q + 2.25, which rounds down to 3q + 2; the product
  // needs more than 64 bits.
  EXPECT_EQ(wide::MulDivRound(kMax, 3, 4), kMax / 4 * 3 + 2);
}

#ifdef __SIZEOF_INT128__
using NativeU = unsigned __int128;
using NativeI = __int128;

// The high half is widened before the shift, since shifting a 64-bit value by 64 is undefined.
NativeU Native(U128 v) { return (NativeU(v.High()) << 64) | v.Low(); }
NativeI Native(I128 v) { return NativeI(Native(v.Bits())); }

// Values that find carries and borrows: the edges of each half, and random ones of every width.
std::vector<U128> Values() {
  std::vector<U128> values;
  const uint64_t edges[] = {0,          1,          2,
                            3,          0x7FFFFFFF, 0x80000000,
                            0xFFFFFFFF, 1ull << 32, (1ull << 63) - 1,
                            1ull << 63, kMax - 1,   kMax};
  // 12 edges in each half give 144 values; the 400 random ones make 544, so each test below runs
  // 295,936 pairs.
  for (uint64_t hi : edges)
    for (uint64_t lo : edges) values.push_back(U128::FromParts(hi, lo));
  std::mt19937_64 random(20270102);
  for (int i = 0; i < 400; ++i) {
    // Widths cycle through 1 to 128 bits: i = 4 keeps the top 5 bits by shifting right 123. The
    // full width skips the shift.
    const int bits = 1 + i % 128;
    const U128 v = U128::FromParts(random(), random());
    values.push_back(bits == 128 ? v : v >> (128 - bits));
  }
  return values;
}

TEST(Wide, UnsignedMatchesNative) {
  const std::vector<U128> values = Values();
  for (U128 a : values) {
    for (U128 b : values) {
      const NativeU x = Native(a), y = Native(b);
      ASSERT_EQ(Native(a + b), NativeU(x + y));
      ASSERT_EQ(Native(a - b), NativeU(x - y));
      ASSERT_EQ(Native(a * b), NativeU(x * y));
      ASSERT_EQ(a < b, x < y);
      ASSERT_EQ(a == b, x == y);
      // The native types leave division by zero undefined, so only KnownResults covers it.
      if (y != 0) {
        // Printed as high:low halves, as standard streams cannot print a 128-bit integer.
        ASSERT_EQ(Native(a / b), x / y) << uint64_t(x >> 64) << ":" << uint64_t(x) << " / "
                                        << uint64_t(y >> 64) << ":" << uint64_t(y);
        ASSERT_EQ(Native(a % b), x % y);
      }
    }
    // Counts on both sides of 64, where bits start to cross wholly from one half to the other.
    for (int n : {1, 31, 63, 64, 65, 100, 127}) {
      ASSERT_EQ(Native(a << n), NativeU(Native(a) << n));
      ASSERT_EQ(Native(a >> n), NativeU(Native(a) >> n));
    }
    ASSERT_EQ(Native(U128::Multiply(a.Low(), a.High())), NativeU(a.Low()) * a.High());
  }
}

TEST(Wide, SignedMatchesNative) {
  const std::vector<U128> values = Values();
  for (U128 p : values) {
    for (U128 q : values) {
      const I128 a(p), b(q);
      const NativeI x = Native(a), y = Native(b);
      // Added and multiplied as unsigned, because native signed overflow is undefined; the wrapped
      // bits are the same.
      ASSERT_EQ(Native(a + b), NativeI(NativeU(x) + NativeU(y)));
      ASSERT_EQ(Native(a * b), NativeI(NativeU(x) * NativeU(y)));
      ASSERT_EQ(a < b, x < y);
      // The one quotient that overflows is left out, as the native type leaves it undefined.
      const bool overflows = x == NativeI(NativeU(1) << 127) && y == -1;
      if (y != 0 && !overflows) {
        ASSERT_EQ(Native(a / b), x / y);
        ASSERT_EQ(Native(a % b), x % y);
      }
    }
  }
  // Negative values must fill the high half with ones.
  for (int64_t v : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX})
    ASSERT_EQ(Native(I128(v)), NativeI(v));
}
#endif

}  // namespace
