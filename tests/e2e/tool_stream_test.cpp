// Outputs that are streams: "-" and pipes. A WAV or raw frames through a pipe are the bytes of
// the file output, and readers take them as such; what cannot be streamed is refused before
// anything is written; a reader that goes away ends the job with a clear status and leaves
// nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "run.h"
#include "tests/hostkit/fake_plugin.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ToolStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testmedia::TempDir("e2e-streams");
    media = dir + "/clip.wmv";
    std::ofstream(media) << "not read by the fake";
    tarnwick = std::string(TARNWICK_TOOL) + " --quiet --plugin " + FAKE_PLUGIN;
  }
  // Runs a bash script in the test's folder; its exit status, and its standard output.
  int Bash(const std::string& script, std::string* out = nullptr) {
    std::ofstream(dir + "/run.sh") << "set -u\ncd " << dir << "\n" << script << "\n";
    return testmedia::Run("bash " + dir + "/run.sh", out);
  }
  std::string dir, media, tarnwick;
};

// The samples of a WAV as 32-bit floats, by ffmpeg's reading of the file.
std::string Decoded(const std::string& wav) {
  std::string out;
  EXPECT_EQ(testmedia::Run("ffmpeg -nostdin -v error -i " + wav + " -f f32le -", &out), 0);
  return out;
}

TEST_F(ToolStreamTest, AWavThroughAPipeIsTheFileOutputAndReadersReadIt) {
  for (const int channels : {1, 2, 6}) {
    const std::string env = "FAKE_CHANNELS=" + std::to_string(channels) + " ";
    const std::string what = std::to_string(channels) + " channels";
    ASSERT_EQ(Bash(env + tarnwick + " audio clip.wmv file.wav"), 0) << what;
    const std::string samples = Decoded(dir + "/file.wav");
    ASSERT_EQ(samples.size(), size_t(fake::kAudioFrames) * channels * 4) << what;
    // Standard output and /dev/stdout, each through a pipe.
    for (const char* name : {"-", "/dev/stdout"}) {
      ASSERT_EQ(Bash(env + tarnwick + " audio clip.wmv " + name + " | cat > piped.wav"), 0);
      EXPECT_EQ(Slurp(dir + "/piped.wav"), Slurp(dir + "/file.wav")) << what << ", " << name;
    }
    // Readers that read from the pipe as it comes: sox (whose samples are integers inside, so
    // compared with its own reading of the file), ffmpeg and ffprobe.
    std::string sox, soxFile, ffmpeg, probe;
    ASSERT_EQ(Bash("sox -V1 file.wav -t f32 -", &soxFile), 0);
    EXPECT_EQ(soxFile.size(), samples.size()) << what;
    ASSERT_EQ(Bash(env + tarnwick + " audio clip.wmv - | sox -V1 -t wav - -t f32 -", &sox), 0);
    EXPECT_TRUE(sox == soxFile) << what << ": sox read " << sox.size() << " bytes";
    ASSERT_EQ(Bash(env + tarnwick +
                       " audio clip.wmv - | ffmpeg -nostdin -v error -f wav -i pipe:0 -f f32le -",
                   &ffmpeg),
              0);
    EXPECT_TRUE(ffmpeg == samples) << what << ": ffmpeg read " << ffmpeg.size() << " bytes";
    ASSERT_EQ(Bash(env + tarnwick +
                       " audio clip.wmv - | ffprobe -v error -show_entries "
                       "stream=codec_name,channels,duration_ts -of default=nw=1 -",
                   &probe),
              0);
    EXPECT_EQ(probe, "codec_name=pcm_f32le\nchannels=" + std::to_string(channels) +
                         "\nduration_ts=" + std::to_string(fake::kAudioFrames) + "\n")
        << what;
  }
}

// A float WAV carries what readers expect of a format other than PCM: the fmt chunk's extension
// (empty, or the extensible form with the speaker mask) and a fact chunk with the frame count.
TEST_F(ToolStreamTest, AFloatWavHasTheHeaderReadersExpect) {
  struct Case {
    int channels;
    size_t fmtBytes;
    uint16_t tag;
    uint32_t mask;  // of the extensible form
  };
  for (const Case& c : {Case{2, 18, 3, 0}, Case{6, 40, 0xFFFE, 0x3F}, Case{3, 40, 0xFFFE, 0x13}}) {
    const std::string wav = dir + "/a.wav";
    ASSERT_EQ(Bash("FAKE_CHANNELS=" + std::to_string(c.channels) + " " + tarnwick +
                   " audio clip.wmv a.wav"),
              0);
    const std::string bytes = Slurp(wav);
    auto u32 = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, bytes.data() + at, 4);
      return v;
    };
    auto u16 = [&](size_t at) {
      uint16_t v;
      std::memcpy(&v, bytes.data() + at, 2);
      return v;
    };
    ASSERT_GT(bytes.size(), 80u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(12, 4), "fmt ");
    EXPECT_EQ(u32(16), c.fmtBytes);
    EXPECT_EQ(u16(20), c.tag);
    EXPECT_EQ(u16(22), c.channels);
    EXPECT_EQ(u16(34), 32);
    EXPECT_EQ(u16(36), c.fmtBytes - 18) << "the extension's size";
    if (c.tag == 0xFFFE) {
      EXPECT_EQ(u32(40), c.mask);
      EXPECT_EQ(u16(44), 3) << "IEEE float";
    }
    const size_t fact = 20 + c.fmtBytes;
    EXPECT_EQ(bytes.substr(fact, 4), "fact");
    EXPECT_EQ(u32(fact + 8), uint32_t(fake::kAudioFrames));
    EXPECT_EQ(bytes.substr(fact + 12, 4), "data");
    EXPECT_EQ(u32(fact + 16), bytes.size() - fact - 20);
  }
  // sox takes the plain float header without a word (it warns of every extensible float WAV,
  // ffmpeg's own too).
  ASSERT_EQ(Bash(tarnwick + " audio clip.wmv a.wav"), 0);
  std::string said;
  ASSERT_EQ(Bash("soxi a.wav 2>&1", &said), 0);
  EXPECT_THAT(said, Not(HasSubstr("WARN")));
  EXPECT_THAT(said, HasSubstr("32-bit Floating Point PCM"));
}

TEST_F(ToolStreamTest, RawFramesAndASheetThroughAPipeAreTheFileOutput) {
  ASSERT_EQ(Bash(tarnwick + " frames clip.wmv --raw file.bgra"), 0);
  EXPECT_EQ(Slurp(dir + "/file.bgra").size(), size_t(10) * fake::kWidth * fake::kHeight * 4);
  for (const char* name : {"-", "/dev/stdout"}) {
    ASSERT_EQ(Bash(tarnwick + " frames clip.wmv --raw " + name + " | cat > piped.bgra"), 0);
    EXPECT_EQ(Slurp(dir + "/piped.bgra"), Slurp(dir + "/file.bgra")) << name;
  }
  // With the PNG files beside it, and a subset.
  ASSERT_EQ(Bash(tarnwick + " frames clip.wmv --range 2-5 --raw file.bgra"), 0);
  ASSERT_EQ(Bash(tarnwick + " frames clip.wmv --range 2-5 --raw - --out pngs | cat > piped.bgra"),
            0);
  EXPECT_EQ(Slurp(dir + "/piped.bgra"), Slurp(dir + "/file.bgra"));
  size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(dir + "/pngs")) pngs += e.is_regular_file();
  EXPECT_EQ(pngs, 4u);
  ASSERT_EQ(Bash(tarnwick + " sheet clip.wmv sheet.png"), 0);
  ASSERT_EQ(Bash(tarnwick + " sheet clip.wmv - | cat > piped.png"), 0);
  EXPECT_EQ(Slurp(dir + "/piped.png"), Slurp(dir + "/sheet.png"));
  EXPECT_EQ(Slurp(dir + "/piped.png").substr(1, 3), "PNG");
}

// Raw frames are in frame order: a stream cannot take them in another. PNG files cannot go to
// a stream at all, and one stream cannot take two outputs.
TEST_F(ToolStreamTest, WhatCannotBeStreamedIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string command;
    const char* says;
  };
  const Case cases[] = {
      {"frames clip.wmv --order random --raw -", "only in frame order"},
      {"frames clip.wmv --order reverse --raw /dev/stdout", "only in frame order"},
      // Refused before the pipe is opened, which would wait for a reader that never comes.
      {"frames clip.wmv --order reverse --raw fifo", "only in frame order"},
      {"frames clip.wmv --out -", "a stream cannot take them"},
      {"frames clip.wmv --out fifo", "a stream cannot take them"},
      {"audio clip.wmv - --raw -", "named twice"},
      {"audio clip.wmv /dev/stdout --raw -", "are the same file"},
  };
  for (const Case& c : cases) {
    std::string out;
    const int status = Bash("timeout 20 " + tarnwick + " " + c.command +
                                " 2>err | wc -c; echo status ${PIPESTATUS[0]}; cat err",
                            &out);
    ASSERT_EQ(status, 0) << c.command;
    EXPECT_THAT(out, testing::StartsWith("0\nstatus 2\n")) << c.command << ": " << out;
    EXPECT_THAT(out, HasSubstr(c.says)) << c.command;
  }
  // Standard output on a terminal (`script` gives one) takes no pictures or sound, and is refused
  // before any is made: a frame that cannot be made is not reached.
  for (const char* command : {"frames clip.wmv --raw -", "audio clip.wmv -", "sheet clip.wmv -"}) {
    std::string screen;
    EXPECT_EQ(
        Bash("script -qec 'FAKE_FAIL_FRAME=0 " + tarnwick + " " + command + "' /dev/null", &screen),
        2);
    EXPECT_EQ(screen,
              "tarnwick: standard output is a terminal: send it to a pipe or a file, or name a "
              "file\r\n")
        << command;
  }
  // In frame order, or one frame, a stream takes them.
  std::string out;
  ASSERT_EQ(Bash(tarnwick + " frames clip.wmv --order random --at 4 --raw - | wc -c", &out), 0);
  EXPECT_EQ(out, std::to_string(fake::kWidth * fake::kHeight * 4) + "\n");
}

// The reader stops reading: the job ends with status 4 and says why, and its other outputs are
// not put in place.
TEST_F(ToolStreamTest, AReaderThatGoesAwayEndsTheJobAndLeavesNothing) {
  const std::string commands[] = {
      "FAKE_AUDIO_FRAMES=10000000 " + tarnwick + " audio clip.wmv - --raw out/a.f32",
      "FAKE_FRAMES=100000 " + tarnwick + " frames clip.wmv --raw - --out out",
  };
  for (const std::string& command : commands) {
    fs::remove_all(dir + "/out");
    fs::create_directories(dir + "/out");
    std::ofstream(dir + "/out/a.f32") << "earlier";
    std::string out;
    ASSERT_EQ(
        Bash(command + " 2>err | head -c 100 | wc -c; echo status ${PIPESTATUS[0]}; cat err", &out),
        0);
    EXPECT_EQ(out, "100\nstatus 4\ntarnwick: cannot write standard output: Broken pipe\n")
        << command;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir + "/out")) files += e.exists();
    EXPECT_EQ(files, 1u) << command;
    EXPECT_EQ(Slurp(dir + "/out/a.f32"), "earlier") << command;
  }
}

}  // namespace
