/*
 * Digs the resource table out of an ELF library and turns it into Resource values. Off Windows,
 * ReadResources has ElfFile locate the named section and copy its bytes, then WalkTable hands over
 * the entries one by one; DescribeVersion starts from that same list. FindResource and
 * DecodePluginTypes need only a list, so they are compiled on Windows too. Failures come back as
 * nullopt, with the reason in the error string.
 */
#include "resources/resource_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "resources/resource_table.h"
#include "resources/version.h"

namespace resources {
// The ELF reading; Windows reads a DLL's resources itself (resource_reader_windows.cpp).
#ifndef _WIN32
namespace {

// Bounds the allocation in Section, because the size there comes from the file; exactly 1,048,576
// bytes still passes.
constexpr uint64_t kMaxSectionBytes = 1 << 20;  // the table is a few hundred bytes
constexpr uint32_t kSectionNoBits = 8;          // SHT_NOBITS
constexpr uint16_t kExtendedIndex = 0xFFFF;     // SHN_XINDEX

uint64_t ReadU64(const uint8_t* p) { return ReadU32(p) | (uint64_t{ReadU32(p + 4)} << 32); }

class ElfFile {
 public:
  ElfFile(const std::string& path, std::string* error) : path_(path), error_(error) {}

  // The bytes of the section named `name`, or nothing with the error set.
  std::optional<std::vector<uint8_t>> Section(const char* name) {
    // The stream stays open for the object's lifetime, and opening an open ifstream fails, so
    // Section works once per ElfFile.
    file_.open(path_, std::ios::binary);
    if (!file_) return Fail("cannot be opened");
    file_.seekg(0, std::ios::end);
    fileSize_ = static_cast<uint64_t>(file_.tellg());
    uint8_t ident[64] = {};
    if (!Read(0, ident, 16) || std::memcmp(ident,
                                           "\x7F"
                                           "ELF",
                                           4) != 0)
      return Fail("is not an ELF file, magic number doesn't match");
    if (ident[5] != 1) return Fail("is not a little-endian ELF file");
    wide_ = ident[4] == 2;
    if (!wide_ && ident[4] != 1) return Fail("has an unknown ELF class");
    // The class byte decides how long the header is, hence the second read from 0: 64 bytes for
    // ELF64, 52 for ELF32. Both fit in ident.
    if (!Read(0, ident, wide_ ? 64 : 52)) return Fail("has a truncated ELF header");
    uint64_t shoff = wide_ ? ReadU64(ident + 0x28) : ReadU32(ident + 0x20);
    shentsize_ = ReadU16(ident + (wide_ ? 0x3A : 0x2E));
    uint64_t shnum = ReadU16(ident + (wide_ ? 0x3C : 0x30));
    uint32_t shstrndx = ReadU16(ident + (wide_ ? 0x3E : 0x32));
    if (shoff == 0) return Fail("has no section headers");
    // A larger stride is accepted, as ReadHeader takes only the leading 64 or 40 bytes. The check
    // also keeps zero out of the divisions below and in ReadHeader.
    if (shentsize_ < (wide_ ? 64u : 40u)) return Fail("has section headers of a bad size");
    shoff_ = shoff;
    Header first;
    // Header 0 describes no section; its size and link fields hold the real section count and name
    // table index when the 16-bit header fields cannot.
    if (!ReadHeader(0, &first)) return Fail("has section headers outside the file");
    if (shnum == 0) shnum = first.size;  // more sections than the header field holds
    if (shstrndx == kExtendedIndex) shstrndx = first.link;
    // Dividing avoids the overflow that count times size could cause, and the min keeps the
    // subtraction from wrapping. With 10000 bytes, headers at 9000 and 64 bytes each, 1000 / 64
    // allows 15 sections.
    if (shnum > (fileSize_ - std::min(shoff, fileSize_)) / shentsize_)
      return Fail("has section headers outside the file");
    Header names;
    if (shstrndx >= shnum || !ReadHeader(shstrndx, &names))
      return Fail("has no section name table");
    for (uint64_t i = 1; i < shnum; ++i) {
      Header h;
      if (!ReadHeader(i, &h)) return Fail("has section headers outside the file");
      if (!NameIs(names, h.name, name)) continue;
      // Such a section occupies no bytes in the file, so its offset and size must not be used for
      // a read.
      if (h.type == kSectionNoBits) return Fail("has an empty resource section");
      if (h.size > kMaxSectionBytes) return Fail("has a resource section too large to be ours");
      std::vector<uint8_t> bytes(h.size);
      if (!Read(h.offset, bytes.data(), h.size))
        return Fail("has a resource section outside the file");
      return bytes;
    }
    return Fail("holds no resource section");
  }

 private:
  struct Header {
    uint32_t name = 0, type = 0, link = 0;
    uint64_t offset = 0, size = 0;
  };

  std::nullopt_t Fail(const char* what) {
    *error_ = "\"" + path_ + "\" " + what;
    return std::nullopt;
  }

  bool Read(uint64_t at, uint8_t* out, uint64_t n) {
    // Written as a subtraction so that at + n cannot wrap: in a 100-byte file, 20 bytes at 90 fail
    // because only 10 remain.
    if (at > fileSize_ || n > fileSize_ - at) return false;
    // A short read leaves eofbit and failbit set, and seekg does nothing on a failed stream.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(at));
    file_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<uint64_t>(file_.gcount()) == n;
  }

  bool ReadHeader(uint64_t index, Header* h) {
    uint8_t raw[64];
    // Guards the multiplication and addition below; a wrapped offset could land inside the file
    // and pass Read's check.
    if (index > (UINT64_MAX - shoff_) / shentsize_) return false;
    if (!Read(shoff_ + index * shentsize_, raw, wide_ ? 64 : 40)) return false;
    h->name = ReadU32(raw);
    h->type = ReadU32(raw + 4);
    h->offset = wide_ ? ReadU64(raw + 24) : ReadU32(raw + 16);
    h->size = wide_ ? ReadU64(raw + 32) : ReadU32(raw + 20);
    h->link = ReadU32(raw + (wide_ ? 40 : 24));
    return true;
  }

  bool NameIs(const Header& names, uint32_t at, const char* name) {
    // Comparing the zero as well makes this an exact match, not a prefix match: 14 bytes for the
    // 13 characters of "tarnwick_rsrc".
    size_t length = std::strlen(name) + 1;  // with its terminating zero
    if (at > names.size || length > names.size - at) return false;
    std::vector<uint8_t> text(length);
    return Read(names.offset + at, text.data(), length) &&
           std::memcmp(text.data(), name, length) == 0;
  }

  std::string path_;
  std::string* error_;
  std::ifstream file_;
  uint64_t fileSize_ = 0;
  uint64_t shoff_ = 0;
  uint32_t shentsize_ = 0;
  bool wide_ = false;
};

}  // namespace

std::optional<std::vector<Resource>> ReadResources(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto section = ElfFile(path, error).Section(kSectionName);
  if (!section) return std::nullopt;
  std::vector<Resource> list;
  // Entries point into the section's bytes, which go when this function returns, so type and data
  // are copied. The visitor answers false to keep the walk going to the last entry.
  bool ok = WalkTable(section->data(), section->size(), [&](const Entry& e) {
    list.push_back(
        {std::string(e.type), e.id, e.language, std::vector<uint8_t>(e.data, e.data + e.size)});
    return false;
  });
  // A table that breaks off midway is refused whole; entries already collected are dropped.
  if (!ok) {
    *error = "\"" + path + "\" has a malformed resource table";
    return std::nullopt;
  }
  return list;
}
#endif

// The first match wins, whatever its language. The pointer refers into `list` and is valid only
// while that vector lives unchanged.
const Resource* FindResource(const std::vector<Resource>& list, const std::string& type,
                             uint32_t id) {
  for (const Resource& r : list)
    if (r.type == type && r.id == id) return &r;
  return nullptr;
}

namespace {
// A type record: 16-bit 0, then a four-character code little-endian.
bool TypeCode(const Resource* r, uint32_t* code) {
  // Accepting null lets callers pass FindResource's result straight in. The bytes 00 00 54 50 4D
  // 49 give 0x494D5054.
  if (!r || r->bytes.size() != 6 || r->bytes[0] != 0 || r->bytes[1] != 0) return false;
  *code = ReadU32(r->bytes.data() + 2);
  return true;
}
}  // namespace

std::optional<PluginTypes> DecodePluginTypes(const std::vector<Resource>& list,
                                             std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  PluginTypes types;
  if (!TypeCode(FindResource(list, "TYPE", 1000), &types.pluginType)) {
    *error = "the plug-in type record (TYPE 1000) is missing or malformed";
    return std::nullopt;
  }
  if (!TypeCode(FindResource(list, "IMPT", 1000), &types.importerCode)) {
    *error = "the importer type record (IMPT 1000) is missing or malformed";
    return std::nullopt;
  }
  // Zero-terminated names, the list closed by an empty one.
  const Resource* text = FindResource(list, "TEXT", 10000);
  const std::vector<uint8_t> none;
  // A missing record is treated as an empty one: the loop does not run, closed stays false and the
  // error below covers both cases.
  const std::vector<uint8_t>& bytes = text ? text->bytes : none;
  size_t at = 0;
  bool closed = false;
  // For "wmv\0wma\0asf\0asx\0\0", at goes 0, 4, 8, 12, 16; the zero found at 16 gives length 0 and
  // closes the list. Running out of bytes first leaves it unclosed.
  while (at < bytes.size()) {
    auto end = std::find(bytes.begin() + at, bytes.end(), uint8_t{0});
    if (end == bytes.end()) break;
    size_t length = static_cast<size_t>(end - bytes.begin()) - at;
    if (length == 0) {
      closed = true;
      break;
    }
    types.extensions.emplace_back(reinterpret_cast<const char*>(bytes.data()) + at, length);
    at += length + 1;
  }
  if (!closed) {
    *error = "the extension list (TEXT 10000) is missing or not closed by an empty name";
    return std::nullopt;
  }
  return types;
}

#ifndef _WIN32
std::string DescribeVersion(const std::string& path) {
  std::string error;
  const auto list = ReadResources(path, &error);
  if (!list) return "unknown (" + error + ")";
  const Resource* record = FindResource(*list, std::string(kVersionType), kVersionId);
  // A missing record and one that ParseVersion rejects end in the same message.
  const auto version =
      record ? ParseVersion(record->bytes.data(), record->bytes.size()) : std::nullopt;
  if (!version) return "unknown (no version record)";
  std::string text;
  for (int i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(version->file[i]);
  for (const auto& [key, value] : version->strings)
    if (key == "FileDescription") text += " (" + value + ")";
  return text;
}
#endif

}  // namespace resources
