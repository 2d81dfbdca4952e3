// Files whose other streams are not pictures (a still image, script commands, binary data) open
// as what they have, as a user runs the program on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run.h"
#include "tests/media/image_stream.h"
#include "tests/media/media.h"

namespace {

// Runs the program on files that carry a stream which is neither video nor audio, and checks that
// the usable streams are still reported and delivered. The first test compares the JSON from
// `info` with a table of expected streams and with the probed audio format; the second compares
// extracted audio sample by sample with the source.
TEST(ImporterStreams, FilesWithStreamsThatAreNotPicturesOpenAsWhatTheyHave) {
  struct Row {
    std::string path;
    bool video, audio;
  } rows[] = {
      {testmedia::ImageStreamFile(), false, true},
      {testmedia::Corpus("mp3-in-asf-with-jfif-image-stream.wma"), false, true},
      {testmedia::Corpus("mp3-in-asf-with-binary-stream.asf"), false, true},
      {testmedia::Corpus("wvc1-120x80-streamed-markers-command-stream.wmv"), true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto r = e2e::Tarnwick({"info", row.path, "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(!j["host"]["video"].is_null(), row.video);
    // Fatal, because the loop below reads fields of the audio object.
    ASSERT_EQ(!j["host"]["audio"].is_null(), row.audio);
    const auto streams = testmedia::Probe(row.path);
    for (const auto& s : streams) {
      if (s.codecType != "audio" || !row.audio) continue;
      EXPECT_EQ(j["host"]["audio"]["channels"], s.channels);
      EXPECT_EQ(j["host"]["audio"]["sample_rate"], double(s.sampleRate));
    }
  }
}

TEST(ImporterStreams, TheAudioBesideAnImageIsDeliveredWhole) {
  const std::string dir = testmedia::TempDir("e2e-image-stream");
  const auto r = e2e::Tarnwick(
      {"audio", testmedia::ImageStreamFile(), dir + "/out.wav", "--raw", dir + "/out.f32"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto got = e2e::ReadFloats(dir + "/out.f32");
  const auto want = testmedia::ImageStreamAudio();
  ASSERT_EQ(got.size(), want.size());
  // Dividing by 32768 maps 16384 to 0.5 and -32768 to -1.0. A power of two divides without
  // rounding here, so exact equality can be asked for.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], float(want[i]) / 32768.0f) << i;
}

}  // namespace
