// The built plug-in as a host meets it: loaded with dlopen, reached only through xImportEntry.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

// Loads the built library and drives it through the one function pointer that dlsym returns.
// Records are mostly plain byte buffers checked at numeric offsets, so the tests see the layout a
// host sees rather than the field names. The exported names are checked apart from that, by
// reading the ELF file itself without loading it. Because the library stays loaded after dlclose,
// its static state carries over from one Plugin to the next within a process.
constexpr uint8_t kFill = 0xA5;

struct Plugin {
  // Kept loaded after dlclose: FFmpeg's libraries leave static allocations behind when they are
  // unloaded, which the leak checker would blame on this test.
  Plugin() {
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call, and RTLD_LOCAL
    // keeps the library's names out of the global scope.
    handle = dlopen(TARNWICK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle) entry = reinterpret_cast<ImportEntryFn>(dlsym(handle, "xImportEntry"));
  }
  ~Plugin() {
    if (handle) dlclose(handle);
  }
  // Calls through `entry` without a check, so a test must first assert that it is not null.
  ImportResult operator()(ImporterSelector selector, const void* p1 = nullptr,
                          const void* p2 = nullptr) {
    return entry(selector, &stdParms, reinterpret_cast<intptr_t>(p1),
                 reinterpret_cast<intptr_t>(p2));
  }
  void* handle = nullptr;
  ImportEntryFn entry = nullptr;
  HostStdParms stdParms{};
};

// Takes the array by reference so that its length comes from the type; a bare pointer would not
// compile.
template <size_t N>
bool AllFill(const uint8_t (&bytes)[N]) {
  for (uint8_t b : bytes)
    if (b != kFill) return false;
  return true;
}

// The names a 64-bit ELF library defines for others to bind to: its dynamic symbols that are
// neither undefined nor local.
std::vector<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> names;
  // A missing or short file gives an empty list, which then fails the comparison with the one
  // expected name.
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  auto section = [&](size_t i) {
    // Starts zeroed, so an index or offset beyond the file yields type 0 (SHT_NULL), which the
    // loop below skips.
    Elf64_Shdr s{};
    const size_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
    if (i < header.e_shnum && at + sizeof s <= file.size())
      std::memcpy(&s, file.data() + at, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // In a symbol table's header, sh_link is the index of the section that holds its names.
    const Elf64_Shdr strings = section(symbols.sh_link);
    // Bounded by the section and by the file, since the section size is only what the header
    // states.
    for (size_t at = symbols.sh_offset;
         at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size &&
         at + sizeof(Elf64_Sym) <= file.size();
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, file.data() + at, sizeof symbol);
      // Undefined symbols are the library's own imports. The binding is the upper half of st_info:
      // 0x12 is a global (1) function (2).
      if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbol.st_info) == STB_LOCAL) continue;
      if (strings.sh_offset + symbol.st_name >= file.size()) continue;
      names.emplace_back(file.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

TEST(Plugin, DefinesNoOtherDynamicSymbol) {
  // Compares the whole list, so an additional export fails the test just as a missing entry does.
  EXPECT_EQ(DefinedDynamicSymbols(TARNWICK_PLUGIN_PATH), std::vector<std::string>{"xImportEntry"});
}

TEST(Plugin, LoadsAndExportsOnlyTheEntry) {
  Plugin plugin;
  ASSERT_NE(plugin.handle, nullptr) << dlerror();
  ASSERT_NE(plugin.entry, nullptr);
  // The mangled name of Tarnwick::entry::Startup(StartupRecord*), a function inside the library
  // that must not be reachable by name.
  EXPECT_EQ(dlsym(plugin.handle, "_ZN8Tarnwick5entry7StartupEP13StartupRecord"), nullptr);
}

TEST(Plugin, AnswersAHostThatOnlyCallsTheEntry) {
  Plugin plugin;
  ASSERT_NE(plugin.entry, nullptr) << dlerror();
  for (ImporterSelector selector : {57, 58, -1}) {
    uint8_t one[64], two[64];
    std::memset(one, kFill, sizeof one);
    std::memset(two, kFill, sizeof two);
    EXPECT_EQ(plugin(selector, one, two), kImportUnsupported) << selector;
    EXPECT_TRUE(AllFill(one) && AllFill(two)) << selector;
  }
  EXPECT_EQ(plugin(kSelFixed100), kImportFixed100);
  EXPECT_EQ(plugin(kSelFixed101), kImportFixed101);

  uint8_t startup[sizeof(StartupRecord)];
  std::memset(startup, kFill, sizeof startup);
  ASSERT_EQ(plugin(kSelStartup, startup), kImportDone);
  // Pairs of byte offset and expected value, the same six settings that startup_test.cpp checks by
  // field name.
  const std::pair<size_t, int32_t> fields[] = {{16, 1}, {20, 0}, {48, 0},
                                               {52, 2}, {56, 1}, {68, 0}};
  for (auto [offset, value] : fields) {
    int32_t written;
    std::memcpy(&written, startup + offset, 4);
    EXPECT_EQ(written, value) << "offset " << offset;
  }
  EXPECT_EQ(plugin(kSelFixed100), kImportFixed100);
  EXPECT_EQ(plugin(kSelFixed101), kImportFixed101);

  uint8_t format[sizeof(FormatDescriptionRecord)];
  std::memset(format, kFill, sizeof format);
  ASSERT_EQ(plugin(kSelDescribeFormat, nullptr, format), kImportDone);
  const uint8_t head[] = {0x44, 0x45, 0x4D, 0x57, 0x08, 0xE0, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(format, head, sizeof head), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(format + 12), "Windows Media");
  EXPECT_STREQ(reinterpret_cast<const char*>(format + 268), "WMED");
  // The literal has 15 characters and its own zero, 16 bytes in all; the array size of 17 adds the
  // zero that ends the list.
  const char extensions[17] = "wmv\0wma\0asf\0asx";  // and the closing zero
  EXPECT_EQ(std::memcmp(format + 300, extensions, 17), 0);

  std::memset(format, kFill, sizeof format);
  // The call operator takes pointers, so index 1 is passed as a pointer value and reaches the
  // entry as the integer 1.
  EXPECT_EQ(plugin(kSelDescribeFormat, reinterpret_cast<const void*>(1), format), kImportBadIndex);
  EXPECT_TRUE(AllFill(format));

  // Zeroed rather than filled, so that privateData is null and the entry finds no object.
  PixelFormatRecord pixel{};
  PrivateDataRecord query{};
  FrameRequestRecord fetch{};
  EXPECT_EQ(plugin(kSelPixelFormat, nullptr, &pixel), kImportFailed);
  EXPECT_EQ(plugin(kSelFetchFrames, nullptr, &fetch), kImportFailed);
  EXPECT_EQ(plugin(kSelDeclinedQuery46, &query), kImportFailed);
  EXPECT_EQ(plugin(kSelDeclinedQuery56, &query), kImportFailed);
  // Balances the start-up made earlier in this test.
  EXPECT_EQ(plugin(kSelShutdown), kImportDone);
}

}  // namespace
