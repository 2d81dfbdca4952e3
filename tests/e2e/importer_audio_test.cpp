// The program's audio with the importer, and the main job on the sample: the truth is FFmpeg's
// own 16-bit decode of the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "run.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

// Compares the raw audio the program writes with a reference decode, sample by sample, then runs
// info, sheet and audio on one small sample. In the first test AudioInfo supplies the host's
// channel count, length and rate, and the probed stream times supply the offset that lines the two
// decodes up. The second test checks the printed text and what ffprobe reads from the written
// files.
nlohmann::json AudioInfo(const std::string& path) {
  const auto r = e2e::Tarnwick({"info", path, "--json"});
  EXPECT_EQ(r.exit, 0) << path << ": " << r.err;
  // ASSERT macros cannot be used in a function that returns a value, so a failed run gives null
  // JSON and the caller stops on that.
  return r.exit == 0 ? nlohmann::json::parse(r.out) : nlohmann::json{};
}

// The result points into the caller's vector, which must outlive it; null if there is no audio
// stream.
const testmedia::StreamInfo* FirstAudio(const std::vector<testmedia::StreamInfo>& streams) {
  for (const auto& s : streams) {
    if (s.codecType == "audio") return &s;
  }
  return nullptr;
}

TEST(Importer, RawAudioIsFfmpegsDecodeInHostOrderAtTheStreamStart) {
  struct Case {
    std::string path;
    std::vector<int> hostFromSource;  // host channel h carries source channel [h]
  };
  const Case cases[] = {
      {testmedia::Generated(testmedia::kWmav1), {0, 1}},
      {testmedia::Generated(testmedia::kWmav2), {0}},
      {testmedia::Generated(testmedia::kPcm6), {0, 1, 4, 5, 2, 3}},  // L R BL BR C LFE
      {testmedia::Generated(testmedia::kWmv2Wmav2), {0, 1}},
      {testmedia::Corpus("silence-1.wma"), {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto j = AudioInfo(c.path);
    ASSERT_FALSE(j.is_null());
    const int channels = j["host"]["audio"]["channels"];
    const int64_t total = j["host"]["audio"]["frames"];
    const double rate = j["host"]["audio"]["sample_rate"];
    ASSERT_EQ(size_t(channels), c.hostFromSource.size());
    const auto streams = testmedia::Probe(c.path);
    double presentationStart = 1e9;
    for (const auto& s : streams) presentationStart = std::min(presentationStart, s.startTime);
    // Time zero is the earliest start of the file's streams. Audio starting 0.5 s after the video
    // at 44100 Hz gives start 22050, so host frame 22050 holds decoded frame 0.
    const int64_t start = std::llround((FirstAudio(streams)->startTime - presentationStart) * rate);
    const auto s16 = testmedia::DecodeAudioS16(c.path);
    const int sourceChannels = FirstAudio(streams)->channels;
    const int64_t decoded = int64_t(s16.size()) / sourceChannels;

    const std::string raw = testmedia::TempDir("e2e-audio") + "/a.f32";
    const auto r = e2e::Tarnwick({"audio", c.path, raw + ".wav", "--raw", raw});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto got = e2e::ReadFloats(raw);
    ASSERT_EQ(got.size(), size_t(total) * channels);
    int64_t mismatches = 0, first = -1;
    for (int64_t i = 0; i < total; ++i) {
      const int64_t k = i - start;
      for (int h = 0; h < channels; ++h) {
        // Silence is expected before the audio starts and after the decode ends. Dividing a 16-bit
        // value by 32768 is exact in a float (-16384 gives -0.5), so the comparison needs no
        // tolerance.
        const float want =
            (k < 0 || k >= decoded)
                ? 0.0f
                : float(s16[size_t(k * sourceChannels + c.hostFromSource[h])]) / 32768.0f;
        if (got[size_t(i * channels + h)] != want) {
          // Keeps the first bad frame and a count, so a shifted file gives one failure instead of
          // one per sample.
          if (first < 0) first = i;
          ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << "first at sample frame " << first << " of " << total;
  }
}

TEST(Importer, TheMainJobRunsOnTheSample) {
  const std::string sample = TARNWICK_SOURCE_DIR "/samples/sample.wmv";
  EXPECT_LT(std::filesystem::file_size(sample), 1u << 20);
  const std::string dir = testmedia::TempDir("e2e-main");
  auto r = e2e::Tarnwick({"info", sample});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("320 x 240 pixels"));
  EXPECT_THAT(r.out, HasSubstr("2 channels, 44100 Hz"));
  r = e2e::Tarnwick({"sheet", sample, dir + "/sheet.png"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::string probe;
  ASSERT_EQ(testmedia::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + dir +
                               "/sheet.png",
                           &probe),
            0);
  EXPECT_EQ(probe, "png\n");
  r = e2e::Tarnwick({"audio", sample, dir + "/audio.wav"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(testmedia::Run("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate "
                           "-of csv=p=0 " +
                               dir + "/audio.wav",
                           &probe),
            0);
  // ffprobe prints fields in its own order, not the requested one: the rate comes before the
  // channels.
  EXPECT_EQ(probe, "pcm_f32le,44100,2\n");
}

}  // namespace
