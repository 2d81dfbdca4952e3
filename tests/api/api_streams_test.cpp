// Choosing the audio stream from the C++ interface: the program's samples, rules and words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tarnwick/tarnwick.hpp"
#include "tests/e2e/run.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;
using Status = tarnwick::Error::Status;

namespace {

const std::string kFiveLanguages = "wmav2-five-audio-languages-marker.wma";

// The whole audio of `media` as the program's raw output holds it: interleaved, in blocks read
// one after another.
std::vector<float> Interleaved(tarnwick::Media& media) {
  const tarnwick::AudioInfo& a = *media.info().audio;
  std::vector<float> out;
  for (int64_t start = 0; start < a.frames; start += 4096) {
    const auto block = media.audio(start, 4096);
    EXPECT_EQ(block.size(), a.channels);
    for (size_t i = 0; i < block[0].size(); ++i)
      for (const auto& channel : block) out.push_back(channel[i]);
  }
  return out;
}

// What `tarnwick audio` writes of `path` with `choice` ("--language", "ger"), as raw floats.
std::vector<float> ProgramAudio(const std::string& path, const std::vector<std::string>& choice) {
  const std::string dir = testmedia::TempDir("api-streams");
  std::vector<std::string> args = {"--plugin", TARNWICK_PLUGIN_PATH, "--quiet", "audio",
                                   path,       dir + "/out.wav",     "--raw",   dir + "/out.f32"};
  args.insert(args.end(), choice.begin(), choice.end());
  const e2e::Ran ran = e2e::Tarnwick(args);
  EXPECT_EQ(ran.exit, 0) << ran.err;
  return e2e::ReadFloats(dir + "/out.f32");
}

bool Same(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(ApiStreams, EachLanguageIsWhatTheProgramWrites) {
  const std::string path = testmedia::Corpus(kFiveLanguages);
  struct Case {
    std::string language;  // as a user writes it
    uint16_t number;       // the stream it names
  } cases[] = {{"fre", 2}, {"German", 3}, {"ja", 4}, {"pt-BR", 5}, {"eng", 1}};
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  tarnwick::Media switched = host.open(path);
  const std::vector<float> own = Interleaved(switched);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const std::vector<float> program = ProgramAudio(path, {"--language", c.language});
    ASSERT_FALSE(program.empty());
    // Switched to on a file already read, and chosen as the file opens.
    switched.choose_audio({0, c.language});
    EXPECT_TRUE(Same(Interleaved(switched), program));
    tarnwick::Media opened = host.open(path, {0, c.language});
    EXPECT_TRUE(Same(Interleaved(opened), program));
    // By number, the same; the list marks it, and says what info() then says.
    opened.choose_audio({c.number, ""});
    EXPECT_TRUE(Same(Interleaved(opened), program));
    for (const tarnwick::AudioStream& s : opened.audio_streams()) {
      EXPECT_EQ(s.is_chosen, s.number == c.number) << s.number;
      if (s.number != c.number) continue;
      EXPECT_EQ(s.channels, opened.info().audio->channels);
      EXPECT_EQ(s.sample_rate, opened.info().audio->sample_rate);
      EXPECT_EQ(s.frames, opened.info().audio->frames);
    }
  }
  // No choice: the plug-in's own again, the first of the five.
  switched.choose_audio({});
  EXPECT_TRUE(Same(Interleaved(switched), own));
  EXPECT_TRUE(Same(own, ProgramAudio(path, {})));
}

TEST(ApiStreams, AReadAnywhereIsTheStretchOfAReadInOrder) {
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  for (const tarnwick::AudioChoice& choice :
       {tarnwick::AudioChoice{}, tarnwick::AudioChoice{3, ""}}) {
    SCOPED_TRACE(choice.stream);
    tarnwick::Media media = host.open(testmedia::Corpus(kFiveLanguages), choice);
    const auto whole = media.audio(0, 300000);
    // Forward past where the last read ended, back, back to the start, after a release.
    for (const int64_t start : {250000, 1000, 120000, 0, 90000}) {
      SCOPED_TRACE(start);
      if (start == 90000) media.release();
      const auto got = media.audio(start, 5000);
      for (size_t c = 0; c < got.size(); ++c) {
        const std::vector<float> expected(whole[c].begin() + start,
                                          whole[c].begin() + start + 5000);
        EXPECT_EQ(got[c], expected) << "channel " << c;
      }
    }
  }
}

TEST(ApiStreams, AChoiceTheFileCannotMeetSaysWhatItHasAndChangesNothing) {
  const std::string five = testmedia::Corpus(kFiveLanguages);
  const std::string video = testmedia::Corpus("elephant.asf");
  const std::string dir = testmedia::TempDir("api-unmet");
  const std::string playlist = dir + "/list.asx";
  std::ofstream(playlist) << "<asx version=\"3.0\"><entry><ref href=\"" << five
                          << "\"/></entry></asx>";
  struct Case {
    std::string path;
    tarnwick::AudioChoice first, choice;
    std::vector<std::string> program;  // the same choice on the program's command line
    Status status;
    std::string says;
  } cases[] = {
      {five,
       {0, "German"},
       {0, "swe"},
       {"--language", "swe"},
       Status::stream,
       "has no audio stream in \"swe\"; its audio streams: #2 French (fr), #3 German (de), "
       "#4 Japanese (ja), #5 Portuguese (pt-br), #1 English (en-us)"},
      {five, {0, "German"}, {9, ""}, {"--stream", "9"}, Status::stream, "has no stream 9"},
      {video, {1, ""}, {2, ""}, {"--stream", "2"}, Status::stream, "is video, not audio"},
      {playlist,
       {4, ""},
       {0, "swe"},
       {"--language", "swe"},
       Status::stream,
       "has no audio stream in \"swe\"; its audio streams: #2 French (fr)"},
      {playlist, {4, ""}, {8, ""}, {"--stream", "8"}, Status::stream, "no stream 8"},
      {five,
       {0, "German"},
       {200, ""},
       {"--stream", "200"},
       Status::argument,
       "1 to 127, not \"200\""},
      {five,
       {0, "German"},
       {2, "fre"},
       {"--stream", "2", "--language", "fre"},
       Status::argument,
       "give one"},
  };
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    tarnwick::Media media = host.open(c.path, c.first);
    const auto before = media.audio(0, 2000);
    try {
      media.choose_audio(c.choice);
      ADD_FAILURE() << "chosen";
    } catch (const tarnwick::Error& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_THAT(e.what(), HasSubstr(c.says));
      // The program's words, and its status: 6, or 2 for a bad command line.
      std::vector<std::string> args = {"--plugin", TARNWICK_PLUGIN_PATH, "audio", c.path,
                                       dir + "/out.wav"};
      args.insert(args.end(), c.program.begin(), c.program.end());
      const e2e::Ran ran = e2e::Tarnwick(args);
      EXPECT_EQ(ran.exit, int(c.status));
      if (c.status == Status::stream) {
        EXPECT_THAT(ran.err, HasSubstr(e.what()));
      }
    }
    // The stream read stays the one chosen before.
    EXPECT_EQ(media.audio(0, 2000), before);
    try {
      host.open(c.path, c.choice);
      ADD_FAILURE() << "opened";
    } catch (const tarnwick::Error& e) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
  // A playlist's streams are those of the file it leads to, by number and by language.
  tarnwick::Media listed = host.open(playlist, {0, "fre"});
  tarnwick::Media direct = host.open(five, {0, "fre"});
  EXPECT_EQ(listed.audio(0, 2000), direct.audio(0, 2000));
  const auto streams = listed.audio_streams();
  ASSERT_EQ(streams.size(), direct.audio_streams().size());
  EXPECT_EQ(streams[0].number, 2);
  EXPECT_EQ(streams[0].language, "fr");
}

TEST(ApiStreams, TheListIsWhatInfoShows) {
  // Video with sound, sound alone, five languages, and 7.1 (delivered as six channels).
  const char* const files[] = {"elephant.asf", "lossless.wma", kFiveLanguages.c_str(),
                               "wmapro9-cbr-96k-7.1-24bit.wma"};
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string path = testmedia::Corpus(name);
    const e2e::Ran ran = e2e::Tarnwick({"--plugin", TARNWICK_PLUGIN_PATH, "info", "--json", path});
    ASSERT_EQ(ran.exit, 0) << ran.err;
    const nlohmann::json info = nlohmann::json::parse(ran.out);
    std::vector<nlohmann::json> shown;
    for (const auto& s : info["streams"])
      if (s["kind"] == "audio") shown.push_back(s);
    tarnwick::Media media = host.open(path);
    const std::vector<tarnwick::AudioStream> listed = media.audio_streams();
    ASSERT_EQ(listed.size(), shown.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      const tarnwick::AudioStream& s = listed[i];
      const nlohmann::json& j = shown[i];
      SCOPED_TRACE(s.number);
      EXPECT_EQ(s.number, j["id"]);
      EXPECT_EQ(s.codec, j["codec_name"]);
      EXPECT_EQ(s.codec_long_name, j["codec_long_name"]);
      EXPECT_EQ(s.language, j["tags"].value("language_tag", ""));
      EXPECT_EQ(s.is_default, j["used"]);
      EXPECT_EQ(s.is_chosen, s.is_default);
      EXPECT_EQ(s.error, "");
      EXPECT_EQ(s.sample_rate, j["sample_rate"]);
      EXPECT_EQ(s.channels, std::min(j["channels"].get<uint32_t>(), 6u));
      if (s.is_default) {  // what the plug-in gives of it
        EXPECT_EQ(s.channels, media.info().audio->channels);
        EXPECT_EQ(s.frames, media.info().audio->frames);
      }
    }
  }
  EXPECT_EQ(host.open(testmedia::Corpus("elephant.asf")).audio_streams()[0].language, "");
  const auto five = host.open(testmedia::Corpus(kFiveLanguages)).audio_streams();
  EXPECT_EQ(five[3].language, "pt-br");
  EXPECT_EQ(five[3].language_name, "Portuguese");
}

// The library reads a chosen stream with an engine of its own, beside the plug-in's in one
// process; FFmpeg has one log callback, which the plug-in's seeks need to find a damaged key
// frame. Read after a stream was chosen, the frames of a file with one are still the program's.
TEST(ApiStreams, AChosenStreamLeavesThePlugInItsDecodersLog) {
  const std::string path = testmedia::TempDir("api-damaged-key") + "/cut.wmv";
  testmedia::WriteAll(
      path, testmedia::CutKeyFrame(
                testmedia::ReadAll(testmedia::Generated(testmedia::kWmv2SmallPackets)), 1000));
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  // The plug-in decodes first, then the library's own engine.
  host.open(TARNWICK_SOURCE_DIR "/samples/sample.wmv").frame(3);
  host.open(testmedia::Corpus(kFiveLanguages), {0, "German"}).audio(0, 10000);
  tarnwick::Media media = host.open(path);
  const int64_t frames = media.info().video->frames;
  const std::string dir = testmedia::TempDir("api-damaged-key-frames");
  const e2e::Ran ran = e2e::Tarnwick({"--plugin", TARNWICK_PLUGIN_PATH, "--quiet", "frames", path,
                                      "--out", dir, "--raw", dir + "/all.bgra"});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  const std::vector<uint8_t> program = e2e::ReadFile(dir + "/all.bgra");
  const size_t bytes = size_t(media.info().video->width) * media.info().video->height * 4;
  ASSERT_EQ(program.size(), bytes * size_t(frames));
  for (int64_t n = frames - 1; n >= 0; --n) {  // every one a seek
    const auto start = program.begin() + ptrdiff_t(bytes) * n;
    EXPECT_TRUE(media.frame(n).pixels == std::vector<uint8_t>(start, start + ptrdiff_t(bytes)))
        << "frame " << n;
  }
}

}  // namespace
