// `audio --stream N` and `--language L`: an audio stream of the user's choice, read through the
// reader as the plug-in reads its own. The plug-in's own stream gives the default's bytes; any
// other is FFmpeg's decode of that stream, at the length the plug-in gives its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "run.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

// All the tests below read this file. The last one also fixes its stream numbers, their languages
// and the order in which they are listed.
const std::string kFiveLanguages = "wmav2-five-audio-languages-marker.wma";

// A fatal gtest assertion can only stand in a function returning void, so a failed run is recorded
// with EXPECT and yields an empty object instead of parsing output that may not be JSON.
nlohmann::json Info(const std::string& path) {
  const auto r = e2e::Tarnwick({"info", path, "--json"});
  EXPECT_EQ(r.exit, 0) << path << ": " << r.err;
  return r.exit == 0 ? nlohmann::json::parse(r.out) : nlohmann::json{};
}

// WMV 8 with two WMA 2 streams of their own rate, channels, tone and language: the plug-in
// plays the first (the higher bit rate).
std::string TwoAudioStreams() {
  const std::string path = testmedia::TempDir("e2e-two-audio") + "/two-audio.wmv";
  // The two streams differ in rate and channel count, so a read that took the wrong stream, or
  // counted frames at the other's rate, would show in both length and samples.
  return testmedia::MadeBy(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=f=440:r=44100 "
      "-f lavfi -i sine=f=660:r=22050 -map 0 -map 1 -map 2 -c:v wmv2 -c:a wmav2 -b:a:0 128k "
      "-b:a:1 32k -ac:a:0 2 -ac:a:1 1 -metadata:s:a:0 language=eng -metadata:s:a:1 language=ger "
      "-t 2 -f asf {out}",
      path);
}

TEST(AudioStream, ThePluginsOwnStreamGivesTheDefaultsBytes) {
  const std::string paths[] = {
      testmedia::Corpus(kFiveLanguages),
      testmedia::Corpus("wmapro9-cbr-96k-7.1-24bit.wma"),  // 7.1 folded into six
      testmedia::Corpus("wmv2-160x112-wmavoice-8k.wmv"),   // gaps filled with silence
      testmedia::Corpus("elephant.asf"),                   // the audio starts late
      testmedia::Corpus("asf.wma"),                        // a cut file
      testmedia::Generated(testmedia::kPcm6),              // 5.1 in the host's order
      testmedia::Generated(testmedia::kPcm24),             // 24-bit samples
      TwoAudioStreams(),
  };
  const std::string dir = testmedia::TempDir("e2e-stream-own");
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto info = Info(path);
    // `own` is the stream's id, the number `--stream` takes, not its index. `language` stays empty
    // when the stream has no tag, and the `--language` check is then skipped.
    std::string own, language;
    for (const auto& s : info["streams"]) {
      if (s["codec_type"] == "audio" && s["used"] == true) {
        own = std::to_string(s["id"].get<int>());
        if (s["tags"].contains("language")) language = s["tags"]["language"];
      }
    }
    ASSERT_FALSE(own.empty());
    auto r = e2e::Tarnwick({"audio", path, dir + "/default.wav"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto want = e2e::ReadFile(dir + "/default.wav");
    r = e2e::Tarnwick({"audio", path, dir + "/chosen.wav", "--stream", own});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole WAV files.
    EXPECT_TRUE(e2e::ReadFile(dir + "/chosen.wav") == want) << "stream " << own;
    if (language.empty()) continue;
    r = e2e::Tarnwick({"audio", path, dir + "/spoken.wav", "--language", language});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(e2e::ReadFile(dir + "/spoken.wav") == want) << language;
  }
}

TEST(AudioStream, EveryOtherStreamIsFfmpegsDecodeOfIt) {
  const std::string dir = testmedia::TempDir("e2e-stream-other");
  for (const std::string& path : {testmedia::Corpus(kFiveLanguages), TwoAudioStreams()}) {
    const auto info = Info(path);
    ASSERT_FALSE(info["host"]["audio"].is_null());
    // The length and rate of the plug-in's own stream, from which another stream's length is
    // scaled when the file has no video: 88200 frames at 44100 Hz become 44100 at 22050 Hz, any
    // fraction dropped.
    const int64_t ownFrames = info["host"]["audio"]["frames"];
    const double ownRate = info["host"]["audio"]["sample_rate"];
    const auto probed = testmedia::Probe(path);
    // Time zero is the earliest start of any stream, video included, so the search begins from a
    // value far above the start times expected here.
    double presentationStart = 1e9;
    for (const auto& s : probed) presentationStart = std::min(presentationStart, s.startTime);
    int others = 0;
    for (const auto& s : info["streams"]) {
      if (s["codec_type"] != "audio" || s["used"] == true) continue;
      ++others;
      // A stream has two numbers here: `index` serves FFmpeg's `-map` and the probe's list, while
      // the `id` goes to `--stream`.
      const int index = s["index"], channels = s["channels"];
      const int rate = s["sample_rate"];
      SCOPED_TRACE(path + " stream " + std::to_string(s["id"].get<int>()));
      const std::string raw = dir + "/stream.f32";
      const auto r = e2e::Tarnwick({"audio", path, dir + "/stream.wav", "--stream",
                                    std::to_string(s["id"].get<int>()), "--raw", raw});
      ASSERT_EQ(r.exit, 0) << r.err;
      const auto got = e2e::ReadFloats(raw);
      // The raw output interleaves the channels, so its sample count divided by the channels gives
      // sample frames.
      const auto total = int64_t(got.size()) / channels;

      // FFmpeg writes 16-bit little-endian samples, which the cast below reads in the machine's
      // own byte order. Two bytes make a sample, and `channels` samples make a frame.
      const std::string bytes = testmedia::AnswerOf(
          path, "ffmpeg -v error -i {in} -map 0:" + std::to_string(index) + " -f s16le -y {out}");
      const auto* decoded = reinterpret_cast<const int16_t*>(bytes.data());
      const int64_t decodedFrames = int64_t(bytes.size() / 2) / channels;
      // Where this stream's first decoded frame falls in the output, in its own sample frames: a
      // stream that starts 0.5 s after the earliest one, at 22050 Hz, begins at frame 11025.
      const int64_t start =
          std::llround((probed[size_t(index)].startTime - presentationStart) * rate);
      // The length the plug-in would give it: alone, the file's, as its own stream's; beside
      // video, what its own packets hold, within the decoder's last frame.
      if (info["host"]["video"].is_null())
        EXPECT_EQ(total, int64_t(double(ownFrames) * rate / ownRate));
      else
        EXPECT_NEAR(double(total), double(start + decodedFrames), 2048.0);
      // Differences are counted and reported once per stream, since a shifted stream would
      // otherwise fail at nearly every sample. `first` remains -1 when nothing differs.
      int64_t mismatches = 0, first = -1;
      for (int64_t i = 0; i < total; ++i) {
        // `k` is the position in FFmpeg's decode. With `start` at 100, output frame 99 gives -1
        // and must be silent, and frame 100 gives decoded frame 0. Frames past the decode's end
        // must be silent too.
        const int64_t k = i - start;
        for (int c = 0; c < channels; ++c) {
          const float want = k < 0 || k >= decodedFrames
                                 ? 0.0f
                                 : float(decoded[size_t(k * channels + c)]) / 32768.0f;
          // Exact comparison works because dividing a 16-bit value by 32768, a power of two, loses
          // nothing in a float: -16384 becomes exactly -0.5.
          if (got[size_t(i * channels + c)] != want) {
            if (first < 0) first = i;
            ++mismatches;
          }
        }
      }
      EXPECT_EQ(mismatches, 0) << "first at sample frame " << first << " of " << total;
    }
    // Without this, a file whose audio streams were all skipped by the loop would pass with
    // nothing compared.
    EXPECT_GT(others, 0);
  }
}

TEST(AudioStream, AChoiceTheFileCannotMeetNamesWhatItHas) {
  const std::string five = testmedia::Corpus(kFiveLanguages);
  const std::string elephant = testmedia::Corpus("elephant.asf");
  // The expected order is not numeric: #1 comes last.
  const std::string listed =
      "its audio streams: #2 French (fr), #3 German (de), #4 Japanese (ja), #5 Portuguese (pt-br), "
      "#1 English (en-us)";
  // Exit code 6 goes with a well-formed choice that the file cannot meet, and 2 with arguments
  // that are refused in themselves, such as a number that is not one or both options together.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {{"audio", five, "out.wav", "--stream", "9"}, 6, "has no stream 9; " + listed},
      {{"audio", five, "out.wav", "--language", "swe"},
       6,
       "has no audio stream in \"swe\"; " + listed},
      {{"audio", elephant, "out.wav", "--stream", "2"},
       6,
       "stream 2 of \"" + elephant + "\" is video, not audio; its audio streams: #1 (no language)"},
      {{"audio", testmedia::Corpus("wvc1-120x80-streamed-markers-command-stream.wmv"), "out.wav",
        "--stream", "4"},
       6,
       "is script, not audio; it has no audio stream"},
      {{"audio", five, "out.wav", "--stream", "two"},
       2,
       "--stream takes a stream number as `tarnwick info` lists them, 1 to 127, not \"two\""},
      {{"audio", five, "out.wav", "--stream", "2", "--language", "fre"},
       2,
       "--stream and --language each choose the stream: give one"},
  };
  const std::string dir = testmedia::TempDir("e2e-stream-refused");
  for (auto& c : cases) {
    SCOPED_TRACE(c.says);
    // The output name must be the third argument of every case, because it is moved into the
    // test's own directory here.
    c.args[2] = dir + "/" + c.args[2];
    const auto r = e2e::Tarnwick(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
  // A language by its code, its tag or its name; of the five, each names its own stream.
  for (const std::string language : {"ger", "de", "German", "deu"}) {
    // Each spelling writes its own raw file, named after it, which is compared with stream 3's
    // once that has been read by number.
    const auto r = e2e::Tarnwick({"audio", five, dir + "/" + language + ".wav", "--language",
                                  language, "--raw", dir + "/" + language + ".f32"});
    EXPECT_EQ(r.exit, 0) << language << ": " << r.err;
  }
  // The number is also accepted with the `#` that the messages print before it.
  const auto byNumber =
      e2e::Tarnwick({"audio", five, dir + "/3.wav", "--raw", dir + "/3.f32", "--stream", "#3"});
  // Fatal, because the comparisons from here on take 3.f32 as their reference.
  ASSERT_EQ(byNumber.exit, 0) << byNumber.err;
  for (const std::string language : {"ger", "de", "German", "deu"})
    EXPECT_TRUE(e2e::ReadFile(dir + "/" + language + ".f32") == e2e::ReadFile(dir + "/3.f32"))
        << language;

  // A playlist's streams are its entry's, by number and by language.
  const std::string playlist = dir + "/five.asx";
  // The temporary stream is closed at the end of this statement, so the playlist is complete on
  // disk before the program opens it.
  std::ofstream(playlist) << "<asx version=\"3.0\"><entry><ref href=\"" << five
                          << "\"/></entry></asx>\n";
  auto r = e2e::Tarnwick(
      {"audio", playlist, dir + "/listed.wav", "--raw", dir + "/listed.f32", "--stream", "3"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Checked before the next run, which writes to the same listed.f32.
  EXPECT_TRUE(e2e::ReadFile(dir + "/listed.f32") == e2e::ReadFile(dir + "/3.f32"));
  r = e2e::Tarnwick(
      {"audio", playlist, dir + "/listed.wav", "--raw", dir + "/listed.f32", "--language", "ger"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(e2e::ReadFile(dir + "/listed.f32") == e2e::ReadFile(dir + "/3.f32"));
  // The refusal must list the streams of the file the entry points to, as it does when that file
  // is given directly.
  r = e2e::Tarnwick({"audio", playlist, dir + "/listed.wav", "--stream", "9"});
  EXPECT_EQ(r.exit, 6);
  EXPECT_THAT(r.err, HasSubstr("has no stream 9; its audio streams: #2 French"));
}

}  // namespace
