// Why an open failed reaches the host as one trace line: the reader's reason (its thread's error
// information) or the plug-in's own, never a reason left over from an earlier call.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/com/com.h"
#include "platform/kelso/kelso.h"
#include "tests/open/open_support.h"

namespace {

using opentest::OpenRun;
using scripted::Script;

// Captures trace output for one test. The thread id and trace level are pinned, so each expected
// line can open with the literal "<7> <Tarnwick> <1>". The sink holds a pointer to this object, so
// it must stay at one address while installed.
struct Traced {
  Traced() {
    kelso::threads::testing::SetThreadIdOverride(7);
    kelso::debug::SetTrace("Tarnwick:1");
    kelso::debug::testing::SetTraceSink([this](std::string_view line) { text += line; });
  }
  ~Traced() {
    // The sink goes first: it appends to text, which is about to be destroyed.
    kelso::debug::testing::SetTraceSink({});
    kelso::debug::SetTrace("");
    kelso::threads::testing::SetThreadIdOverride(std::nullopt);
  }
  std::string text;
};

// Scripts a failure of SyncReader.Open on one reader. In the table below, NS_E_INVALID_DATA on
// reader 0 ends as result 31 and on reader 1 as 34.
Script OpenFails(int reader, HRESULT hr, std::u16string reason) {
  Script s = scripted::VideoAndAudio();
  s.failures.push_back({"SyncReader.Open", hr, reader, 1, scripted::Failure::Throw::kNone, reason});
  return s;
}

// No reader failure is scripted here, so the reason has to come from the plug-in. Both the major
// type and the current output format change, leaving neither stream described as video or audio.
Script OnlyOtherStreams() {
  Script s = scripted::VideoAndAudio();
  s.streams[0].majorType = WMMEDIATYPE_Image;
  s.streams[0].output.current = scripted::OpaqueType(WMMEDIATYPE_Image);
  s.streams[1].majorType = WMMEDIATYPE_Script;
  s.streams[1].output.current = scripted::OpaqueType(WMMEDIATYPE_Script);
  return s;
}

TEST(FailureReason, OneLinePerFailedOpenWithItsReason) {
  struct Case {
    const char* what;
    std::function<Script()> script;
    std::function<void()> before;  // runs on the opening thread just before the open
    ImportResult result;
    const char* line;  // empty: nothing is traced
  } cases[] = {
      {"the reader's reason", [] { return OpenFails(0, NS_E_INVALID_DATA, u"the header is bad"); },
       [] {}, 31, "<7> <Tarnwick> <1> Open failed (result 31): the header is bad\r\n"},
      {"the audio reader's reason",
       [] { return OpenFails(1, NS_E_INVALID_DATA, u"the audio is bad"); }, [] {}, 34,
       "<7> <Tarnwick> <1> Open failed (result 34): the audio is bad\r\n"},
      {"protected", [] { return OpenFails(0, NS_E_PROTECTED_CONTENT, u"it is encrypted"); }, [] {},
       26, "<7> <Tarnwick> <1> Open failed (result 26): it is encrypted\r\n"},
      {"file names travel whole",
       [] { return OpenFails(0, NS_E_FILE_NOT_FOUND, u"\"caf\u00e9.wmv\" does not exist"); }, [] {},
       31, "<7> <Tarnwick> <1> Open failed (result 31): \"caf\xc3\xa9.wmv\" does not exist\r\n"},
      {"a line break in a file name stays inside the line",
       [] { return OpenFails(0, NS_E_FILE_NOT_FOUND, u"\"a\nb.wmv\" does not exist"); }, [] {}, 31,
       "<7> <Tarnwick> <1> Open failed (result 31): \"a b.wmv\" does not exist\r\n"},
      {"the plug-in's own reason", OnlyOtherStreams, [] {}, 32,
       "<7> <Tarnwick> <1> Open failed (result 32): it holds only a still image, script "
       "commands\r\n"},
      {"audio past what audio carries",
       [] {
         Script s = scripted::VideoAndAudio();
         // Two 16-bit channels make 4 bytes per sample frame, so this rate means 2,966,250,508
         // bytes a second: past a signed 32-bit integer, yet within an unsigned one.
         s.streams[1].output.formats = {scripted::WaveType(WAVE_FORMAT_PCM, 2, 741'562'627, 16)};
         return s;
       },
       [] {}, 34,
       "<7> <Tarnwick> <1> Open failed (result 34): its audio states 2 channels of 16-bit samples "
       "at 741562627 Hz, which no audio carries\r\n"},
      {"a reader failure that says nothing", [] { return OpenFails(0, NS_E_INVALID_DATA, u""); },
       [] {}, 31, ""},
      {"an earlier call's reason is not this open's",
       [] { return OpenFails(0, NS_E_INVALID_DATA, u""); },
       [] { com::SetErrorDescription(u"stale"); }, 31, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so text starts empty and no earlier line can satisfy a later row.
    Traced traced;
    OpenRun run(c.script());
    // Runs after the script and OpenRun are set up, so a stale reason is planted with only the
    // open left to clear it.
    c.before();
    EXPECT_EQ(run.Open(), c.result);
    // Compares the whole text, so a second line or a missing line ending fails too.
    EXPECT_EQ(traced.text, c.line);
    // The reason is taken: nothing is left for whoever fails next on this thread.
    EXPECT_EQ(com::TakeErrorDescription(), u"");
  }
}

TEST(FailureReason, NothingIsWrittenWhenTheLevelIsNotTraced) {
  Traced traced;
  // Replaces the level 1 that Traced has just set. The same script traces a line at that level in
  // the table above; Other's level 6 must not count for Tarnwick.
  kelso::debug::SetTrace("Tarnwick:0,Other:6");
  OpenRun run(OpenFails(0, NS_E_INVALID_DATA, u"the header is bad"));
  EXPECT_EQ(run.Open(), 31);
  EXPECT_EQ(traced.text, "");
}

}  // namespace
