/*
 * Converts paths between UTF-16 and byte strings without losing bytes that are not valid UTF-8.
 * Utf16FromPath turns each such byte into the lone unit 0xDC00 + byte and PathFromUtf16 turns it
 * back, so a path without NUL bytes survives the round trip.
 */
#include "platform/wmsdk/engine/utf16_path.h"

#include <cstdint>

namespace wmsdk::engine {

namespace {

// Expects no surrogate and nothing above 0x10FFFF; it does not check. U+20AC becomes E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at s[i] (shortest form, no surrogates), else 0.
size_t Utf8SequenceAt(const std::string& s, size_t i, char32_t* c) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t lead = b(0);
  size_t n = 0;
  char32_t v = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    *c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    // `min` is the smallest value that needs this length; it rejects overlong forms such as C0 AF,
    // which decodes to 0x2F.
    n = 2, v = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, v = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, v = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *c = v;
  return n;
}

}  // namespace

std::optional<std::string> PathFromUtf16(const char16_t* path) {
  if (!path) return std::nullopt;
  std::string out;
  for (const char16_t* p = path; *p; ++p) {
    const char16_t u = *p;
    // Reading p[1] is fine because *p is not the terminator. Pairs must be tested before the
    // escape range, which overlaps the low surrogates.
    if (u >= 0xD800 && u <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      AppendUtf8(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{p[1]} - 0xDC00), &out);
      ++p;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out.push_back(static_cast<char>(u - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Other lone surrogates stand for no byte, so the whole path is refused.
      return std::nullopt;
    } else {
      AppendUtf8(u, &out);
    }
  }
  return out;
}

std::u16string Utf16FromPath(const std::string& path) {
  std::u16string out;
  for (size_t i = 0; i < path.size();) {
    char32_t c = 0;
    const size_t n = Utf8SequenceAt(path, i, &c);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next: E9 becomes 0xDCE9.
      out.push_back(static_cast<char16_t>(0xDC00 + static_cast<uint8_t>(path[i])));
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += n;
  }
  return out;
}

}  // namespace wmsdk::engine
