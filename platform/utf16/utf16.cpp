#include "platform/utf16/utf16.h"

#include <cstddef>

namespace utf16 {
namespace {

constexpr char32_t kEscapeBase = 0xDC00;  // byte b (0x80..0xFF) travels as U+DC00 + b
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no surrogates,
// at most U+10FFFF), or 0 when there is none; `c` receives the code point.
size_t DecodeUtf8(std::string_view s, char32_t* c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the loop in FromBytes sees to that.
  const unsigned char b0 = byte(0);
  size_t length;
  char32_t value, minimum;
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte lets through: E0 80 80 gives 0, below 0x800; ED A0 80 gives the
  // surrogate D800; F4 90 80 80 gives 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *c = value;
  return length;
}

// Both directions of ToBytes; `exact` refuses a lone surrogate that stands for no byte.
std::optional<std::string> Encode(std::u16string_view text, bool exact) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Pairs must be tested before escapes, or a low half in DC80..DCFF would be taken for a raw
      // byte. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) {
      out += static_cast<char>(u - kEscapeBase);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (exact) return std::nullopt;
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

// A paired surrogate's code point at text[i], or the unit itself; `units` receives 1 or 2.
char32_t CodePointAt(std::u16string_view text, size_t i, size_t* units) {
  const char16_t u = text[i];
  *units = 1;
  if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    *units = 2;
    return 0x10000 + ((char32_t{u} - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  }
  return u;
}

}  // namespace

std::string ToWtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0, units = 1; i < text.size(); i += units)
    AppendUtf8(out, CodePointAt(text, i, &units));
  return out;
}

std::optional<std::u16string> FromWtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  bool afterLead = false;  // the last unit was a lone lead surrogate
  while (!bytes.empty()) {
    char32_t c;
    size_t n = DecodeUtf8(bytes, &c);
    if (n == 0) {
      // A surrogate in three bytes, which UTF-8 forbids and WTF-8 allows when unpaired.
      const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
      if (bytes.size() < 3 || byte(0) != 0xED || byte(1) < 0xA0 || byte(1) > 0xBF ||
          (byte(2) & 0xC0) != 0x80)
        return std::nullopt;
      c = 0xD000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      if (afterLead && c >= 0xDC00) return std::nullopt;  // a pair is written as one code point
      n = 3;
    }
    afterLead = c >= 0xD800 && c <= 0xDBFF;
    AppendUtf16(out, c);
    bytes.remove_prefix(n);
  }
  return out;
}

std::u16string FromBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t c;
    size_t n = DecodeUtf8(bytes, &c);
    if (n == 0) {
      out += static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[0]));
      n = 1;
    } else {
      AppendUtf16(out, c);
    }
    bytes.remove_prefix(n);
  }
  return out;
}

// The dereference holds because Encode returns nullopt only when `exact` is true.
std::string ToBytes(std::u16string_view text) { return *Encode(text, false); }

std::optional<std::string> ToBytesExact(std::u16string_view text) { return Encode(text, true); }

}  // namespace utf16
