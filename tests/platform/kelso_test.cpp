/*
 * Checks the support library's text conversion, localised strings, tracing and thread ids by
 * calling each with small tables of input and expected output. Localizer translations, trace
 * settings, the trace sink and the thread id override are state that outlasts a call, so tests
 * that install a translation, sink or override take it away again before they end. Trace output is
 * followed to its three destinations: a sink, a named file and standard error.
 */
#include "platform/kelso/kelso.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Sets (null: removes) a variable of this process's environment.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // With _putenv_s an empty value removes the variable, which matches unsetenv below.
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

using kelso::utility::UTF16to8;
using kelso::utility::UTF8to16;

// Only the pointer type changes and nothing is copied, so the name must live as long as the result
// is used.
const unsigned char* Category(const char* name) {
  return reinterpret_cast<const unsigned char*>(name);
}

TEST(Kelso, Utf8AndUtf16Convert) {
  // A byte that is not part of valid UTF-8 becomes the lone surrogate 0xDC00 plus the byte, so
  // 0xE9 gives 0xDCE9. The encoded surrogate must be escaped byte by byte: ED B2 80 would decode
  // to 0xDC80, which is already the escape for the single byte 0x80, and the way back would lose
  // two bytes. The embedded zero needs explicit lengths, as a plain literal would end at it.
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"ascii", "clip.wmv", u"clip.wmv"},
      {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte pair", "\xF0\x9F\x8E\xAC", u"\U0001F3AC"},
      {"lone Latin-1 byte", "caf\xE9.wmv", u"caf\xDCE9.wmv"},
      {"truncated sequence", "\xE2\x82", u"\xDCE2\xDC82"},
      {"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UTF8to16(c.utf8), c.utf16);
    EXPECT_EQ(UTF16to8(c.utf16), c.utf8);  // bytes that are not UTF-8 come back unchanged
  }
}

TEST(Kelso, LoneSurrogatesThatStandForNoByteBecomeReplacementCharacters) {
  // A high surrogate followed by an ordinary letter is no pair: it alone is replaced, and the x
  // survives.
  EXPECT_EQ(UTF16to8(u"\xD800x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(UTF16to8(u"\xDC7F"), "\xEF\xBF\xBD");  // an escape only covers bytes 0x80..0xFF
  EXPECT_EQ(UTF16to8(u"x\xDBFF"), "x\xEF\xBF\xBD");
}

TEST(Kelso, WideStringStaysUtf16) {
  // The path holds an escaped byte 0xE9 next to a real U+00E9; the two must stay distinct.
  std::u16string path = u"/tmp/\xDCE9\u00E9.wmv";
  EXPECT_EQ(kelso::utility::UTF16ToWstring(path), path);
}

TEST(Kelso, LocalizerFallsBackToTheTextAfterTheEqualsSign) {
  auto& localizer = kelso::config::Localizer::Get();
  EXPECT_EQ(&localizer, &kelso::config::Localizer::Get());
  // The first equals sign ends the key, so a=b keeps its own. A key without one comes back whole,
  // and an empty default gives empty text.
  struct Case {
    const char* key;
    std::u16string text;
  } cases[] = {
      {"$$$/Velmora/Importers/Tarnwick/Name=Windows Media", u"Windows Media"},
      {"$$$/Velmora/Importers/Tarnwick/ShortName=WMED", u"WMED"},
      {"$$$/Some/Key=a=b", u"a=b"},
      {"$$$/Empty=", u""},
      {"$$$/NoDefault", u"$$$/NoDefault"},
      {"$$$/Utf8=caf\xC3\xA9", u"caf\u00E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(localizer.GetText(c.key), c.text) << c.key;
  EXPECT_EQ(localizer.GetText(nullptr), u"");
}

TEST(Kelso, LocalizerTranslationsReplaceTheDefaultUntilCleared) {
  auto& localizer = kelso::config::Localizer::Get();
  const char* key = "$$$/Velmora/Importers/Tarnwick/Name=Windows Media";
  // The translation is filed under the part before the equals sign, so a lookup that carries the
  // default text still finds it.
  localizer.SetTranslation("$$$/Velmora/Importers/Tarnwick/Name", u"Médias Windows");
  EXPECT_EQ(localizer.GetText(key), u"Médias Windows");
  // A translation may be given with its default text too.
  localizer.SetTranslation(key, u"Windows-Medien");
  EXPECT_EQ(localizer.GetText(key), u"Windows-Medien");
  // The localizer is one object for the whole process, so a translation left here would reach
  // later tests.
  localizer.ClearTranslations();
  EXPECT_EQ(localizer.GetText(key), u"Windows Media");
}

TEST(Kelso, TraceSettingsDecideCategoryAndLevel) {
  // A category is traced up to and including its level: with Tarnwick:6, level 6 passes and 7 does
  // not. An entry that names the category holds over the star, so *:6,Tarnwick:2 refuses level 6.
  struct Case {
    const char* settings;
    const char* category;
    int32_t level;
    bool enabled;
  } cases[] = {
      {"Tarnwick:6", "Tarnwick", 6, true},
      {"Tarnwick:6", "Tarnwick", 7, false},
      {"Tarnwick:6", "Tarnwick", 1, true},
      {"Tarnwick:5", "Tarnwick", 6, false},
      {"Tarnwick:6", "tarnwick", 6, false},  // names are exact
      {"Other:9,Tarnwick:6", "Tarnwick", 6, true},
      {" Other:9 , Tarnwick : 6 ", "Tarnwick", 6, true},
      {"Tarnwick", "Tarnwick", 1000, true},  // no level: every level
      {"Tarnwick:x", "Tarnwick", 6, false},  // unreadable entry ignored
      {"Tarnwick:6x", "Tarnwick", 6, false},
      {"*:6", "Tarnwick", 6, true},
      {"*:6,Tarnwick:2", "Tarnwick", 6, false},
      {"", "Tarnwick", 6, false},
  };
  for (const Case& c : cases) {
    kelso::debug::SetTrace(c.settings);
    EXPECT_EQ(kelso::debug::TraceEnabled(Category(c.category), c.level, true), c.enabled)
        << c.settings << " / " << c.category << ":" << c.level;
  }
  EXPECT_FALSE(kelso::debug::TraceEnabled(nullptr, 0, true));
}

TEST(Kelso, ChangeCountMovesWithEverySettingsChange) {
  int32_t before = kelso::debug::TraceChangeCount();
  EXPECT_NE(before, -1);  // differs from "never seen" at first use
  kelso::debug::SetTrace("Tarnwick:6");
  kelso::debug::SetTrace("Tarnwick:6");
  // Setting the same text twice still moves the count by 2: it counts calls, not differences in
  // the settings.
  EXPECT_EQ(kelso::debug::TraceChangeCount(), before + 2);
  kelso::debug::testing::SetTraceChangeCount(-1);
  EXPECT_EQ(kelso::debug::TraceChangeCount(), -1);
  // The counter may already hold calls from earlier tests, so only the increase is compared.
  int32_t calls = kelso::debug::testing::TraceEnabledCalls();
  kelso::debug::TraceEnabled(Category("Tarnwick"), 6, true);
  EXPECT_EQ(kelso::debug::testing::TraceEnabledCalls(), calls + 1);
}

TEST(Kelso, SettingsComeFromTheEnvironmentAtFirstUse) {
  // The variable must be set before the trace settings are first consulted, so this test needs a
  // process in which no earlier test has used them.
  SetEnv("KELSO_TRACE", "Tarnwick:6,Other:2");
  EXPECT_TRUE(kelso::debug::TraceEnabled(Category("Tarnwick"), 6, true));
  EXPECT_TRUE(kelso::debug::TraceEnabled(Category("Other"), 2, true));
  EXPECT_FALSE(kelso::debug::TraceEnabled(Category("Other"), 3, true));
  // A call replaces them.
  kelso::debug::SetTrace("Other:3");
  // The new settings replace the old ones as a whole: Tarnwick is no longer listed and so is off,
  // not kept at 6.
  EXPECT_FALSE(kelso::debug::TraceEnabled(Category("Tarnwick"), 6, true));
  EXPECT_TRUE(kelso::debug::TraceEnabled(Category("Other"), 3, true));
}

TEST(Kelso, TraceLinesGoToTheSinkUnchanged) {
  std::string seen;
  kelso::debug::testing::SetTraceSink([&](std::string_view line) { seen += line; });
  kelso::debug::Trace("<1> <Tarnwick> <6> Frame 3 decoded in 4.5 ms.\r\n");
  kelso::debug::Trace(nullptr);
  // The sink refers to the local variable seen, so it must be removed before this test returns.
  // The null line above adds nothing to the text.
  kelso::debug::testing::SetTraceSink({});
  EXPECT_EQ(seen, "<1> <Tarnwick> <6> Frame 3 decoded in 4.5 ms.\r\n");
}

TEST(Kelso, TraceLinesGoToStandardError) {
  ::testing::internal::CaptureStderr();
  kelso::debug::Trace("line one\r\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "line one\r\n");
}

TEST(Kelso, TraceLinesAppendToTheNamedFile) {
  // The process id keeps test processes running side by side out of each other's file; the remove
  // that follows matters because trace lines append.
  std::string path = ::testing::TempDir() + "kelso_trace_" + std::to_string(getpid()) + ".txt";
  std::remove(path.c_str());
  SetEnv("KELSO_TRACE_FILE", path.c_str());
  kelso::debug::Trace("first\r\n");
  kelso::debug::Trace("second\r\n");
  // Once the variable is gone the next line goes to standard error, so the destination is not
  // fixed by the first line written.
  SetEnv("KELSO_TRACE_FILE", nullptr);
  ::testing::internal::CaptureStderr();
  kelso::debug::Trace("third\r\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "third\r\n");
  // Binary mode keeps each \r\n as written, where text mode on Windows would turn it into \n.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\r\nsecond\r\n");
  std::remove(path.c_str());
}

TEST(Kelso, ThreadIdsDifferPerThreadAndCanBeFixed) {
  uint32_t mine = kelso::threads::GetCurrentThreadID();
  uint32_t other = 0;
  // The join comes before other is read, so the comparison sees the finished write.
  std::thread([&] { other = kelso::threads::GetCurrentThreadID(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, kelso::threads::GetCurrentThreadID());
  kelso::threads::testing::SetThreadIdOverride(2412);
  EXPECT_EQ(kelso::threads::GetCurrentThreadID(), 2412u);
  // An empty override brings the real id back; without this, later calls would go on answering
  // 2412.
  kelso::threads::testing::SetThreadIdOverride(std::nullopt);
  EXPECT_EQ(kelso::threads::GetCurrentThreadID(), mine);
}

}  // namespace
