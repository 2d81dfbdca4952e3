// The format description and the small capability queries.
#include <gtest/gtest.h>

#include <string>

#include "entry/dispatch.h"
#include "importer/tarnwick.h"
#include "platform/kelso/kelso.h"
#include "tests/entry/entry_support.h"

namespace {

using entrytest::Entry;
using entrytest::Filled;
using entrytest::P;
using entrytest::Untouched;
using entrytest::Val;

// Each extension ends in a zero byte and an empty entry closes the list: four entries of 3 letters
// and a zero, then the last zero, make 4 * 4 + 1 = 17 bytes.
constexpr uint8_t kExtensions[17] = {'w', 'm', 'v', 0,   'w', 'm', 'a', 0, 'a',
                                     's', 'f', 0,   'a', 's', 'x', 0,   0};

class Format : public ::testing::Test {
 protected:
  // The translations sit in one shared localizer, so a test that sets names would otherwise change
  // the default names the next test expects.
  void TearDown() override { kelso::config::Localizer::Get().ClearTranslations(); }
};

TEST_F(Format, DescribeFormatIndexZero) {
  auto record = Filled<FormatDescriptionRecord>();
  ASSERT_EQ(Entry(kSelDescribeFormat, 0, P(&record)), kImportDone);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  // Compared as raw bytes, so byte order counts too: both 32-bit values lie low byte first, the
  // second being 0x0000E008.
  const uint8_t head[] = {0x44, 0x45, 0x4D, 0x57, 0x08, 0xE0, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes, head, sizeof head), 0);
  // Fixed offsets pin the layout the host reads: 256 bytes of display name from 12, 32 bytes of
  // short name from 268, the extensions from 300.
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 12), "Windows Media");
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 268), "WMED");
  EXPECT_EQ(std::memcmp(bytes + 300, kExtensions, sizeof kExtensions), 0);
  EXPECT_EQ(bytes[300 + sizeof kExtensions], entrytest::kFill) << "nothing past the list";
  EXPECT_EQ(bytes[8], entrytest::kFill) << "bytes 8 to 11 are not the plug-in's";
  // Whatever resource data the call took to fill in the extensions must have been given back by
  // the time it returns.
  EXPECT_EQ(Tolk::testing::OutstandingResourceData(), 0);
}

TEST_F(Format, DescribeFormatOtherIndexLeavesTheRecord) {
  for (intptr_t index : {1, 2, -1}) {
    auto record = Filled<FormatDescriptionRecord>();
    EXPECT_EQ(Entry(kSelDescribeFormat, index, P(&record)), kImportBadIndex);
    EXPECT_TRUE(Untouched(record));
  }
}

TEST_F(Format, TranslatedNamesAreUsedAndCutAtACharacterBoundary) {
  auto& localizer = kelso::config::Localizer::Get();
  // 30 two-byte characters: the short name's field holds 31 bytes of text, so the 16th
  // character would be cut in half; it goes whole.
  localizer.SetTranslation("$$$/Velmora/Importers/Tarnwick/ShortName=WMED",
                           std::u16string(30, u'\u00E9'));
  localizer.SetTranslation("$$$/Velmora/Importers/Tarnwick/Name=Windows Media",
                           std::u16string(300, u'x'));
  auto record = Filled<FormatDescriptionRecord>();
  ASSERT_EQ(Entry(kSelDescribeFormat, 0, P(&record)), kImportDone);
  // The record starts as filler without a zero byte, so this string ends in the right place only
  // if the entry wrote the terminator itself.
  std::string shortName(record.shortName);
  EXPECT_EQ(shortName.size(), 30u);
  std::string expected;
  // U+00E9 is C3 A9 in UTF-8, so 15 whole characters fill 30 of the 31 bytes and the last one
  // stays unused.
  for (int i = 0; i < 15; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(shortName, expected);
  EXPECT_EQ(std::string(record.displayName), std::string(255, 'x'));
  EXPECT_EQ(std::memcmp(record.extensions, kExtensions, sizeof kExtensions), 0)
      << "a long name never runs into the next field";
}

// Module creation failed at attach: no resources to reach, the rest is described.
TEST(FormatWithoutModule, DescribesTheFormatWithoutExtensions) {
  // Only the address matters: it stands in for the module's handle.
  static const char image = 0;
  // Detaching first drops a module from an earlier attach; the failure must then be armed before
  // the new attach, which is where the module gets created.
  Tarnwick::entry::DllMain(&image, DLL_PROCESS_DETACH, nullptr);
  Tolk::testing::FailModuleCreate(1);
  Tarnwick::entry::DllMain(&image, DLL_PROCESS_ATTACH, nullptr);
  ASSERT_EQ(Tarnwick::entry::CurrentModule(), nullptr);
  auto record = Filled<FormatDescriptionRecord>();
  ASSERT_EQ(Entry(kSelDescribeFormat, 0, P(&record)), kImportDone);
  EXPECT_EQ(Val(record.formatCode), kFormatCodeWMED);
  EXPECT_STREQ(record.displayName, "Windows Media");
  // The filler is still there: without a module the field is not even emptied.
  EXPECT_EQ(static_cast<uint8_t>(record.extensions[0]), entrytest::kFill);
}

TEST(PixelFormat, AnswersBgraForIndexZeroOnly) {
  // Not deleted here: the object goes back through kSelCloseFile at the end, which takes it as the
  // second parameter.
  auto* importer = new Tarnwick::Tarnwick();
  auto record = Filled<PixelFormatRecord>();
  record.privateData = importer;
  ASSERT_EQ(Entry(kSelPixelFormat, 0, P(&record)), kImportDone);
  const auto* bytes =
      reinterpret_cast<const uint8_t*>(&record) + offsetof(PixelFormatRecord, pixelFormat);
  // The letters b, g, r, a in memory order.
  const uint8_t bgra[] = {0x62, 0x67, 0x72, 0x61};
  EXPECT_EQ(std::memcmp(bytes, bgra, 4), 0);

  auto other = Filled<PixelFormatRecord>();
  other.privateData = importer;
  EXPECT_EQ(Entry(kSelPixelFormat, 1, P(&other)), kImportBadIndex);
  // The test set this field itself, so the filler goes back in before the whole record is checked.
  other.privateData = Filled<PixelFormatRecord>().privateData;
  EXPECT_TRUE(Untouched(other));
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(importer)), kImportDone);
}

TEST(FrameSize, CopiesTheObjectsSize) {
  auto* importer = new Tarnwick::Tarnwick();
  auto record = Filled<FrameSizeRecord>();
  // This selector takes its record as the first parameter, where the indexed queries take it as
  // the second.
  record.privateData = importer;
  // A fresh object (as one without video) reports 0 by 0.
  ASSERT_EQ(Entry(kSelFrameSize, P(&record)), kImportDone);
  EXPECT_EQ(Val(record.width), 0);
  EXPECT_EQ(Val(record.height), 0);
  // Changed after the first query, so the second answer must come from the object's present
  // values.
  importer->video.width = 720;
  importer->video.height = 576;
  ASSERT_EQ(Entry(kSelFrameSize, P(&record)), kImportDone);
  EXPECT_EQ(Val(record.width), 720);
  EXPECT_EQ(Val(record.height), 576);
  EXPECT_EQ(record.reserved4[0], entrytest::kFill);
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(importer)), kImportDone);
}

}  // namespace
