// WTF-8: every UTF-16 name, lone surrogates included, has one byte form and comes back whole.
#include "platform/utf16/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Wtf8, EveryUtf16NameRoundTrips) {
  const std::u16string names[] = {
      u"",
      u"plain.wmv",
      u"C:\\Users\\Ana\\V\u00eddeos\\\u6f22\u5b57 \u0645\u0631\u062d\u0628\u0627.wmv",
      u"emoji \U0001F3AC.wmv",
      std::u16string(u"lead ") + char16_t(0xD83C) + u" alone",
      std::u16string(u"trail ") + char16_t(0xDFAC),
      std::u16string(1, char16_t(0xDC80)) + char16_t(0xD800),  // trail then lead: two lone ones
  };
  for (const auto& name : names) {
    const std::string bytes = utf16::ToWtf8(name);
    const auto back = utf16::FromWtf8(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, name);
  }
  // Valid text is plain UTF-8.
  EXPECT_EQ(utf16::ToWtf8(u"\u00e9\U0001F3AC"), "\xC3\xA9\xF0\x9F\x8E\xAC");
  EXPECT_EQ(utf16::ToWtf8(std::u16string(1, char16_t(0xD83C))), "\xED\xA0\xBC");
}

TEST(Wtf8, BytesThatNameNoUtf16TextAreRefused) {
  const std::string bad[] = {
      "\xFF",                      // never in UTF-8
      "\xC3",                      // cut short
      "\xC0\xAF",                  // overlong
      "\xED\xA0\xBC\xED\xBE\xAC",  // a pair written as two halves
      "\xF4\x90\x80\x80",          // past U+10FFFF
  };
  for (const auto& bytes : bad) EXPECT_FALSE(utf16::FromWtf8(bytes)) << bytes.size();
}

}  // namespace
