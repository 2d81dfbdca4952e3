// The plug-in's resources: the importer type, the plug-in type, the extension list and the
// version record, laid out at compile time in a section of their own (see resource_table.h).
#include <array>
#include <cstdint>
#include <string_view>

#include "resources/resource_table.h"
#include "resources/version.h"

namespace {

struct Resource {
  std::string_view type;
  uint32_t id;
  std::string_view bytes;
};

using namespace std::string_view_literals;

// 16-bit 0, then a four-character code little-endian.
constexpr std::string_view kImporterType = "\0\0\x44\x45\x4D\x57"sv;  // 0x574D4544 "WMED"
constexpr std::string_view kPluginType = "\0\0\x54\x50\x4D\x49"sv;    // 0x494D5054 "IMPT"
constexpr std::string_view kExtensions = "wmv\0wma\0asf\0asx\0\0"sv;

constexpr Resource kResources[] = {
    {"IMPT", 1000, kImporterType},
    {"TYPE", 1000, kPluginType},
    {"TEXT", 10000, kExtensions},
    {resources::kVersionType, resources::kVersionId, resources::kVersionRecord},
};

constexpr size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

constexpr size_t TableSize() {
  size_t size = resources::kHeaderSize;
  for (const Resource& r : kResources) size += resources::kEntryHeaderSize + Padded(r.bytes.size());
  return size;
}

template <size_t N>
constexpr void PutU32(std::array<uint8_t, N>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr std::array<uint8_t, TableSize()> BuildTable() {
  std::array<uint8_t, TableSize()> out{};
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(resources::kMagic[i]);
  PutU32(out, 4, resources::kLayoutVersion);
  PutU32(out, 8, static_cast<uint32_t>(std::size(kResources)));
  size_t at = resources::kHeaderSize;
  for (const Resource& r : kResources) {
    for (size_t i = 0; i < r.type.size() && i < resources::kTypeSize; ++i)
      out[at + i] = static_cast<uint8_t>(r.type[i]);
    PutU32(out, at + 8, r.id);
    out[at + 12] = static_cast<uint8_t>(resources::kLanguageEnglishUS & 0xFF);
    out[at + 13] = static_cast<uint8_t>(resources::kLanguageEnglishUS >> 8);
    PutU32(out, at + 16, static_cast<uint32_t>(r.bytes.size()));
    at += resources::kEntryHeaderSize;
    for (size_t i = 0; i < r.bytes.size(); ++i) out[at + i] = static_cast<uint8_t>(r.bytes[i]);
    at += Padded(r.bytes.size());
  }
  return out;
}

// Kept by the linker though nothing names it; the section's bounds are how it is found.
[[gnu::used, gnu::section("tarnwick_rsrc")]] constexpr std::array<uint8_t, TableSize()> kTable =
    BuildTable();

}  // namespace
