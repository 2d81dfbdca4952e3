// Why a file failed to open, as the program says it: the engine's or the plug-in's reason in a
// user's words, carried by the plug-in's trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "run.h"
#include "tests/media/asf_layout.h"
#include "tests/media/image_stream.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

// Checks that a file which cannot be opened is explained to the user, in the plain message, in a
// JSON run and in the trace. Small helpers write the damaged files and playlists and format the
// expected numbers. The first test builds a table of bad inputs, some of them cut from a good
// generated file, and runs `info` on each one twice. The second keeps to one damaged file and
// varies the trace settings, checking that the same reason comes through wherever the trace goes.
std::string Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, so it is closed at the end of this statement and the file is
  // complete before its path is handed to the program.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

std::string WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// A comma goes before a digit when the count of digits from it to the end is a multiple of three:
// in 3781 the 7 has three, which gives 3,781. The i > 0 test keeps 180 from starting with a comma.
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i)
    out += (i > 0 && (digits.size() - i) % 3 == 0 ? "," : "") + std::string(1, digits[i]);
  return out;
}

// The href goes in without XML escaping, so it must hold no character that is special in an
// attribute. The missing-entry case expects a bare name to be looked up in the playlist's own
// folder.
std::string Playlist(const std::string& dir, const std::string& name, const std::string& href) {
  return WriteText(dir + "/" + name,
                   "<asx version=\"3.0\"><entry><ref href=\"" + href + "\"/></entry></asx>\n");
}

TEST(OpenReasons, EachFailureSaysWhyInTheUsersWords) {
  const std::string dir = testmedia::TempDir("e2e-reasons");
  const auto whole = e2e::ReadFile(testmedia::Generated(testmedia::kWmav2));
  const auto layout = testmedia::asf::Describe(whole);
  // objects[1] is read below, so a layout with fewer than two objects has to end the test here.
  ASSERT_GE(layout.objects.size(), 2u);

  // The header's size cut to end inside its second object: the count it states no longer fits.
  std::vector<uint8_t> early = whole;
  const size_t second = layout.objects[1].first;
  // An ASF object starts with a 16-byte GUID and an 8-byte size, so offset 16 is the header's own
  // size field. The new end leaves room for the second object's GUID and size and nothing more. No
  // bytes are removed from the file; only the stated size changes.
  testmedia::asf::Put(early, 16, second + 24, 8);
  // The object count follows the size, at byte 24. The expected message quotes it.
  const uint64_t stated = testmedia::asf::Get(whole, 24, 4);
  // The cut falls exactly at the header's end, so the header stays whole and only what follows it
  // is gone.
  const std::vector<uint8_t> headerOnly(whole.begin(), whole.begin() + long(layout.headerSize));
  const std::string cwe = testmedia::Corpus("CWE-835.wma");

  struct Case {
    const char* what;
    std::string path;
    // The code carried by the message and the JSON, distinct from the process's exit status, which
    // is 1 for each row.
    int result;
    std::string says;  // what follows the file's name in the message
  } cases[] = {
      {"a remote playlist entry", Playlist(dir, "remote.asx", "http://example.com/clip.wmv"), 31,
       "the file cannot be opened: the playlist's entry is a remote address, and only local files "
       "are opened (result 31)"},
      {"a playlist entry that is not there", Playlist(dir, "missing.asx", "gone.wmv"), 31,
       "the file cannot be opened: the playlist's entry \"" + dir +
           "/gone.wmv\" does not exist (result 31)"},
      {"a damaged playlist entry", Playlist(dir, "damaged.asx", cwe), 31,
       "the file cannot be opened: the playlist's entry \"" + cwe +
           "\": header/extended content description: size 0 at byte 180 is smaller than an "
           "object's own 24 bytes (result 31)"},
      {"a header that ends early", Write(dir + "/early.wma", early), 31,
       "the file cannot be opened: the header ends at byte " + Grouped(second + 24) +
           " but says it holds " + std::to_string(stated) + " objects: the 2nd ("},
      {"an object of size 0", cwe, 31,
       "the file cannot be opened: header/extended content description: size 0 at byte 180 is "
       "smaller than an object's own 24 bytes (result 31)"},
      {"a header without data", Write(dir + "/header-only.wma", headerOnly), 31,
       "the file cannot be opened: the file ends at byte " + Grouped(layout.headerSize) +
           ", after its header and before any data (result 31)"},
      {"a header whose size is too small",
       testmedia::Corpus("malformed-header-size-understated.wma"), 31,
       "the file cannot be opened: the header ends at byte 3,781, and no data object follows it "
       "(result 31)"},
      {"a protected file", testmedia::Protected(testmedia::kWmv2Video25), 26,
       "the file is protected (DRM) and cannot be opened: its header holds a content encryption "
       "object (header/content encryption) (result 26)"},
      {"nothing but a still image", testmedia::ImageStreamFile(false), 32,
       "no usable video or audio stream: it holds only a still image (result 32)"},
      {"not Windows Media", WriteText(dir + "/notes.wmv", "some notes, not a Windows Media file\n"),
       31,
       "the file cannot be opened: it is not a Windows Media file: it does not start with an ASF "
       "header (result 31)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = e2e::Tarnwick({"info", c.path});
    ASSERT_FALSE(r.signaled) << r.err;
    EXPECT_EQ(r.exit, 1);
    // A substring match, which lets the early-header row stop at "the 2nd (" and leave the rest
    // open. For a playlist, the name in front is the playlist's, while the reason is about its
    // entry.
    EXPECT_THAT(r.err, HasSubstr("tarnwick: \"" + c.path + "\": " + c.says)) << r.err;
    const auto json = e2e::Tarnwick({"info", c.path, "--json"});
    // With --json the code is expected on standard output and the sentence still on standard
    // error.
    EXPECT_THAT(json.out, HasSubstr("\"code\": " + std::to_string(c.result)));
    EXPECT_THAT(json.err, HasSubstr(c.says));
  }
}

TEST(OpenReasons, TheUsersOwnTraceSettingsStand) {
  const std::string cwe = testmedia::Corpus("CWE-835.wma");
  const std::string reason =
      "header/extended content description: size 0 at byte 180 is smaller than an object's own "
      "24 bytes";
  // A trace file of the user's own gets the line, and the program still says why.
  const std::string file = testmedia::TempDir("e2e-reasons-trace") + "/trace.txt";
  auto r = e2e::Tarnwick({"info", cwe}, {"KELSO_TRACE_FILE=" + file});
  EXPECT_THAT(r.err, HasSubstr("cannot be opened: " + reason + " (result 31)"));
  // Binary mode keeps the carriage return that the check below looks for; text mode on Windows
  // would drop it.
  std::ifstream in(file, std::ios::binary);
  const std::string traced((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(traced, HasSubstr("<Tarnwick> <1> Open failed (result 31): " + reason + "\r\n"));
  // Tracing to standard error stays there, as the user asked, with --verbose too; the last line
  // still says why, after the trace's lines.
  const std::string last =
      "tarnwick: \"" + cwe + "\": the file cannot be opened: " + reason + " (result 31)\n";
  for (const auto& [args, env] : {std::pair<std::vector<std::string>, std::vector<std::string>>{
                                      {"info", cwe}, {"KELSO_TRACE=Tarnwick:6"}},
                                  {{"--verbose", "info", cwe}, {}},
                                  {{"--verbose", "audio", cwe, "-"}, {}}}) {
    SCOPED_TRACE(args.front());
    r = e2e::Tarnwick(args, env);
    EXPECT_EQ(r.exit, 1);
    const size_t line = r.err.find("<Tarnwick> <1> Open failed (result 31): " + reason + "\r\n");
    ASSERT_NE(line, std::string::npos) << r.err;
    // On a shorter text the subtraction below would wrap around and substr would throw instead of
    // reporting a failure.
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  }
  // The trace of a file that opens reaches standard error while the program works on it.
  r = e2e::Tarnwick({"--verbose", "frames", testmedia::Generated(testmedia::kWmv2Video25), "--at",
                     "3", "--out", testmedia::TempDir("e2e-reasons-verbose")});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("<Tarnwick> <6> "));
}

}  // namespace
