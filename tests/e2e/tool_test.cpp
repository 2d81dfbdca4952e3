// The program's own logic, run against the fake plug-in library: what it prints, the order of
// raw frames, the WAV channel order, and a message and exit status for every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "run.h"
#include "tests/hostkit/fake_plugin.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

// Runs the command-line program and compares its output, files and exit status with values worked
// out beforehand. The fixture gives a test a folder and a dummy media file; Run then starts the
// program with the fake plug-in, while tests about choosing a plug-in call e2e::Tarnwick
// themselves. Environment entries such as FAKE_NO_VIDEO=1 change what the fake reports for one
// run, so failures need no special media. Expected pixels and samples come from fake::Pixel and
// fake::Sample. Written PNG and WAV files are read back with ffmpeg and ffprobe, so a mistake
// shared by a writer and a reader of the program's own could not hide.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testmedia::TempDir("e2e-tool");
    media = dir + "/clip.wmv";
    // The file has to exist, since a missing input ends with exit status 4. The temporary stream
    // closes at the end of this statement, so the text is on disk before the program starts.
    std::ofstream(media) << "not read by the fake";
  }
  e2e::Ran Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The option goes before the command: {"info", media} becomes {"--plugin", FAKE_PLUGIN,
    // "info", media}. Being explicit, it also wins over a TARNWICK_PLUGIN variable in the
    // environment.
    args.insert(args.begin(), {"--plugin", FAKE_PLUGIN});
    return e2e::Tarnwick(args, env);
  }
  std::string dir, media;
};

// Frame n as the fake delivers it, turned upright.
std::vector<uint8_t> UprightFakeFrame(int64_t n) {
  std::vector<uint8_t> out;
  for (int y = 0; y < fake::kHeight; ++y) {
    for (int x = 0; x < fake::kWidth; ++x) {
      // The fake's rows run bottom to top, so output row y is read from row kHeight - 1 - y. With
      // 4 rows, row 0 comes from row 3 and row 3 from row 0.
      const uint32_t p = fake::Pixel(n, fake::kHeight - 1 - y, x);
      uint8_t b[4];
      // Copying the pixel's bytes as they lie in memory keeps the order the raw file has; shifting
      // them out of the integer would fix an order of its own.
      std::memcpy(b, &p, 4);
      out.insert(out.end(), b, b + 4);
    }
  }
  return out;
}

TEST_F(ToolTest, InfoJsonSaysWhatThePluginTold) {
  auto r = Run({"info", media, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["format"]["filename"], media);
  EXPECT_EQ(j["host"]["result"], 0);
  EXPECT_EQ(j["host"]["video"]["width"], fake::kWidth);
  EXPECT_EQ(j["host"]["video"]["height"], fake::kHeight);
  EXPECT_EQ(j["host"]["video"]["sample_aspect_ratio"], "1:1");
  EXPECT_EQ(j["host"]["video"]["rate"], 2500);
  EXPECT_EQ(j["host"]["video"]["scale"], 100);
  EXPECT_EQ(j["host"]["video"]["frames"], 10);
  // 2500 / 100 is 25 frames per second, and 705,600,000 ticks a second divided by 25 gives
  // 28,224,000 ticks for one frame.
  EXPECT_EQ(j["host"]["video"]["ticks_per_frame"], 705'600'000 / 25);
  EXPECT_EQ(j["host"]["audio"]["channels"], 2);
  EXPECT_EQ(j["host"]["audio"]["sample_rate"], 48000.0);
  // The two formats differ on purpose: samples are delivered planar (fltp), one buffer per
  // channel, while the source is described as interleaved float (flt).
  EXPECT_EQ(j["host"]["audio"]["sample_fmt"], "fltp");
  EXPECT_EQ(j["host"]["audio"]["source_sample_fmt"], "flt");
  EXPECT_EQ(j["host"]["audio"]["frames"], fake::kAudioFrames);
  EXPECT_EQ(r.err, "");  // no progress bar when standard error is not a terminal

  // A file without video is still a success for info: the exit status stays 0 and the video member
  // is null.
  r = Run({"info", media, "--json"}, {"FAKE_NO_VIDEO=1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::parse(r.out)["host"]["video"].is_null());

#ifndef _WIN32  // names of bytes are POSIX's: Windows names files in UTF-16
  // A file name that is not UTF-8 still gives JSON, its odd bytes shown as U+FFFD.
  const std::string odd = dir + "/clip\xff\xfe.wmv";
  std::ofstream(odd) << "not read by the fake";
  r = Run({"info", odd, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["format"]["filename"], dir + "/clip\uFFFD\uFFFD.wmv");
#endif

  r = Run({"info", media});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("8 x 4 pixels"));
  EXPECT_THAT(r.out, HasSubstr("25 frames per second (rate 2500 / scale 100), 10 frames"));
  EXPECT_THAT(r.out, HasSubstr("2 channels, 48000 Hz, delivered as 32-bit float"));
}

TEST_F(ToolTest, RawFramesAreInFrameOrderAndPngsUprightWhateverTheFetchOrder) {
  // What the list 9,2,4,1,2 comes to once sorted and with the repeated 2 dropped. The raw file
  // must hold these four frames in this order whichever order they are fetched in.
  const std::vector<int64_t> chosen = {1, 2, 4, 9};
  std::vector<uint8_t> want;
  for (int64_t n : chosen) {
    const auto f = UprightFakeFrame(n);
    want.insert(want.end(), f.begin(), f.end());
  }
  for (const char* order : {"sequential", "random", "reverse"}) {
    const std::string out = dir + "/" + order, raw = out + "/frames.bgra";
    // The seed is passed with all three orders, so it must be accepted even where nothing is
    // random.
    auto r = Run({"frames", media, "--at", "9,2,4,1,2", "--order", order, "--seed", "7", "--out",
                  out, "--raw", raw});
    ASSERT_EQ(r.exit, 0) << order << ": " << r.err;
    EXPECT_EQ(e2e::ReadFile(raw), want) << order;
    // The file name carries the frame's own number, padded to six digits, not its place in the
    // request: frame 4 is the third one chosen. Decoding to bgra gives bytes that compare directly
    // with the expected frame.
    const std::string png = testmedia::AnswerOf(
        out + "/frame-000004.png", "ffmpeg -v error -i {in} -f rawvideo -pix_fmt bgra -y {out}");
    EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.end()), UprightFakeFrame(4)) << order;
    size_t pngs = 0;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      // The comparison adds 1 or 0. The extension is checked because frames.bgra lies in the same
      // folder and must not be counted.
      pngs += e.path().extension() == ".png";
    }
    EXPECT_EQ(pngs, chosen.size());
  }
  // A range, and raw output alone (no PNG files then).
  const std::string raw = dir + "/range.bgra";
  auto r = Run({"frames", media, "--range", "3-5", "--raw", raw});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<uint8_t> range;
  // Both ends of a range are included, so 3-5 means three frames: 3, 4 and 5.
  for (int64_t n = 3; n <= 5; ++n) {
    const auto f = UprightFakeFrame(n);
    range.insert(range.end(), f.begin(), f.end());
  }
  EXPECT_EQ(e2e::ReadFile(raw), range);
}

TEST_F(ToolTest, AudioRawInHostOrderAndWavInSpeakerOrder) {
  struct Case {
    int channels;
    std::vector<int> wavFromHost;  // WAV channel k holds host channel wavFromHost[k]
    std::string layout;            // what the speaker mask says; a plain WAV has none
  };
  // For six channels the WAV order is L R C LFE BL BR. WAV channel 2 is therefore host channel 4
  // (C), channel 3 is host 5 (LFE), and channels 4 and 5 are host 2 and 3. Mono and stereo need no
  // reordering.
  const Case cases[] = {{1, {0}, "unknown"},
                        {2, {0, 1}, "unknown"},
                        {6, {0, 1, 4, 5, 2, 3}, "5.1"}};  // host: L R BL BR C LFE
  for (const auto& c : cases) {
    const std::string wav = dir + "/a" + std::to_string(c.channels) + ".wav";
    const std::string raw = wav + ".f32";
    // Audio is fetched in blocks of 300 sample frames, so anything longer is joined from several
    // blocks, and a sample lost or repeated at a join would shift every later comparison.
    auto r = Run({"audio", media, wav, "--raw", raw, "--block", "300"},
                 {"FAKE_CHANNELS=" + std::to_string(c.channels)});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto host = e2e::ReadFloats(raw);
    // The size has to be right before the loops below index into the data, so this check stops the
    // test instead of letting it go on. Widening to size_t comes before the multiplication.
    ASSERT_EQ(host.size(), size_t(fake::kAudioFrames) * c.channels);
    const std::string decoded =
        testmedia::AnswerOf(wav, "ffmpeg -v error -i {in} -f f32le -y {out}");
    ASSERT_EQ(decoded.size(), host.size() * sizeof(float));
    std::vector<float> file(host.size());
    std::memcpy(file.data(), decoded.data(), decoded.size());
    for (int64_t i = 0; i < fake::kAudioFrames; ++i) {
      for (int k = 0; k < c.channels; ++k) {
        // Both files are interleaved, so sample k of frame i lies at i * channels + k. With six
        // channels, frame 1 and k = 2 give index 8: the raw file holds host channel 2 there and
        // the WAV holds host channel 4. Floats are compared exactly because they are stored as
        // floats throughout, with no conversion to round them.
        ASSERT_EQ(host[size_t(i * c.channels + k)], fake::Sample(i, k)) << i << "," << k;
        ASSERT_EQ(file[size_t(i * c.channels + k)], fake::Sample(i, c.wavFromHost[size_t(k)]))
            << c.channels << " channels: frame " << i << ", WAV channel " << k;
      }
    }
    const std::string probe = testmedia::AnswerOf(
        wav,
        "ffprobe -v error -show_entries stream=codec_name,channels,channel_layout "
        "-of default=nw=1 {in} > {out}");
    EXPECT_THAT(probe, HasSubstr("codec_name=pcm_f32le"));
    // The newline closes the match: without it a count of 1 would also match 16, and the layout
    // 5.1 below would also match 5.1(side), which is a different speaker mask.
    EXPECT_THAT(probe, HasSubstr("channels=" + std::to_string(c.channels) + "\n"));
    EXPECT_THAT(probe, HasSubstr("channel_layout=" + c.layout + "\n"));
  }
}

TEST_F(ToolTest, EveryOpenResultHasItsMessageAndAFailingExit) {
  struct Case {
    int result;
    const char* says;
  };
  // Each code is paired with a piece of its message. The 77 stands for a code with no message of
  // its own and checks the fallback text.
  const Case cases[] = {
      {2, "no usable video format"},
      {5, "the file cannot be read"},
      {26, "the file is protected"},
      {29, "length or frame timing cannot be found"},
      {30, "output format cannot be read"},
      {31, "not a Windows Media file, or it is damaged"},
      {32, "no usable video or audio stream"},
      {34, "audio cannot be opened"},
      {99, "cannot create its importer object"},
      {77, "unknown result"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"info", "frames", "audio", "sheet"}) {
      std::vector<std::string> args = {command, media};
      // audio and sheet need an output path. Without one the run would end as a usage error with
      // status 2 and never reach the open result under test.
      if (std::string(command) == "audio") args.push_back(dir + "/x.wav");
      if (std::string(command) == "sheet") args.push_back(dir + "/x.png");
      auto r = Run(args, {"FAKE_OPEN_RESULT=" + std::to_string(c.result)});
      EXPECT_EQ(r.exit, 1) << command << " " << c.result;
      EXPECT_THAT(r.err, HasSubstr(c.says)) << command;
      EXPECT_THAT(r.err, HasSubstr("(result " + std::to_string(c.result) + ")")) << command;
    }
  }
  // With --json a failed open still prints a complete document to standard output. The error is
  // described there, and the video and audio members are null, so a script can parse the output
  // whatever the exit status.
  auto r = Run({"info", media, "--json"}, {"FAKE_OPEN_RESULT=26"});
  EXPECT_EQ(r.exit, 1);
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["host"]["result"], 26);
  EXPECT_EQ(j["error"]["code"], 26);
  EXPECT_EQ(j["error"]["exit_status"], 1);
  EXPECT_THAT(std::string(j["error"]["string"]), HasSubstr("protected"));
  EXPECT_TRUE(j["host"]["video"].is_null());
  EXPECT_TRUE(j["host"]["audio"].is_null());
}

TEST_F(ToolTest, BadInputGetsAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::string says;
  };
  const std::string missing = dir + "/missing.wmv";
  // The exit status tells the kinds of failure apart: 2 for a command line that makes no sense, 4
  // for a path that cannot be read or written, 1 for media that cannot deliver what was asked.
  // Frame 10 is refused because ten frames are numbered 0 to 9, and 1:75 because 75 is no count of
  // seconds within a minute. A trillion stereo float frames need 8 bytes each, about 8 TB, far
  // past the 32-bit sizes in a WAV header.
  const Case cases[] = {
      {{"info", missing}, {}, 4, "cannot read \"" + missing + "\": No such file or directory"},
      {{"info", dir}, {}, 4, "is a folder"},
      {{"frames", media, "--at", "10"}, {}, 2, "frame 10 is past the end: the file has 10"},
      {{"frames", media, "--at", "1,x"}, {}, 2, "\"x\" in --at is neither a frame number"},
      {{"frames", media, "--at", "1", "--range", "2-3"}, {}, 2, "give --at or --range, not both"},
      {{"frames", media, "--at", "1:75"}, {}, 2, "\"1:75\" in --at is neither"},
      {{"frames", media, "--range", "5-2"}, {}, 2, "ends before it starts"},
      {{"frames", media, "--order", "sideways"},
       {},
       2,
       "--order: sideways not in {sequential,random,reverse}"},
      {{"info", "-"}, {}, 2, "the input cannot be standard input (\"-\")"},
      {{"frames", media}, {"FAKE_NO_VIDEO=1"}, 1, "has no video"},
      {{"frames", media, "--raw", dir + "/f.bgra"},
       {"FAKE_FAIL_FRAME=6"},
       1,
       "frame 6: the frame cannot be decoded (result 5)"},
      {{"sheet", media, dir + "/s.png"}, {"FAKE_FAIL_FRAME=0"}, 1, "frame 0: the frame cannot"},
      {{"sheet", media, dir + "/s.png"}, {"FAKE_NO_VIDEO=1"}, 1, "has no video"},
      {{"sheet", media, dir + "/s.png", "--columns", "0"}, {}, 2, "--columns and --rows"},
      {{"audio", media, dir + "/a.wav", "--block", "0"}, {}, 2, "--block"},
      {{"audio", media, dir + "/a.wav", "--language", ""}, {}, 2, "each need a value"},
      {{"audio", media, dir + "/a.wav"},
       {"FAKE_AUDIO_FRAMES=1000000000000"},
       1,
       "do not fit in a WAV file"},
      {{"audio", media, dir + "/no/such/folder/a.wav"}, {}, 4, "cannot write"},
      {{"sheet", media, dir + "/no/such/folder/s.png"}, {}, 4, "cannot write"},
      {{"nonsense"}, {}, 2, "unknown command \"nonsense\""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.env);
    EXPECT_EQ(r.exit, c.exit) << c.args[0] << " " << c.says << ": " << r.err;
    // Both streams are searched together, so a case need not say which of them carries its
    // message.
    EXPECT_THAT(r.err + r.out, HasSubstr(c.says));
  }
  // These runs bypass the fixture's Run, whose --plugin option would load the fake and hide the
  // failure. Status 3 is kept for a plug-in that cannot be loaded.
  auto r = e2e::Tarnwick({"--plugin", dir + "/none.so", "formats"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_THAT(r.err, HasSubstr("cannot load plug-in"));
  r = e2e::Tarnwick({"--plugin", media, "formats"});  // not a library at all
  EXPECT_EQ(r.exit, 3);
  r = e2e::Tarnwick({"formats"}, {"TARNWICK_PLUGIN=" + dir + "/none.so"});
  EXPECT_EQ(r.exit, 3);
  // The loader's own words, and where the name came from.
#ifdef _WIN32
  EXPECT_THAT(r.err, HasSubstr("none.so\": "));
  EXPECT_THAT(r.err, HasSubstr("(TARNWICK_PLUGIN)"));
#else
  EXPECT_THAT(r.err, HasSubstr("none.so: cannot open shared object file: No such file or "
                               "directory (TARNWICK_PLUGIN)"));
#endif

  // A file named with a leading dash reads as an option; the message says how to name it.
  const std::string dashed = "-dashed-" + std::to_string(getpid()) + ".wmv";
  std::ofstream(dashed) << "not read";
  for (const auto& args : {std::vector<std::string>{"info", dashed},
                           std::vector<std::string>{"audio", dashed, dir + "/a.wav"}}) {
    r = Run(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_THAT(r.err, HasSubstr("\"" + dashed + "\" is read as an option; name the file ./" +
                                 dashed + ", or put -- before it"));
  }
  // After -- everything is an operand, so the same name that was refused above now opens.
  EXPECT_EQ(Run({"info", "--", dashed}).exit, 0);
  std::filesystem::remove(dashed);
}

// The man page and the shell completion know every command the program lists.
TEST_F(ToolTest, ManPageAndCompletionNameEveryCommand) {
  const std::string help = e2e::Tarnwick({"--help"}).out;
  const auto slurp = [](const std::string& path) {
    const auto bytes = e2e::ReadFile(std::string(TARNWICK_SOURCE_DIR) + "/" + path);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string man = slurp("docs/tarnwick.1.in");
  const std::string completion = slurp("scripts/completion/tarnwick.bash");
  const size_t from = completion.find("local commands=\"");
  ASSERT_NE(from, std::string::npos);
  // 16 is the length of the text searched for, local commands=" with its quote, so the cut starts
  // at the first command name and ends before the closing quote.
  std::istringstream names(
      completion.substr(from + 16, completion.find('"', from + 16) - from - 16));
  const std::set<std::string> completed{std::istream_iterator<std::string>(names), {}};
  std::istringstream lines(help.substr(help.find("Subcommands:")));
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Examples:") break;
    // A command's line has exactly two spaces before its name. Lines indented deeper continue a
    // description, and lines indented less are headings or blank, so both are skipped.
    if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
    // In a line such as "  info   ..." the next space is at 6, so 6 - 2 = 4 characters give
    // "info". If no space follows, the count is huge and substr takes the rest of the line.
    const std::string command = line.substr(2, line.find(' ', 2) - 2);
    ++commands;
    EXPECT_THAT(man, HasSubstr(".B " + command + "\n")) << command;
    EXPECT_EQ(completed.count(command), 1u) << command;
  }
  // The fixed count shows that the loop really read the help; a changed help layout could
  // otherwise leave it with nothing to check. Adding or removing a command means changing this
  // number.
  EXPECT_EQ(commands, 7);
}

TEST_F(ToolTest, ProgressBarOnlyOnATerminal) {
  // `script` gives the program a terminal; --quiet or a plain pipe gives none.
  const std::string command = std::string(TARNWICK_TOOL) + " --plugin " + FAKE_PLUGIN + " frames " +
                              media + " --raw " + dir + "/p.bgra";
  std::string screen;
  // With -e, script passes on the exit status of the command it ran, so 0 here means that the
  // program itself succeeded. Its typescript goes to /dev/null and the screen text is taken from
  // its output.
  ASSERT_EQ(testmedia::Run("script -qec '" + command + "' /dev/null", &screen), 0);
  // Each redraw wipes the line it replaces.
  EXPECT_THAT(screen, HasSubstr("\r\033[Kframes ["));
  EXPECT_THAT(screen, HasSubstr("100% 10/10"));
  // On a narrow terminal every line fits, one column spare, so that none wraps and stays.
  ASSERT_EQ(testmedia::Run("script -qec 'stty cols 24; " + command + "' /dev/null", &screen), 0);
  size_t lines = 0;
  // Each turn finds one wipe sequence, steps over its three characters and measures the text up to
  // the next carriage return or newline. At 24 columns the limit is 23.
  for (size_t at = 0; (at = screen.find("\033[K", at)) != std::string::npos; ++lines) {
    at += 3;
    const size_t end = screen.find_first_of("\r\n", at);
    EXPECT_LE((end == std::string::npos ? screen.size() : end) - at, 23u) << screen;
  }
  // Without a single redraw the loop above would pass without checking anything.
  EXPECT_GT(lines, 0u);
  ASSERT_EQ(testmedia::Run("script -qec '" + command + " --quiet' /dev/null", &screen), 0);
  EXPECT_EQ(screen, "");
}

TEST_F(ToolTest, SheetAndFormats) {
  const std::string png = dir + "/sheet.png";
  auto r = Run({"sheet", media, png, "--columns", "3", "--rows", "2"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::string probe;
  ASSERT_EQ(testmedia::Run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + png,
                           &probe),
            0);
  // Six thumbnails of 160 x 80 (8 x 4 scaled up) in 3 columns, with gaps, labels and a title.
  EXPECT_EQ(probe, "512,252\n");

  // A file name that is not UTF-8 in the title: the sheet still gets its pictures. (Cairo draws
  // nothing after text that is not UTF-8, which left a blank sheet and a success.)
  const std::string odd = dir + "/clip\xff.wmv";
  std::ofstream(odd) << "not read by the fake";
  r = Run({"sheet", odd, png, "--columns", "1", "--rows", "1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::string pixels;
  ASSERT_EQ(testmedia::Run("ffmpeg -v error -i " + png + " -f rawvideo -pix_fmt gray -", &pixels),
            0);
  // In gray each pixel is one byte, so the set counts distinct shades. A sheet of one flat colour
  // would have a single one.
  EXPECT_GT(std::set<char>(pixels.begin(), pixels.end()).size(), 8u) << "a blank sheet";

  r = Run({"formats"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Format 0: Fake Media (FAKE)"));
  EXPECT_THAT(r.out, HasSubstr("extensions: .fk1 .fk2"));
  EXPECT_THAT(r.out, HasSubstr("Resources: cannot be read"));  // the fake carries none
}

TEST_F(ToolTest, VersionAndWhichPlugInIsLoaded) {
  // In the build tree the program finds the plug-in one folder up.
  auto r = e2e::Tarnwick({"--version"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The canonical path has no links or dot-dot parts, so it can be compared as text with the path
  // the program prints.
  const std::string built = std::filesystem::canonical(TARNWICK_PLUGIN_PATH).string();
  EXPECT_THAT(r.out, HasSubstr("tarnwick " TARNWICK_VERSION "\n"));
  EXPECT_THAT(r.out, HasSubstr("plug-in: " + built + " (beside the program)"));
  EXPECT_THAT(r.out, HasSubstr("plug-in version: " TARNWICK_VERSION ".0 (Windows Media importer)"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("FFmpeg: [^\n]*libavcodec [0-9]+\\.[0-9]+\\.[0-9]+"));

  // The variable overrides the place found; --plugin overrides both; --verbose says which.
  r = e2e::Tarnwick({"--verbose", "formats"}, {"TARNWICK_PLUGIN=" FAKE_PLUGIN});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("plug-in " FAKE_PLUGIN " (TARNWICK_PLUGIN)"));
  EXPECT_THAT(r.out, HasSubstr("Fake Media"));
  // Both sources are given at once and name different plug-ins. The absence of "Fake Media" shows
  // that the option's plug-in was the one used.
  r = e2e::Tarnwick({"--verbose", "--plugin", TARNWICK_PLUGIN_PATH, "formats"},
                    {"TARNWICK_PLUGIN=" FAKE_PLUGIN});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("(--plugin)"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Fake Media")));

  // A copy with no plug-in near it loads none, and says where it looked.
  const std::string copy = dir + "/bin/tarnwick";
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::copy_file(TARNWICK_TOOL, copy);
  std::string said;
  // The copy is started directly, as e2e::Tarnwick would run the one in the build tree. The
  // variable is removed because a value inherited from the caller would supply a plug-in and spoil
  // the search, and standard error is joined in because only one stream is captured.
  EXPECT_EQ(testmedia::Run("env -u TARNWICK_PLUGIN " + copy + " --version 2>&1", &said), 3) << said;
  EXPECT_THAT(said, HasSubstr("no plug-in found (looked for " + dir + "/"));

  r = e2e::Tarnwick({});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("a command is required"));
}

}  // namespace
