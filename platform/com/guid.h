// GUIDs from their text form at compile time, and back to text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// GUID itself comes from the system's headers, or from the Linux stand-in that includes this.

namespace com {

namespace detail {
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", braces optional. Returns false on bad text.
constexpr bool ParseGuid(std::string_view text, GUID* out) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return false;
  uint8_t bytes[16] = {};
  size_t b = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    int hi = detail::HexDigit(text[i]);
    int lo = detail::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  GUID g{};
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
            bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  *out = g;
  return true;
}

// GUID from a literal; a malformed literal is a compile-time error where used in constexpr.
consteval GUID Guid(std::string_view text) {
  GUID g{};
  if (!ParseGuid(text, &g)) throw "malformed GUID literal";
  return g;
}

std::string GuidToString(const GUID& g);  // upper case, no braces

}  // namespace com
