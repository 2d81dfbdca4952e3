// The layout of the resource section that the plug-in carries, and a bounds-checked walk over
// its bytes. Used by the library to find its own resources and by hosts reading the file.
//
// Section "tarnwick_rsrc", little-endian:
//   header  "TWRS", u32 layout version (1), u32 entry count
//   entry   char type[8] (ASCII, zero-padded), u32 id, u16 language, u16 reserved, u32 size,
//           then `size` data bytes, then zero bytes up to a multiple of 4
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace resources {

inline constexpr char kSectionName[] = "tarnwick_rsrc";
inline constexpr char kMagic[4] = {'T', 'W', 'R', 'S'};
inline constexpr uint32_t kLayoutVersion = 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kEntryHeaderSize = 20;
inline constexpr size_t kTypeSize = 8;
inline constexpr uint16_t kLanguageEnglishUS = 1033;

struct Entry {
  std::string_view type;  // without the padding
  uint32_t id = 0;
  uint16_t language = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Calls visit(entry) for each entry until it answers true. Answers false when the bytes are not
// a well-formed table (nothing is read outside [data, data + size)).
template <class Visit>
bool WalkTable(const uint8_t* data, size_t size, Visit&& visit) {
  if (!data || size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0) return false;
  if (ReadU32(data + 4) != kLayoutVersion) return false;
  uint32_t count = ReadU32(data + 8);
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < kEntryHeaderSize) return false;
    const uint8_t* e = data + at;
    Entry entry;
    const char* type = reinterpret_cast<const char*>(e);
    entry.type = std::string_view(type, strnlen(type, kTypeSize));
    entry.id = ReadU32(e + 8);
    entry.language = ReadU16(e + 12);
    entry.size = ReadU32(e + 16);
    at += kEntryHeaderSize;
    if (entry.size > size - at) return false;
    entry.data = data + at;
    size_t padded = (size_t{entry.size} + 3) & ~size_t{3};
    at += padded > size - at ? size - at : padded;
    if (visit(entry)) return true;
  }
  return true;
}

// The entry (type, id), or nothing when it is absent or the table is malformed.
inline std::optional<Entry> FindEntry(const uint8_t* data, size_t size, std::string_view type,
                                      uint32_t id) {
  std::optional<Entry> found;
  WalkTable(data, size, [&](const Entry& e) {
    if (e.type == type && e.id == id) found = e;
    return found.has_value();
  });
  return found;
}

}  // namespace resources
