// The C++ interface against the program: the same frames and audio on corpus files, and every
// failure with the program's words for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tarnwick/tarnwick.hpp"
#include "tests/e2e/run.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

// Files that play, of every kind the corpus has: video and audio, video alone, audio alone.
const char* const kPlaying[] = {
    "elephant.asf",
    "wmv1-208x160-vfr-par40x39-moviemaker.wmv",
    "wvc1-480x272-bframes-wmapro-stereo.wmv",
    "wmv2-160x112-wmavoice-8k.wmv",
    "wmv3-640x480-sparse-frames-every-3s.wmv",
    "lossless.wma",
    "wvc1-120x80-streamed-markers-command-stream.wmv",
    "wmapro9-cbr-96k-7.1-24bit.wma",
};

// Copies each picture row by row, width * 4 bytes at a time, so padding at the end of a stride
// would be left out. The pictures follow one another without gaps, which is the layout the raw
// file is compared in.
std::vector<uint8_t> Concat(const std::vector<tarnwick::Picture>& pictures) {
  std::vector<uint8_t> out;
  for (const auto& p : pictures) {
    for (int32_t y = 0; y < p.height; ++y) out.insert(out.end(), p.row(y), p.row(y) + p.width * 4);
  }
  return out;
}

TEST(Api, FramesAndAudioAreTheProgramsOnCorpusFiles) {
  const std::string dir = testmedia::TempDir("api-corpus");
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  for (const char* name : kPlaying) {
    SCOPED_TRACE(name);
    const std::string path = testmedia::Corpus(name);
    tarnwick::Media media = host.open(path);
    const tarnwick::Info& info = media.info();
    // A file that reported neither stream would skip both halves below and pass with nothing
    // compared, so that ends the test here.
    ASSERT_TRUE(info.video || info.audio);
    if (info.video) {
      const auto& v = *info.video;
      ASSERT_GT(v.frames, 0);
      // First, middle and last frame: a video of 101 frames gives 0, 50 and 100. The program gets
      // the same three numbers in the same order, because the joined pictures are compared as one
      // run of bytes.
      const std::vector<int64_t> at = {0, v.frames / 2, v.frames - 1};
      const std::string raw = dir + "/frames.bgra";
      auto ran = e2e::Tarnwick(
          {"--plugin", TARNWICK_PLUGIN_PATH, "frames", path, "--at",
           std::to_string(at[0]) + "," + std::to_string(at[1]) + "," + std::to_string(at[2]),
           "--out", dir, "--raw", raw});
      // The raw file has the same name for every corpus file, so a failed run has to stop the
      // test: the comparison below could otherwise read what an earlier file left there.
      ASSERT_EQ(ran.exit, 0) << ran.err;
      std::vector<tarnwick::Picture> pictures;
      for (int64_t n : at) {
        pictures.push_back(media.frame(n));
        const auto& p = pictures.back();
        EXPECT_EQ(p.width, v.width);
        EXPECT_EQ(p.height, v.height);
        EXPECT_EQ(p.stride, v.width * 4);
        ASSERT_EQ(p.pixels.size(), size_t(p.stride) * size_t(p.height));
        // Pixels are four bytes in BGRA order, so alpha sits at 3, 7, 11 and so on.
        for (size_t i = 3; i < p.pixels.size(); i += 4) ASSERT_EQ(p.pixels[i], 0xFF) << "opaque";
        // The frame at the middle of slot n is frame n.
        const double middle = (double(n) + 0.5) * v.scale / v.rate;
        // At rate 2500 and scale 100, slot 10 runs from 0.40 to 0.44 s and its middle is 0.42 s.
        // Half a slot of room on either side keeps floating-point rounding from landing in a
        // neighbouring slot.
        EXPECT_EQ(media.frame_at(middle).pixels, p.pixels) << "frame " << n;
      }
      EXPECT_EQ(Concat(pictures), e2e::ReadFile(raw));
    }
    if (info.audio) {
      const auto& a = *info.audio;
      const std::string raw = dir + "/audio.f32";
      auto ran = e2e::Tarnwick(
          {"--plugin", TARNWICK_PLUGIN_PATH, "audio", path, dir + "/audio.wav", "--raw", raw});
      ASSERT_EQ(ran.exit, 0) << ran.err;
      std::vector<float> interleaved;
      constexpr uint32_t kBlock = 4096;  // the program's own
      // Reads in whole blocks until the end, where the last one is shorter: 178119 sample frames
      // would make 43 blocks of 4096 and one of 1991.
      for (int64_t start = 0; start < a.frames; start += kBlock) {
        const auto block = media.audio(start, kBlock);
        // Has to hold before block[0] is touched and before the channels are woven together below.
        ASSERT_EQ(block.size(), a.channels);
        const size_t got = block[0].size();
        ASSERT_EQ(got, size_t(std::min<int64_t>(kBlock, a.frames - start)));
        // The interface gives one vector per channel, while the raw file holds the channels
        // interleaved. The outer loop therefore walks sample frames and the inner one channels:
        // for stereo, both samples of frame 0, then both of frame 1.
        for (size_t i = 0; i < got; ++i)
          for (const auto& channel : block) interleaved.push_back(channel[i]);
      }
      const std::vector<float> program = e2e::ReadFloats(raw);
      // Stops the test on a mismatch, because memcmp reads program.size() floats from both buffers
      // and would run past a shorter one.
      ASSERT_EQ(interleaved.size(), program.size());
      // Compares bits and not values, so even 0.0 against -0.0 counts as a difference.
      EXPECT_EQ(std::memcmp(interleaved.data(), program.data(), program.size() * sizeof(float)), 0);
    }
  }
}

TEST(Api, AFrameNumberIsAHostSlot) {
  // The sample's video starts at 46 ms: slot 0 (0 to 40 ms) shows the first picture, as does
  // slot 1, where that picture begins.
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  tarnwick::Media media = host.open(TARNWICK_SOURCE_DIR "/samples/sample.wmv");
  ASSERT_TRUE(media.info().video);
  // 2500 / 100 is 25 frames a second, which gives the 40 ms slots the cases below rely on.
  EXPECT_EQ(media.info().video->rate, 2500u);
  EXPECT_EQ(media.info().video->scale, 100u);
  EXPECT_EQ(media.frame(0).pixels, media.frame(1).pixels);
  // Guards the check above: a reader that gave the same picture for every number would pass that
  // one too.
  EXPECT_NE(media.frame(0).pixels, media.frame(10).pixels);
  // Released readers come back for the next frame.
  const auto tenth = media.frame(10).pixels;
  // Unlike close() below, release() leaves the media usable, and the next frame() must give the
  // same pixels as before.
  media.release();
  EXPECT_EQ(media.frame(10).pixels, tenth);
  media.close();
  try {
    media.frame(10);
    ADD_FAILURE() << "read after close";
  } catch (const tarnwick::Error& e) {
    EXPECT_EQ(e.status(), tarnwick::Error::Status::argument);
    EXPECT_THAT(e.what(), HasSubstr("is closed"));
  }
}

TEST(Api, FailuresSayWhyInTheProgramsWords) {
  const std::string dir = testmedia::TempDir("api-failures");
  const std::string text = dir + "/notes.wmv";
  // The temporary stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before anything opens it.
  std::ofstream(text) << "not a media file";
  const std::string empty = dir + "/empty.wmv";
  // Braces are needed: with parentheses this would declare a variable called empty instead of
  // creating the file.
  std::ofstream{empty};
  const std::string remote = dir + "/remote.asx";
  std::ofstream(remote) << "<asx version=\"3.0\"><entry><ref href=\"http://example.com/a.wmv\"/>"
                           "</entry></asx>";
  using Status = tarnwick::Error::Status;
  // One failing path and what both sides must report. The result is 31 where the plug-in refused
  // the file and 0 where the failure came before it had a say, as with a missing path or a folder.
  struct Case {
    std::string path;
    Status status;
    int32_t result;
    std::string says;
  } cases[] = {
      {text, Status::plugin, 31, "not a Windows Media file"},
      {empty, Status::plugin, 31, "only 0 bytes long"},
      {remote, Status::plugin, 31, "remote address"},
      {dir + "/missing.wmv", Status::io, 0, "No such file or directory"},
      {dir, Status::io, 0, "is a folder"},
  };
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  // What the program says, started from this process: the trace settings the host made here
  // are its own, and the program makes its own.
  std::vector<e2e::Ran> program;
  // Results are stored in the order of the cases, so program[i] belongs to cases[i] in the loop
  // below.
  for (const auto& c : cases)
    program.push_back(e2e::Tarnwick({"--plugin", TARNWICK_PLUGIN_PATH, "info", c.path}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    try {
      host.open(c.path);
      ADD_FAILURE() << "opened";
    } catch (const tarnwick::Error& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.result(), c.result);
      EXPECT_THAT(e.what(), HasSubstr(c.says));
      // Only a plug-in failure has a reason() checked: it must carry the expected words and appear
      // whole inside the longer what().
      if (c.status == Status::plugin) {
        EXPECT_THAT(e.reason(), HasSubstr(c.says));
        EXPECT_THAT(e.what(), HasSubstr(e.reason()));
      }
      // The program says the same.
      EXPECT_EQ(program[i].exit, int(c.status));
      EXPECT_THAT(program[i].err, HasSubstr(e.what()));
    }
  }

  // What the file does not have.
  tarnwick::Media media = host.open(TARNWICK_SOURCE_DIR "/samples/sample.wmv");
  const int64_t frames = media.info().video->frames;
  const int64_t samples = media.info().audio->frames;
  // The message of an argument error ("" for none or another status).
  auto argument = [](auto call) {
    // A call that succeeds gives "" as well, so it fails the comparison with an expected message.
    // Exceptions other than tarnwick::Error are not caught and fail the test.
    try {
      call();
    } catch (const tarnwick::Error& e) {
      return e.status() == Status::argument ? std::string(e.what()) : std::string();
    }
    return std::string();
  };
  const std::string has = "\"" TARNWICK_SOURCE_DIR "/samples/sample.wmv\" has ";
  EXPECT_EQ(argument([&] { media.frame(-1); }),
            "frame -1 is before the start: " + has + "101 frames (0 to 100)");
  // The count itself is the first number out of range: with 101 frames the last valid one is 100.
  EXPECT_EQ(argument([&] { media.frame(frames); }),
            "frame 101 is past the end: " + has + "101 frames (0 to 100)");
  EXPECT_THAT(argument([&] { media.frame_at(-0.5); }), HasSubstr("no frame at -0.5"));
  // The length is 101 * 100 / 2500 = 4.04 s. The end is exclusive, so asking at exactly that time
  // already fails.
  EXPECT_THAT(argument([&] { media.frame_at(media.info().video->seconds()); }),
              HasSubstr("no frame at 4.04"));
  EXPECT_EQ(argument([&] { media.audio(-5, 10); }),
            "audio from sample frame -5 is before the start: " + has + "178119 sample frames");
  EXPECT_EQ(argument([&] { media.audio(samples, 10); }),
            "audio from sample frame 178119 is past the end: " + has + "178119 sample frames");
  // The start is valid here; it is the size of the request, 1073741824 sample frames, that is
  // refused instead of being cut short.
  EXPECT_THAT(argument([&] { media.audio(0, 1u << 30); }), HasSubstr("sample frames a request"));
  // Starts at 178116 of 178119, so 3 of the 100 requested sample frames are left.
  EXPECT_EQ(media.audio(samples - 3, 100)[0].size(), 3u) << "a read past the end is cut short";

  // A file of only audio has no frames.
  tarnwick::Media wma = host.open(testmedia::Corpus("lossless.wma"));
  EXPECT_FALSE(wma.info().video);
  EXPECT_THAT(argument([&] { wma.frame(0); }), HasSubstr("has no video"));
}

TEST(Api, HostsShareTheProcesssOnePlugInAndFilesOutliveTheirHost) {
  // No plug-in there: nothing is loaded, and a good one still can be.
  try {
    tarnwick::Host none("/nonexistent/tarnwick-importer.so");
    ADD_FAILURE() << "loaded";
  } catch (const tarnwick::Error& e) {
    EXPECT_EQ(e.status(), tarnwick::Error::Status::load);
    EXPECT_THAT(e.what(), HasSubstr("cannot load plug-in"));
  }
  // Held in an optional so that this host can be destroyed halfway through the test, while the
  // second one lives on.
  std::optional<tarnwick::Host> first(std::in_place, TARNWICK_PLUGIN_PATH);
  tarnwick::Host second(TARNWICK_PLUGIN_PATH);
  EXPECT_EQ(first->plugin_path(), second.plugin_path());
  EXPECT_EQ(first->plugin_version(),
            std::string(tarnwick::version()) + ".0 (Windows Media importer)");
  try {
    // Both hosts above are alive, so the process already has its plug-in and a different path must
    // be refused.
    tarnwick::Host other(FAKE_PLUGIN);
    ADD_FAILURE() << "a second plug-in was loaded";
  } catch (const tarnwick::Error& e) {
    EXPECT_EQ(e.status(), tarnwick::Error::Status::load);
    EXPECT_THAT(e.what(), HasSubstr("a process loads one plug-in"));
  }
  tarnwick::Media media = first->open(TARNWICK_SOURCE_DIR "/samples/sample.wmv");
  const auto picture = media.frame(5).pixels;
  // The second host still keeps the plug-in in use. What is tested is that the media does not need
  // the particular host object that opened it.
  first.reset();
  EXPECT_EQ(media.frame(5).pixels, picture);
  tarnwick::Media again = second.open(TARNWICK_SOURCE_DIR "/samples/sample.wmv");
  EXPECT_EQ(again.frame(5).pixels, picture);
}

}  // namespace
