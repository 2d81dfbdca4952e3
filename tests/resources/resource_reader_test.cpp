/*
 * Checks that resources can be read from an ELF file and decoded. One group reads the built
 * plug-in; another wraps a table from OneEntryTable in an image from ElfFixture, writes it with
 * WriteTemp and passes the path to ReadResources. The damaged images start from a good file and
 * alter one thing, so the expected reason belongs to that change. The tests of DecodePluginTypes
 * also run on resource lists built in memory, without a file.
 */
#include "resources/resource_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "resources/resource_table.h"
#include "resources/version.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A std::string keeps embedded zeros, so the result compares directly with literals of explicit
// length.
std::string Bin(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string WriteTemp(const std::string& name, const Bytes& bytes) {
  // The process id keeps test processes that run side by side from overwriting each other's files.
  // The caller removes the file.
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before its path is returned.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty list, not an error.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes the low byte first and grows the buffer if needed: Put(b, 4, 0x1234, 2) stores 0x34 at 4
// and 0x12 at 5.
void Put(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A minimal ELF file: null section, name table, one section `name` holding `contents`.
struct ElfFixture {
  bool wide = true;
  std::string name = resources::kSectionName;
  Bytes contents;
  uint32_t type = 1;  // PROGBITS

  Bytes Build() const {
    Bytes b(wide ? 64 : 52, 0);
    std::memcpy(b.data(),
                "\x7F"
                "ELF",
                4);
    // Byte 4 is the class (2 for 64-bit, 1 for 32-bit), byte 5 the byte order (1 for
    // little-endian) and byte 6 the ELF version.
    b[4] = wide ? 2 : 1, b[5] = 1, b[6] = 1;
    // The leading part is 11 bytes long: a zero, the 9 characters of .shstrtab and its terminator.
    // The tested section's name therefore starts at offset 11, as used below.
    std::string names = std::string("\0.shstrtab\0", 11) + name + '\0';
    size_t namesAt = b.size();
    b.insert(b.end(), names.begin(), names.end());
    size_t dataAt = b.size();
    b.insert(b.end(), contents.begin(), contents.end());
    while (b.size() % 8) b.push_back(0);
    size_t shoff = b.size();
    size_t entSize = wide ? 64 : 40;
    b.resize(shoff + 3 * entSize, 0);
    // Fills only name, type, offset and size; the rest stays zero. The 64-bit class has 8-byte
    // offset and size fields at 24 and 32, the 32-bit class 4-byte ones at 16 and 20.
    auto section = [&](int i, uint32_t nameAt, uint32_t secType, uint64_t off, uint64_t size) {
      size_t h = shoff + i * entSize;
      Put(b, h, nameAt, 4);
      Put(b, h + 4, secType, 4);
      Put(b, h + (wide ? 24 : 16), off, wide ? 8 : 4);
      Put(b, h + (wide ? 32 : 20), size, wide ? 8 : 4);
    };
    // Section 0 stays all zero as the required null section. Type 3 marks a string table.
    section(1, 1, 3, namesAt, names.size());
    section(2, 11, type, dataAt, contents.size());
    // These header fields hold the offset of the section headers, the size of one, their number
    // (3) and the index of the name table (1).
    Put(b, wide ? 0x28 : 0x20, shoff, wide ? 8 : 4);
    Put(b, wide ? 0x3A : 0x2E, entSize, 2);
    Put(b, wide ? 0x3C : 0x30, 3, 2);
    Put(b, wide ? 0x3E : 0x32, 1, 2);
    return b;
  }
};

// A table with one entry, as the plug-in lays it out.
Bytes OneEntryTable(const std::string& type, uint32_t id, const std::string& data) {
  Bytes t(resources::kHeaderSize + resources::kEntryHeaderSize, 0);
  std::memcpy(t.data(), resources::kMagic, 4);
  Put(t, 4, resources::kLayoutVersion, 4);
  Put(t, 8, 1, 4);
  // The type field spans bytes 12 to 19, so a type longer than 8 characters would run into the id
  // at 20.
  std::memcpy(t.data() + 12, type.data(), type.size());
  Put(t, 20, id, 4);
  Put(t, 24, resources::kLanguageEnglishUS, 2);
  Put(t, 28, data.size(), 4);
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

TEST(ResourceReader, ReadsThePluginsResourcesFromItsFile) {
  std::string error;
  auto list = resources::ReadResources(TARNWICK_PLUGIN_PATH, &error);
  ASSERT_TRUE(list) << error;
  struct Case {
    const char* type;
    uint32_t id;
    std::string bytes;
  } cases[] = {
      {"IMPT", 1000, std::string("\x00\x00\x44\x45\x4D\x57", 6)},
      {"TYPE", 1000, std::string("\x00\x00\x54\x50\x4D\x49", 6)},
      {"TEXT", 10000, std::string("wmv\0wma\0asf\0asx\0\0", 17)},
  };
  for (const Case& c : cases) {
    const resources::Resource* r = resources::FindResource(*list, c.type, c.id);
    ASSERT_NE(r, nullptr) << c.type;
    EXPECT_EQ(Bin(r->bytes), c.bytes) << c.type;
    EXPECT_EQ(r->language, 1033) << c.type;
  }
  // Id 1000 exists under other types, so a lookup by id alone would wrongly succeed.
  EXPECT_EQ(resources::FindResource(*list, "TEXT", 1000), nullptr);
}

TEST(ResourceReader, VersionRecordParses) {
  auto list = resources::ReadResources(TARNWICK_PLUGIN_PATH, nullptr);
  ASSERT_TRUE(list);
  const resources::Resource* r =
      resources::FindResource(*list, std::string(resources::kVersionType), resources::kVersionId);
  ASSERT_NE(r, nullptr);
  auto version = resources::ParseVersion(r->bytes.data(), r->bytes.size());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->file[0], 1);
  EXPECT_EQ(version->product[0], 1);
  // Stays false when the key is missing as well as when its value differs.
  bool named = false;
  for (const auto& [key, value] : version->strings)
    if (key == "FileDescription") named = value == "Windows Media importer";
  EXPECT_TRUE(named);
  // Cut short, it is refused.
  for (size_t cut : {size_t{0}, size_t{23}, r->bytes.size() - 1})
    EXPECT_FALSE(resources::ParseVersion(r->bytes.data(), cut)) << cut;
}

TEST(ResourceReader, ReadsBothElfClasses) {
  for (bool wide : {true, false}) {
    ElfFixture elf;
    elf.wide = wide;
    elf.contents = OneEntryTable("TEXT", 10000, std::string("wmv\0\0", 5));
    std::string error;
    std::string path = WriteTemp("class.so", elf.Build());
    auto list = resources::ReadResources(path, &error);
    // Removed before the assertions, so a failing one leaves no file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(Bin((*list)[0].bytes), std::string("wmv\0\0", 5));
  }
}

TEST(ResourceReader, BadFilesAreRefusedWithAReason) {
  Bytes plugin = ReadFile(TARNWICK_PLUGIN_PATH);
  // Makes sure that the plug-in was read and is long enough for the cuts below.
  ASSERT_GT(plugin.size(), 4096u);
  ElfFixture good;
  good.contents = OneEntryTable("TEXT", 10000, "wmv");
  Bytes goodBytes = good.Build();

  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "not an ELF file"});
  cases.push_back({"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "not an ELF file"});
  // 40 bytes keep the ELF identification but fall short of the 64-byte header.
  cases.push_back(
      {"truncated header", Bytes(plugin.begin(), plugin.begin() + 40), "truncated ELF header"});
  cases.push_back({"truncated before the section headers",
                   Bytes(plugin.begin(), plugin.begin() + plugin.size() / 2),
                   "section headers outside the file"});
  Bytes bigEndian = goodBytes;
  bigEndian[5] = 2;
  cases.push_back({"big-endian", bigEndian, "little-endian"});
  Bytes farHeaders = goodBytes;
  // The offset lies 256 bytes below 2^64, so adding a larger table size to it would wrap round to
  // a small number.
  Put(farHeaders, 0x28, 0xFFFFFFFFFFFFFF00ull, 8);
  cases.push_back({"headers far away", farHeaders, "outside the file"});
  Bytes manySections = goodBytes;
  // 65534 headers of 64 bytes need 4194176 bytes, far more than this image has.
  Put(manySections, 0x3C, 0xFFFE, 2);
  cases.push_back({"section count too large", manySections, "outside the file"});
  Bytes badNames = goodBytes;
  // Only indexes 0 to 2 exist.
  Put(badNames, 0x3E, 7, 2);
  cases.push_back({"name table index out of range", badNames, "no section name table"});
  ElfFixture other = good;
  other.name = "other_section";
  cases.push_back({"no resource section", other.Build(), "holds no resource section"});
  ElfFixture nobits = good;
  // Type 8 is NOBITS, a section that occupies no bytes in the file whatever its size field says.
  nobits.type = 8;
  cases.push_back({"section without bytes", nobits.Build(), "empty resource section"});
  Bytes hugeSection = goodBytes;
  size_t shoff = resources::ReadU32(hugeSection.data() + 0x28);
  // Section header 2 starts at 2 * 64 and its size field lies 32 bytes in.
  Put(hugeSection, shoff + 2 * 64 + 32, 1ull << 40, 8);
  cases.push_back({"section too large", hugeSection, "too large"});
  Bytes beyond = goodBytes;
  // Only 4 bytes remain after this offset, fewer than the unchanged section size.
  Put(beyond, shoff + 2 * 64 + 24, beyond.size() - 4, 8);
  cases.push_back({"section beyond the end", beyond, "outside the file"});
  ElfFixture badMagic = good;
  badMagic.contents[0] = 'X';
  cases.push_back({"table magic", badMagic.Build(), "malformed resource table"});
  ElfFixture badSize = good;
  Put(badSize.contents, 28, 1000, 4);  // entry larger than the section
  cases.push_back({"entry size", badSize.Build(), "malformed resource table"});
  ElfFixture badCount = good;
  // The table holds a single entry, so reading must stop at the section's end and not trust the
  // count.
  Put(badCount.contents, 8, 0xFFFFFFFF, 4);
  cases.push_back({"entry count", badCount.Build(), "malformed resource table"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteTemp("bad.so", c.bytes);
    std::string error;
    EXPECT_FALSE(resources::ReadResources(path, &error));
    std::remove(path.c_str());
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;  // says which file
  }
  std::string error;
  EXPECT_FALSE(resources::ReadResources("/nonexistent/tarnwick-importer.so", &error));
  EXPECT_NE(error.find("cannot be opened"), std::string::npos);
}

}  // namespace

namespace {

TEST(PluginTypes, DecodesThePluginsRecords) {
  auto list = resources::ReadResources(TARNWICK_PLUGIN_PATH, nullptr);
  ASSERT_TRUE(list);
  std::string error;
  auto types = resources::DecodePluginTypes(*list, &error);
  ASSERT_TRUE(types) << error;
  // The record is two zero bytes and then TPMI, read as a little-endian number: 54 50 4D 49
  // becomes 0x494D5054. In the same way DEMW becomes 0x574D4544.
  EXPECT_EQ(types->pluginType, 0x494D5054u);
  EXPECT_EQ(types->importerCode, 0x574D4544u);
  EXPECT_EQ(types->extensions, (std::vector<std::string>{"wmv", "wma", "asf", "asx"}));
}

TEST(PluginTypes, MissingOrMalformedRecordsAreNamed) {
  auto record = [](const char* type, uint32_t id, std::string bytes) {
    return resources::Resource{type, id, 1033, Bytes(bytes.begin(), bytes.end())};
  };
  const auto typeRecord = record("TYPE", 1000, std::string("\0\0TPMI", 6));
  const auto importerRecord = record("IMPT", 1000, std::string("\0\0DEMW", 6));
  // Each list has one record missing or damaged and the others valid, so the error must name
  // exactly that one. A TEXT record of a single zero is a valid empty list.
  struct Case {
    const char* name;
    std::vector<resources::Resource> list;
    const char* reason;
  } cases[] = {
      {"no TYPE", {importerRecord, record("TEXT", 10000, std::string("\0", 1))}, "TYPE 1000"},
      {"short IMPT",
       {typeRecord, record("IMPT", 1000, std::string("\0\0DEM", 5)),
        record("TEXT", 10000, std::string("\0", 1))},
       "IMPT 1000"},
      {"no TEXT", {typeRecord, importerRecord}, "TEXT 10000"},
      {"TEXT not closed",
       {typeRecord, importerRecord, record("TEXT", 10000, std::string("wmv\0wma", 7))},
       "TEXT 10000"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(resources::DecodePluginTypes(c.list, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
