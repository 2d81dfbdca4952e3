// Sequential reads of an indexed file decode on two decoders, each on alternate runs of groups of
// pictures: the frames and their times are those of one decoder, every call that moves the reader
// stops both, and fewer than three processors keep to one.
#include "engine/decode/leapfrog.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/decode/scale.h"
#include "engine/engine.h"
#include "engine/index/frame_index.h"
#include "engine/utf16_path.h"
#include "tests/engine_reader/reader_support.h"
#include "tests/media/media.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace readertest;
using wmsdk::engine::GetStats;

class Leapfrogging : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CACHE_HOME", testmedia::TempDir("leapfrog-cache").c_str(), 1);
    wmsdk::engine::ClearFrameIndexCache();
  }
  void TearDown() override { wmsdk::engine::ClearFrameIndexCache(); }

  static void Index(const std::string& path, uint16_t stream) {
    std::string error;
    ASSERT_TRUE(wmsdk::engine::BuildFrameIndex(path, stream, nullptr, &error)) << error;
  }
  static bool TwoDecodersAllowed() {
    return wmsdk::engine::AvailableProcessors() >= wmsdk::engine::kLeapfrogMinProcessors;
  }
};

void ExpectSame(const std::vector<Sample>& got, const std::vector<Sample>& want,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].time, want[i].time) << what << " frame " << i;
    ASSERT_EQ(got[i].duration, want[i].duration) << what << " frame " << i;
    ASSERT_EQ(got[i].flags, want[i].flags) << what << " frame " << i;
    ASSERT_EQ(got[i].bytes, want[i].bytes) << what << " frame " << i;
  }
}

// Eight seconds of video in groups of `gop` pictures, made once per test run.
std::string Made(const std::string& name, const std::string& codec, int gop,
                 const std::string& size = "160x120") {
  const std::string path = testmedia::TempDir("leapfrog-media") + "/" + name;
  EXPECT_EQ(testmedia::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                           ":rate=25 -t 8 -c:v " + codec + " -g " + std::to_string(gop) + " -y '" +
                           path + "'"),
            0);
  return path;
}

// A copy of `path` with bytes in the middle of its data overwritten.
std::string Damaged(const std::string& path) {
  const std::string copy = path + ".damaged.wmv";
  std::vector<uint8_t> bytes = testmedia::ReadAll(path);
  std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2), 2900, uint8_t{0xff});
  testmedia::WriteAll(copy, bytes);
  return copy;
}

TEST_F(Leapfrogging, GivesTheFramesOfOneDecoder) {
  struct Case {
    std::string path;
    bool engages;  // more than one run of groups after the first key frame ahead
  };
  const std::string wmv8 = Made("wmv2.wmv", "wmv2", 12);
  const Case cases[] = {
      {wmv8, true},
      {Made("wmv1.wmv", "wmv1", 12), true},
      {Made("msmpeg4.asf", "msmpeg4", 12, "175x97"), true},
      // WMV 8 whose key frames lean on the pictures before them: each run starts as a seek does.
      {Made("wmv2-loop.wmv", "wmv2 -flags +loop", 12), true},
      {testmedia::Corpus("wmv2-160x112-wmavoice-8k.wmv"), true},
      {Made("wmv2-one-group.wmv", "wmv2", 250), false},
      // A damaged packet in mid-stream: the frames it held are not the index's, and from there
      // one decoder goes on.
      {Damaged(wmv8), true},
  };
  for (const Case& c : cases) {
    wmsdk::engine::ClearFrameIndexCache();
    std::vector<Sample> truth;
    uint16_t stream = 0;
    {
      auto reader = OpenOrFail(c.path);
      stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
      truth = ReadAll(reader.Get(), stream);  // no index: one decoder
    }
    ASSERT_GT(truth.size(), 2u) << c.path;
    Index(c.path, stream);
    const int64_t before = GetStats().leapfrogFrames;
    auto reader = OpenOrFail(c.path);
    ExpectSame(ReadAll(reader.Get(), stream), truth, c.path);
    const int64_t given = GetStats().leapfrogFrames - before;
    if (c.engages && TwoDecodersAllowed()) {
      EXPECT_GT(given, 0) << c.path;
    } else {
      EXPECT_EQ(given, 0) << c.path;
    }
  }
}

TEST_F(Leapfrogging, EveryCallThatMovesTheReaderStopsBothDecoders) {
  const std::string path = Made("wmv2.wmv", "wmv2", 12);
  std::vector<Sample> truth;
  uint16_t stream = 0;
  {
    auto reader = OpenOrFail(path);
    stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    truth = ReadAll(reader.Get(), stream);
  }
  const size_t n = truth.size();
  ASSERT_EQ(n, 200u);
  Index(path, stream);
  const auto plays = [&](IWMSyncReader* reader, size_t first, size_t count) {
    for (size_t i = first; i < std::min(first + count, n); ++i) {
      auto s = Next(reader, stream);
      ASSERT_TRUE(s) << "frame " << i;
      ASSERT_EQ(s->time, truth[i].time) << "frame " << i;
      ASSERT_EQ(s->bytes, truth[i].bytes) << "frame " << i;
    }
  };
  const auto before = GetStats();
  {
    auto reader = OpenOrFail(path);
    // Far enough into playback that both decoders are on runs ahead, then a range: forwards,
    // into what was decoded ahead, backwards, to the end.
    plays(reader.Get(), 0, 60);
    for (size_t at : {size_t{120}, size_t{118}, size_t{10}, size_t{0}, n - 4}) {
      ASSERT_EQ(reader->SetRange(truth[at].time, 0), S_OK);
      plays(reader.Get(), at, 60);
    }
    HRESULT hr = S_OK;
    EXPECT_FALSE(Next(reader.Get(), stream, &hr));
    EXPECT_EQ(hr, NS_E_NO_MORE_SAMPLES);
    // A switch of mode and back starts at the range.
    ASSERT_EQ(reader->SetRange(truth[10].time, 0), S_OK);
    plays(reader.Get(), 10, 60);
    ASSERT_EQ(reader->SetReadStreamSamples(stream, 1), S_OK);
    ASSERT_TRUE(Next(reader.Get(), stream));
    ASSERT_EQ(reader->SetReadStreamSamples(stream, 0), S_OK);
    plays(reader.Get(), 10, 60);
    // Closed mid-playback, then opened again: from the start.
    ASSERT_EQ(reader->Close(), S_OK);
    EXPECT_EQ(GetStats().leapfrogDecoders, before.leapfrogDecoders);
    ASSERT_EQ(reader->Open(wmsdk::engine::Utf16FromPath(path).c_str()), S_OK);
    plays(reader.Get(), 0, 60);
  }  // released while both decode ahead
  const auto after = GetStats();
  EXPECT_EQ(after.leapfrogDecoders, before.leapfrogDecoders);
  EXPECT_EQ(after.liveReaders, before.liveReaders);
  EXPECT_EQ(after.openReaders, before.openReaders);
  EXPECT_EQ(after.liveSamples, before.liveSamples);
  if (TwoDecodersAllowed()) {
    EXPECT_GT(after.leapfrogFrames, before.leapfrogFrames);
  }
}

TEST_F(Leapfrogging, FewerThanThreeProcessorsKeepToOneDecoder) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  const std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  {
    auto reader = OpenOrFail(path);
    const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    Index(path, stream);
    const int64_t before = GetStats().leapfrogFrames;
    EXPECT_GT(ReadAll(reader.Get(), stream).size(), 60u);
    EXPECT_EQ(GetStats().leapfrogFrames, before);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

// A stream of frames by number: frame i at time 10 i, a key frame every `gop`; a source seeks to
// a key frame and reads on. One made with `wrongAt` gives a wrong time there.
struct Stream {
  int frames = 40;
  int gop = 5;
};

class FakeSource final : public wmsdk::engine::LeapfrogSource {
 public:
  FakeSource(Stream s, int wrongAt) : s_(s), wrongAt_(wrongAt) {}
  bool Seek(int64_t key, AVFrame* out) override {
    at_ = static_cast<int>(key / 10);
    return Next(out);
  }
  bool Next(AVFrame* out) override {
    if (at_ >= s_.frames) return false;
    out->width = out->height = 16;
    out->format = AV_PIX_FMT_GRAY8;
    if (av_frame_get_buffer(out, 0) < 0) return false;
    out->pts = at_ == wrongAt_ ? 10 * at_ + 1 : 10 * at_;
    out->key_frame = at_ % s_.gop == 0;
    ++at_;
    return true;
  }

 private:
  Stream s_;
  int wrongAt_;
  int at_ = 0;
};

std::vector<wmsdk::engine::LeapfrogRun> RunsOf(Stream s, int first, int groupsPerRun) {
  std::vector<wmsdk::engine::LeapfrogRun> runs;
  for (int i = first; i < s.frames;) {
    auto& run = runs.emplace_back();
    run.key = 10 * i;
    for (int end = std::min(s.frames, i + groupsPerRun * s.gop); i < end; ++i)
      run.times.push_back(10 * i);
  }
  runs.back().last = true;
  return runs;
}

TEST(Leapfrog, TakesRunsInOrderAndGoesOnAloneWhereTheIndexIsWrong) {
  struct Case {
    const char* what;
    int wrongAt;       // a frame the two decoders give a wrong time (-1: none)
    int extraFrames;   // the stream runs on past what the runs foretell
    size_t laneBytes;  // one frame held, or many
    int sources;       // decoders made: the two, and one going on alone
  };
  const Case cases[] = {
      {"as foretold", -1, 0, 1 << 20, 2},
      {"one frame held each", -1, 0, 1, 2},
      {"a wrong time inside a run", 27, 0, 1 << 20, 3},
      {"a wrong time at a run's key frame", 15, 0, 1, 3},
      {"frames past the last run", -1, 3, 1 << 20, 3},
  };
  const Stream foretold{.frames = 40, .gop = 5};
  for (const Case& c : cases) {
    Stream actual = foretold;
    actual.frames += c.extraFrames;
    std::atomic<int> made{0};
    {
      wmsdk::engine::Leapfrog leap(RunsOf(foretold, 5, 2), c.laneBytes, [&] {
        // The two see the surprise; the one going on alone gives what the stream holds.
        return std::make_unique<FakeSource>(actual, made++ < 2 ? c.wrongAt : -1);
      });
      AVFrame* f = av_frame_alloc();
      int64_t expect = 50;
      while (leap.Take(f)) {
        ASSERT_EQ(f->pts, expect) << c.what;
        expect += 10;
        av_frame_unref(f);
      }
      av_frame_free(&f);
      EXPECT_EQ(expect, 10 * actual.frames) << c.what;
      EXPECT_FALSE(leap.StoppedAtStart()) << c.what;
    }
    EXPECT_EQ(made.load(), c.sources) << c.what;
  }
}

TEST(Leapfrog, ASurpriseBeforeAnyFrameLeavesItToTheDecoderBefore) {
  const Stream s{.frames = 40, .gop = 5};
  wmsdk::engine::Leapfrog leap(RunsOf(s, 5, 2), 1 << 20,
                               [s] { return std::make_unique<FakeSource>(s, 5); });
  AVFrame* f = av_frame_alloc();
  EXPECT_FALSE(leap.Take(f));
  EXPECT_TRUE(leap.StoppedAtStart());
  av_frame_free(&f);
}

TEST(Leapfrog, ACancelWakesATakeAndEndsIt) {
  const Stream s{.frames = 400, .gop = 5};
  wmsdk::engine::Leapfrog leap(RunsOf(s, 0, 1), 1,
                               [s] { return std::make_unique<FakeSource>(s, -1); });
  AVFrame* f = av_frame_alloc();
  ASSERT_TRUE(leap.Take(f));
  av_frame_unref(f);
  leap.Cancel();
  EXPECT_FALSE(leap.Take(f));
  av_frame_free(&f);
}

}  // namespace
