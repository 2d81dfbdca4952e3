// 128-bit integers for intermediate products (a time times a rate times a scale) on every target:
// 32-bit compilers and MSVC have no native 128-bit type. They behave as the native types do:
// arithmetic wraps modulo 2^128, division truncates towards zero, conversions to narrower
// integers keep the low bits.
#pragma once

#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>

namespace wide {

class U128 {
 public:
  constexpr U128() = default;
  template <std::integral T>
  constexpr U128(T v)  // NOLINT: converts implicitly, as a native integer would
      : hi_(v < 0 ? ~uint64_t{0} : 0), lo_(static_cast<uint64_t>(v)) {}
  static constexpr U128 FromParts(uint64_t hi, uint64_t lo) {
    U128 r;
    r.hi_ = hi;
    r.lo_ = lo;
    return r;
  }

  constexpr uint64_t High() const { return hi_; }
  constexpr uint64_t Low() const { return lo_; }
  template <std::integral T>
  explicit constexpr operator T() const {
    return static_cast<T>(lo_);
  }
  explicit constexpr operator bool() const { return (hi_ | lo_) != 0; }

  // The full product of two 64-bit values.
  static constexpr U128 Multiply(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return FromParts(p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                     (middle << 32) | (p00 & 0xFFFFFFFFu));
  }

  friend constexpr U128 operator+(U128 a, U128 b) {
    const uint64_t lo = a.lo_ + b.lo_;
    return FromParts(a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0), lo);
  }
  friend constexpr U128 operator-(U128 a, U128 b) {
    return FromParts(a.hi_ - b.hi_ - (a.lo_ < b.lo_ ? 1 : 0), a.lo_ - b.lo_);
  }
  friend constexpr U128 operator-(U128 a) { return U128{} - a; }
  friend constexpr U128 operator*(U128 a, U128 b) {
    U128 r = Multiply(a.lo_, b.lo_);
    r.hi_ += a.hi_ * b.lo_ + a.lo_ * b.hi_;
    return r;
  }
  friend constexpr U128 operator<<(U128 a, int n) {
    if (n <= 0) return a;
    if (n >= 128) return {};
    if (n >= 64) return FromParts(a.lo_ << (n - 64), 0);
    return FromParts((a.hi_ << n) | (a.lo_ >> (64 - n)), a.lo_ << n);
  }
  friend constexpr U128 operator>>(U128 a, int n) {
    if (n <= 0) return a;
    if (n >= 128) return {};
    if (n >= 64) return FromParts(0, a.hi_ >> (n - 64));
    return FromParts(a.hi_ >> n, (a.lo_ >> n) | (a.hi_ << (64 - n)));
  }
  friend constexpr U128 operator/(U128 a, U128 b) {
    U128 quotient, remainder;
    Divide(a, b, quotient, remainder);
    return quotient;
  }
  friend constexpr U128 operator%(U128 a, U128 b) {
    U128 quotient, remainder;
    Divide(a, b, quotient, remainder);
    return remainder;
  }
  friend constexpr bool operator==(U128 a, U128 b) = default;
  friend constexpr std::strong_ordering operator<=>(U128 a, U128 b) {
    if (a.hi_ != b.hi_) return a.hi_ <=> b.hi_;
    return a.lo_ <=> b.lo_;
  }

  U128& operator+=(U128 b) { return *this = *this + b; }
  U128& operator-=(U128 b) { return *this = *this - b; }
  U128& operator*=(U128 b) { return *this = *this * b; }
  U128& operator/=(U128 b) { return *this = *this / b; }

  // A divisor of zero gives zero (the native types leave it undefined; callers check first).
  static constexpr void Divide(U128 a, U128 b, U128& quotient, U128& remainder) {
    quotient = remainder = U128{};
    if (!b) return;
    if ((a.hi_ | b.hi_) == 0) {
      quotient = U128(a.lo_ / b.lo_);
      remainder = U128(a.lo_ % b.lo_);
      return;
    }
    if (a < b) {
      remainder = a;
      return;
    }
    // Shift and subtract, over only the bits by which the dividend is wider.
    const int shift = a.Width() - b.Width();
    U128 divisor = b << shift;
    for (int i = 0; i <= shift; ++i) {
      quotient = quotient << 1;
      if (a >= divisor) {
        a = a - divisor;
        quotient.lo_ |= 1;
      }
      divisor = divisor >> 1;
    }
    remainder = a;
  }

 private:
  constexpr int Width() const {
    return hi_ ? 128 - std::countl_zero(hi_) : 64 - std::countl_zero(lo_);
  }

  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
};

// Two's complement over U128.
class I128 {
 public:
  constexpr I128() = default;
  template <std::integral T>
  constexpr I128(T v) : bits_(v) {}  // NOLINT: converts implicitly, as a native integer would
  explicit constexpr I128(U128 bits) : bits_(bits) {}

  constexpr U128 Bits() const { return bits_; }
  constexpr bool Negative() const { return (bits_.High() >> 63) != 0; }
  template <std::integral T>
  explicit constexpr operator T() const {
    return static_cast<T>(bits_);
  }

  friend constexpr I128 operator+(I128 a, I128 b) { return I128(a.bits_ + b.bits_); }
  friend constexpr I128 operator-(I128 a, I128 b) { return I128(a.bits_ - b.bits_); }
  friend constexpr I128 operator-(I128 a) { return I128(-a.bits_); }
  friend constexpr I128 operator*(I128 a, I128 b) { return I128(a.bits_ * b.bits_); }
  friend constexpr I128 operator/(I128 a, I128 b) {
    const U128 q = a.Magnitude() / b.Magnitude();
    return I128(a.Negative() != b.Negative() ? -q : q);
  }
  friend constexpr I128 operator%(I128 a, I128 b) {
    const U128 r = a.Magnitude() % b.Magnitude();
    return I128(a.Negative() ? -r : r);
  }
  friend constexpr bool operator==(I128 a, I128 b) = default;
  friend constexpr std::strong_ordering operator<=>(I128 a, I128 b) {
    if (a.Negative() != b.Negative())
      return a.Negative() ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.bits_ <=> b.bits_;
  }

 private:
  constexpr U128 Magnitude() const { return Negative() ? -bits_ : bits_; }

  U128 bits_;
};

// a x b / c, truncated, for c > 0; the quotient must fit 64 bits.
constexpr uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>(U128::Multiply(a, b) / c);
}

// a x b / c, rounded to nearest (halves up), for c > 0; the quotient must fit 64 bits.
constexpr uint64_t MulDivRound(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>((U128::Multiply(a, b) * 2 + c) / (U128(c) * 2));
}

}  // namespace wide
