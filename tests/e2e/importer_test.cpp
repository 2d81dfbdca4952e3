// The program with the importer, as a user runs it, on generated files and the corpus; the
// truth is FFmpeg's own probe and decode of the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/host.h"
#include "run.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

// Runs the program's commands on good and bad media and compares the results with an independent
// probe and decode. `info` supplies the frame count and rate; the frame tests turn these into a
// time for each slot, pick the decoded frame due then and compare it byte for byte with the
// program's raw output. Further tests check that damaged, protected or unsuitable files end in a
// message, and that `formats` prints the expected description. The value here is the time base
// against which the reported ticks per frame are checked.
constexpr int64_t kTicksPerSecond = 705'600'000;

struct Media {
  std::string path;
  uint32_t rate = 0, scale = 0;  // the stream's frame rate, rate / scale; 0: audio only
};

Media Gen(const char* name, uint32_t rate = 0, uint32_t scale = 0) {
  return {testmedia::Generated(name), rate, scale};
}

// A failed run is recorded without stopping the test, since a fatal assertion cannot be used in a
// function that returns a value. The caller gets a null value instead and must check for it before
// reading fields.
nlohmann::json InfoJson(const std::string& path) {
  const auto r = e2e::Tarnwick({"info", path, "--json"});
  EXPECT_EQ(r.exit, 0) << path << ": " << r.err;
  return r.exit == 0 ? nlohmann::json::parse(r.out) : nlohmann::json{};
}

// The result points into the given vector, so the vector must outlive it. Null means there is no
// stream of that type.
const testmedia::StreamInfo* First(const std::vector<testmedia::StreamInfo>& streams,
                                   const char* type) {
  for (const auto& s : streams) {
    if (s.codecType == type) return &s;
  }
  return nullptr;
}

TEST(Importer, InfoAgreesWithFfprobeAndTheImportersArithmetic) {
  const Media files[] = {
      Gen(testmedia::kWmv2Video25, 2500, 100),
      Gen(testmedia::kWmv1Video2997, 30000, 1001),
      Gen(testmedia::kMsmpeg4OddSize, 24000, 1001),
      Gen(testmedia::kWmv2OddHeight5994, 60000, 1001),
      Gen(testmedia::kWmv2Wmav2, 2500, 100),
      Gen(testmedia::kWmav1),
      Gen(testmedia::kWmav2),
      Gen(testmedia::kPcm6),
      {testmedia::Corpus("silence-1.wma"), 0},
      {testmedia::Corpus("asf.wma"), 0},
  };
  for (const auto& m : files) {
    SCOPED_TRACE(m.path);
    const auto j = InfoJson(m.path);
    ASSERT_FALSE(j.is_null());
    EXPECT_EQ(j["host"]["result"], 0);
    const auto streams = testmedia::Probe(m.path);
    const auto* video = First(streams, "video");
    const auto* audio = First(streams, "audio");
    // Fatal on a mismatch, so that the blocks below read the JSON objects only when they exist.
    ASSERT_EQ(j["host"]["video"].is_null(), video == nullptr);
    ASSERT_EQ(j["host"]["audio"].is_null(), audio == nullptr);
    if (video) {
      EXPECT_EQ(j["host"]["video"]["width"], video->width);
      EXPECT_EQ(j["host"]["video"]["height"], video->height);
      // Rate and scale are compared as the pair in the table, unreduced: 2500 over 100 would not
      // match 25 over 1.
      EXPECT_EQ(j["host"]["video"]["rate"], m.rate);
      EXPECT_EQ(j["host"]["video"]["scale"], m.scale);
      const auto times = testmedia::VideoPacketTimesHns(m.path);
      ASSERT_FALSE(times.empty());
      // The frame nearest the last frame's time, counted with the ones before it.
      const int64_t last = *std::max_element(times.begin(), times.end());
      const int64_t unit = int64_t{10'000'000} * m.scale;
      // Rounds the last time to the nearest slot in whole numbers, then adds one for slot 0. At
      // 2500 / 100 with the last frame at 9,600,000 (0.96 s), unit is 1,000,000,000 and the
      // quotient 49 / 2 gives 24, so 25 frames.
      EXPECT_EQ(j["host"]["video"]["frames"], (2 * last * m.rate + unit) / (2 * unit) + 1);
      // The division is exact for the rates in the table: 30000 / 1001 gives 23,543,520 ticks.
      EXPECT_EQ(j["host"]["video"]["ticks_per_frame"], kTicksPerSecond * m.scale / m.rate);
    }
    if (audio) {
      // A source with more than six channels is expected to be reported with six.
      EXPECT_EQ(j["host"]["audio"]["channels"], std::min(audio->channels, 6));
      EXPECT_EQ(j["host"]["audio"]["sample_rate"], double(audio->sampleRate));
      EXPECT_EQ(j["host"]["audio"]["source_sample_fmt"], "s16");
      // Audio-only files are as long as the file says; within a tenth of a second of FFmpeg.
      if (!video) {
        EXPECT_NEAR(double(j["host"]["audio"]["frames"]), audio->duration * audio->sampleRate,
                    0.1 * audio->sampleRate);
      }
    }
  }
}

// The decoded frame that fills host slot n: the one on screen at n / rate (a frame stamped up to
// a millisecond late counts), or the first one before it starts.
size_t FrameOnScreen(const std::vector<int64_t>& times, int64_t n, const Media& m) {
  // The slot's start in units of 100 ns, rounded to nearest by adding half the divisor. Slot 1 at
  // 30000 / 1001 starts at 333,667, about 33.37 ms.
  const int64_t t = (2 * n * 10'000'000 * m.scale + m.rate) / (2 * int64_t{m.rate});
  size_t pick = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    // 10,000 units are one millisecond. The loop does not stop at the first match, so the last
    // frame that qualifies wins; if none does, pick stays at 0, the first frame.
    if (times[i] <= t + 10'000) pick = i;
  }
  return pick;
}

TEST(Importer, RawFramesAreTheFramesTheFetchRulesSelectInEveryOrder) {
  const Media files[] = {Gen(testmedia::kWmv2Video25, 2500, 100),
                         Gen(testmedia::kWmv1Video2997, 30000, 1001),
                         Gen(testmedia::kWmv2Wmav2, 2500, 100)};  // video starts late
  for (const auto& m : files) {
    SCOPED_TRACE(m.path);
    const auto truth = testmedia::DecodeVideo(m.path);
    const auto j = InfoJson(m.path);
    ASSERT_FALSE(j.is_null());
    const int64_t frames = j["host"]["video"]["frames"];
    std::vector<uint8_t> want;
    for (int64_t n = 0; n < frames; ++n) {
      // Neighbouring slots may pick the same decoded frame, and a frame may be picked by none, so
      // the expected data has one picture per slot and not one per decoded frame.
      const auto& f = truth.frames[FrameOnScreen(truth.timesHns, n, m)];
      want.insert(want.end(), f.begin(), f.end());
    }
    const std::string dir = testmedia::TempDir("e2e-frames");
    // The same expected bytes serve all three orders: the raw file must be laid out by slot
    // number, whatever order the frames were fetched in.
    for (const char* order : {"sequential", "random", "reverse"}) {
      const std::string raw = dir + "/" + order + ".bgra";
      const auto r =
          e2e::Tarnwick({"frames", m.path, "--order", order, "--seed", "3", "--raw", raw});
      ASSERT_EQ(r.exit, 0) << order << ": " << r.err;
      const auto got = e2e::ReadFile(raw);
      // Equal sizes keep the iterators below within both buffers.
      ASSERT_EQ(got.size(), want.size()) << order;
      const size_t frameBytes = size_t(truth.width) * truth.height * 4;
      for (int64_t n = 0; n < frames; ++n) {
        ASSERT_TRUE(std::equal(want.begin() + n * frameBytes, want.begin() + (n + 1) * frameBytes,
                               got.begin() + n * frameBytes))
            << order << ": frame " << n;
      }
    }
  }
}

// Dropped frames (variable spacing): every request seeks in reverse order, and a seek lands on the
// frame on screen at that time.
TEST(Importer, ReverseOrderFollowsFrameTimesOnAFileWithDroppedFrames) {
  const std::string path = testmedia::Corpus("elephant.asf");
  const auto truth = testmedia::DecodeVideo(path);
  const auto j = InfoJson(path);
  ASSERT_FALSE(j.is_null());
  const int64_t frames = j["host"]["video"]["frames"];
  // The rate comes from the program's own report here, so slot times follow the rate it claims for
  // this file.
  const Media m{path, j["host"]["video"]["rate"], j["host"]["video"]["scale"]};
  const std::string raw = testmedia::TempDir("e2e-elephant") + "/reverse.bgra";
  const auto r = e2e::Tarnwick({"frames", path, "--order", "reverse", "--raw", raw});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto got = e2e::ReadFile(raw);
  const size_t frameBytes = size_t(truth.width) * truth.height * 4;
  ASSERT_EQ(got.size(), size_t(frames) * frameBytes);
  // Mismatches are counted instead of ending the test at the first, so a failure shows how many
  // slots are wrong and where they begin.
  int64_t wrong = 0, first = -1;
  for (int64_t n = 0; n < frames; ++n) {
    const auto& want = truth.frames[FrameOnScreen(truth.timesHns, n, m)];
    if (!std::equal(want.begin(), want.end(), got.begin() + n * frameBytes)) {
      if (first < 0) first = n;
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "first wrong slot " << first << " of " << frames;
}

TEST(Importer, MalformedAndProtectedFilesGiveTheirMessageNeverACrash) {
  const std::string dir = testmedia::TempDir("e2e-bad");
  const std::string text = dir + "/notes.wmv";
  std::ofstream(text) << "this is not a Windows Media file\n";
  const std::string empty = dir + "/empty.wma";
  std::ofstream(empty).flush();
  const auto whole = e2e::ReadFile(testmedia::Generated(testmedia::kWmv2Wmav2));
  const std::string cut = dir + "/cut.wmv";
  // Only the first third of a good file is kept, so it begins properly and breaks off partway.
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(whole.data()), std::streamsize(whole.size() / 3));
  struct Case {
    std::string path;
    const char* says;  // null: the file may open; it must not crash
  };
  const Case cases[] = {
      {testmedia::Corpus("CWE-835.wma"), "tarnwick: "},
      {testmedia::Protected(testmedia::kWmv2Video25), "the file is protected"},
      {text, "tarnwick: "},
      {empty, "tarnwick: "},
      {cut, nullptr},
  };
  for (const auto& c : cases) {
    // Each file goes through all four commands; the three that produce output are given a path for
    // it below, while `info` needs none.
    for (const char* command : {"info", "frames", "audio", "sheet"}) {
      SCOPED_TRACE(c.path + " " + command);
      std::vector<std::string> args = {command, c.path};
      if (std::string(command) == "audio") args.push_back(dir + "/out.wav");
      if (std::string(command) == "sheet") args.push_back(dir + "/out.png");
      if (std::string(command) == "frames") args.insert(args.end(), {"--raw", dir + "/out.bgra"});
      const auto r = e2e::Tarnwick(args);
      ASSERT_FALSE(r.signaled) << r.err;
      if (c.says != nullptr) {
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
      } else if (r.exit != 0) {
        EXPECT_THAT(r.err, HasSubstr("tarnwick: "));
      }
    }
  }
  // A stream the file lacks is named, not attempted.
  auto r = e2e::Tarnwick({"audio", testmedia::Generated(testmedia::kWmv2Video25), dir + "/a.wav"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.err, HasSubstr("has no audio"));
  r = e2e::Tarnwick({"frames", testmedia::Generated(testmedia::kWmav1), "--out", dir});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.err, HasSubstr("has no video"));
}

TEST(Importer, FormatsShowsTheDescriptionAndTheTypeRecords) {
  const auto r = e2e::Tarnwick({"formats"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Format 0: Windows Media (WMED)"));
  EXPECT_THAT(r.out, HasSubstr("code WMED, flags 0xE008"));
  // The line break is part of the match, so a further extension at the end of the list would fail
  // the test.
  EXPECT_THAT(r.out, HasSubstr("extensions: .wmv .wma .asf .asx\n"));
  EXPECT_THAT(r.out, HasSubstr("Resource IMPT 1000: 00 00 44 45 4D 57 (WMED)"));
  EXPECT_THAT(r.out, HasSubstr("Resource TYPE 1000: 00 00 54 50 4D 49 (IMPT)"));
}

}  // namespace
