// The version record: a fixed part (signature 0xFEEF04BD, layout 0x00010000, file version and
// product version as two 32-bit words each, major.minor in the first, patch.build in the
// second), then "Name\0Value\0" pairs, then one more zero byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resources/resource_table.h"

namespace resources {

inline constexpr std::string_view kVersionType = "VERSION";
inline constexpr uint32_t kVersionId = 1;
inline constexpr uint32_t kVersionSignature = 0xFEEF04BD;
inline constexpr size_t kVersionFixedSize = 24;

// The project's version, set once in the top CMakeLists.txt and passed to every compile.
#if !defined(TARNWICK_VERSION) || !defined(TARNWICK_VERSION_MAJOR) || \
    !defined(TARNWICK_VERSION_MINOR) || !defined(TARNWICK_VERSION_PATCH)
#error "the build passes TARNWICK_VERSION and its parts"
#endif

namespace detail {

// "Name\0Value\0" pairs and the closing zero (the literal's own terminator).
inline constexpr char kVersionStrings[] =
    "CompanyName\0Tarnwick\0"
    "FileDescription\0Windows Media importer\0"
    "FileVersion\0" TARNWICK_VERSION
    ".0\0"
    "ProductName\0Tarnwick\0"
    "ProductVersion\0" TARNWICK_VERSION ".0\0";

constexpr auto VersionRecord() {
  std::array<char, kVersionFixedSize + sizeof kVersionStrings> r{};
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
  };
  const uint32_t ms = (uint32_t(TARNWICK_VERSION_MAJOR) << 16) | uint32_t(TARNWICK_VERSION_MINOR);
  const uint32_t ls = uint32_t(TARNWICK_VERSION_PATCH) << 16;  // build 0
  put32(0, kVersionSignature);
  put32(4, 0x00010000);
  put32(8, ms), put32(12, ls);   // file version
  put32(16, ms), put32(20, ls);  // product version
  for (size_t i = 0; i < sizeof kVersionStrings; ++i) r[kVersionFixedSize + i] = kVersionStrings[i];
  return r;
}

inline constexpr auto kVersionRecordBytes = VersionRecord();

}  // namespace detail

// The project's version as major.minor.patch.0.
inline constexpr std::string_view kVersionRecord{detail::kVersionRecordBytes.data(),
                                                 detail::kVersionRecordBytes.size()};

struct Version {
  uint16_t file[4] = {};  // major, minor, patch, build
  uint16_t product[4] = {};
  std::vector<std::pair<std::string, std::string>> strings;
};

// Parses a version record; nothing when it is malformed.
inline std::optional<Version> ParseVersion(const uint8_t* data, size_t size) {
  if (!data || size < kVersionFixedSize || ReadU32(data) != kVersionSignature) return std::nullopt;
  Version v;
  for (int i = 0; i < 2; ++i) {
    uint32_t ms = ReadU32(data + 8 + 8 * i), ls = ReadU32(data + 12 + 8 * i);
    uint16_t* out = i == 0 ? v.file : v.product;
    out[0] = static_cast<uint16_t>(ms >> 16), out[1] = static_cast<uint16_t>(ms);
    out[2] = static_cast<uint16_t>(ls >> 16), out[3] = static_cast<uint16_t>(ls);
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + kVersionFixedSize,
                        size - kVersionFixedSize);
  while (!rest.empty() && rest.front() != '\0') {
    size_t nameEnd = rest.find('\0');
    if (nameEnd == std::string_view::npos) return std::nullopt;
    size_t valueEnd = rest.find('\0', nameEnd + 1);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    v.strings.emplace_back(rest.substr(0, nameEnd),
                           rest.substr(nameEnd + 1, valueEnd - nameEnd - 1));
    rest.remove_prefix(valueEnd + 1);
  }
  if (rest.empty()) return std::nullopt;  // the closing zero is missing
  return v;
}

}  // namespace resources
