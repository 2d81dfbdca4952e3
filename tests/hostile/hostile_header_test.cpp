// Real files whose headers carry values that break plain arithmetic (a sample rate or channel
// count of 0, a frame of no height, a frame too large to allocate): each file goes through the
// whole pipeline on the real engine, and the stream it breaks must be refused with a result code.
// Nothing may crash, and nothing may be left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/media/asf_layout.h"
#include "tests/media/media.h"

namespace {

namespace asf = testmedia::asf;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A copy of generated file `name` with header field `field` set to `value`.
std::string Patched(const std::string& name, const std::string& field, uint64_t value) {
  std::vector<uint8_t> bytes = ReadAll(testmedia::Generated(name));
  asf::Field f{};
  if (!asf::FindField(asf::Describe(bytes), field, &f)) return "";
  asf::Put(bytes, f.at, value, f.width);
  std::string path =
      testmedia::TempDir("hostile") + "/patched" + name.substr(name.find_last_of('.'));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

enum class Expect {
  kFails,         // the open fails with a result code
  kWithoutAudio,  // the open succeeds with the video alone
  kAudioPlays,    // the open succeeds with an audio length taken from the data (3 s of it)
};

struct Case {
  const char* label;
  const char* file;
  const char* field;
  uint64_t value;
  Expect expect;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class HostileHeader : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { testmedia::UseCache(testmedia::TempDir("hostile-cache")); }
  hostkit::Host host{&xImportEntry};
};

TEST_P(HostileHeader, RefusedWithAResultCode) {
  const Case& c = GetParam();
  const std::string path = Patched(c.file, c.field, c.value);
  ASSERT_FALSE(path.empty()) << "no field " << c.field << " in " << c.file;
  ASSERT_EQ(host.Startup(), kImportDone);
  hostkit::File file(path);
  const ImportResult opened = host.Open(file);
  if (c.expect == Expect::kFails) {
    EXPECT_NE(opened, kImportDone);
    EXPECT_EQ(file.privateData, nullptr);
    if (file.privateData) host.Close(file);
  } else if (c.expect == Expect::kAudioPlays) {
    ASSERT_EQ(opened, kImportDone);
    ASSERT_EQ(host.FileInfo(file), kImportDone);
    EXPECT_TRUE(file.info.hasAudio);
    const int64_t frames = file.info.audioFrames;
    EXPECT_GT(frames, 44100 * 2.5);
    EXPECT_LT(frames, 44100 * 10);  // FFmpeg's stamps under a huge preroll run a little long
    EXPECT_EQ(host.Close(file), kImportDone);
  } else {
    ASSERT_EQ(opened, kImportDone);
    ASSERT_EQ(host.FileInfo(file), kImportDone);
    EXPECT_TRUE(file.info.hasVideo);
    EXPECT_FALSE(file.info.hasAudio);
    EXPECT_EQ(host.FetchFrame(file, 3).result, kImportDone);
    EXPECT_NE(host.ReadAudio(file, 0, 1024, 2).result, kImportDone);
    EXPECT_EQ(host.Close(file), kImportDone);
  }
  EXPECT_EQ(host.Shutdown(), kImportDone);
  EXPECT_TRUE(host.Problems().empty());
  const auto stats = wmsdk::engine::GetStats();
  EXPECT_EQ(stats.liveReaders, 0);
  EXPECT_EQ(stats.liveSamples, 0);
  EXPECT_EQ(stats.liveIndexers, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileHeader,
    testing::Values(
        Case{"SampleRateZero", testmedia::kWmav1, "audio sample rate", 0, Expect::kFails},
        Case{"SampleRateHuge", testmedia::kWmav1, "audio sample rate", 0xFFFFFFFF, Expect::kFails},
        // PCM decoders take any rate: one past what audio carries must still be refused.
        Case{"PcmSampleRatePastTheBound", testmedia::kPcm24, "audio sample rate", 768'001,
             Expect::kFails},
        Case{"PcmSampleRateHundredsOfMegahertz", testmedia::kPcm6, "audio sample rate", 741'562'627,
             Expect::kFails},
        Case{"ChannelsZero", testmedia::kWmav1, "audio channels", 0, Expect::kFails},
        Case{"ChannelsHuge", testmedia::kPcm6, "audio channels", 0xFFFF, Expect::kFails},
        // Values the audio decoder refuses: the file plays as video (its reads once met a
        // decoder that was never opened).
        Case{"AudioByteRateHugeBesideVideo", testmedia::kWmv2Wmav2, "audio bytes per second",
             0x7FFFFFFF, Expect::kWithoutAudio},
        Case{"AudioBlockAlignZeroBesideVideo", testmedia::kWmv2Wmav2, "audio block align", 0,
             Expect::kWithoutAudio},
        // FFmpeg refuses the whole file for this one.
        Case{"AudioRateZeroBesideVideo", testmedia::kWmv2Wmav2, "audio sample rate", 0,
             Expect::kFails},
        Case{"AudioChannelsZeroBesideVideo", testmedia::kWmv2Wmav2, "audio channels", 0,
             Expect::kWithoutAudio},
        // Durations beyond 64-bit arithmetic count as none stated: the data's own length.
        Case{"PlayDurationHuge", testmedia::kWmav1, "play duration", 0xFFFFFFFFFFFFFFF0,
             Expect::kAudioPlays},
        // Days stated for seconds of data: the data's end is believed, not days of silence.
        Case{"PlayDurationDays", testmedia::kWmav1, "play duration", 1'000'000'000'000,
             Expect::kAudioPlays},
        Case{"PrerollHuge", testmedia::kWmav1, "preroll", 0x7FFFFFFFFFFFFFFF, Expect::kAudioPlays},
        Case{"HeightZero", testmedia::kWmv1OddHeight, "bitmap height", 0, Expect::kFails},
        Case{"WidthZero", testmedia::kWmv1OddHeight, "bitmap width", 0, Expect::kFails},
        Case{"WidthHuge", testmedia::kWmv1OddHeight, "bitmap width", 0x7FFFFFFF, Expect::kFails},
        Case{"HeightHuge", testmedia::kWmv1OddHeight, "bitmap height", 0x7FFFFFFF, Expect::kFails},
        Case{"WidthTimesHeightOverflows", testmedia::kWmv1OddHeight, "bitmap width", 0x10000,
             Expect::kFails}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.label; });

// A header that states another width than the decoded frames have: frames are scaled to the
// stated size, into samples that hold exactly that size (the scaler's vector code once stored
// past the end of the sample: the allocator then aborts a later call; the scaler is not built
// with the sanitizers, so they do not see it, valgrind does).
TEST(HostileFrames, HeaderWidthUnlikeTheFramesScalesWithinTheSample) {
  testmedia::UseCache(testmedia::TempDir("hostile-width-cache"));
  for (uint64_t width : {22, 42, 156, 300}) {
    const std::string path = Patched(testmedia::kWmv1OddHeight, "bitmap width", width);
    hostkit::Host host{&xImportEntry};
    ASSERT_EQ(host.Startup(), kImportDone);
    hostkit::File file(path);
    ASSERT_EQ(host.Open(file), kImportDone) << width;
    ASSERT_EQ(host.FileInfo(file), kImportDone);
    EXPECT_EQ(int32_t{file.info.width}, int32_t(width));  // a packed field: copy it
    for (int64_t n : {0, 1, 2, 25, 49, 10}) {
      hostkit::FetchResult r = host.FetchFrame(file, n);
      ASSERT_EQ(r.result, kImportDone) << width << " frame " << n;
      ASSERT_TRUE(r.frame);
      EXPECT_EQ(r.frame->width(), int32_t(width));
      EXPECT_EQ(r.frame->height(), 121);
    }
    EXPECT_EQ(host.Close(file), kImportDone);
    EXPECT_EQ(host.Shutdown(), kImportDone);
    EXPECT_TRUE(host.Problems().empty());
  }
  EXPECT_EQ(wmsdk::engine::GetStats().liveSamples, 0);
}

// A file cut short while it is open (rewritten by another program, say): reads past the new end
// fail or end, nothing crashes, and a reopen sees the shorter file.
TEST(HostileFiles, FileCutWhileOpen) {
  testmedia::UseCache(testmedia::TempDir("hostile-cut-cache"));
  const std::string path = testmedia::TempDir("hostile-cut") + "/cut.wmv";
  std::vector<uint8_t> bytes = ReadAll(testmedia::Generated(testmedia::kWmv2Wmav2));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  hostkit::Host host{&xImportEntry};
  ASSERT_EQ(host.Startup(), kImportDone);
  hostkit::File file(path);
  ASSERT_EQ(host.Open(file), kImportDone);
  ASSERT_EQ(host.FileInfo(file), kImportDone);
  ASSERT_EQ(host.FetchFrame(file, 0).result, kImportDone);
  ASSERT_EQ(host.ReadAudio(file, 0, 4096).result, kImportDone);

  ASSERT_EQ(::truncate(path.c_str(), off_t(bytes.size() / 3)), 0);
  for (int64_t n : {70, 10, 40, 75, 1}) host.FetchFrame(file, n);
  const int64_t frames = file.info.audioFrames;
  for (int64_t at = 4096; at < frames; at += 4096) {
    const hostkit::AudioResult a = host.ReadAudio(file, at, 4096);
    EXPECT_FALSE(a.overrun);
  }
  ASSERT_EQ(host.Release(file), kImportDone);
  // Opened again, it is the shorter file: its frames end sooner.
  ASSERT_EQ(host.Open(file), kImportDone);
  ASSERT_EQ(host.FileInfo(file), kImportDone);
  const uint32_t duration = file.info.videoDuration, scale = file.info.videoScale;
  EXPECT_LT(duration / scale, 60u);
  EXPECT_EQ(host.FetchFrame(file, 5).result, kImportDone);
  EXPECT_EQ(host.Close(file), kImportDone);
  EXPECT_EQ(host.Shutdown(), kImportDone);
  EXPECT_TRUE(host.Problems().empty());
  const auto stats = wmsdk::engine::GetStats();
  EXPECT_EQ(stats.liveReaders, 0);
  EXPECT_EQ(stats.liveSamples, 0);
}

// Frame durations above 100 s would make the frame rate (in hundredths) 0 and every fetch divide
// by it: frames that far apart fail the open with 29; a stated frame time that long is not
// believed, and the frames' own spacing is measured instead. So too for 2^63 - 1 (a sweep find),
// which the engine's own sums of a time and a spacing overflowed on.
TEST(HostileTiming, FrameDurationsAboveAHundredSeconds) {
  testmedia::UseCache(testmedia::TempDir("hostile-timing-cache"));
  const std::string slow = testmedia::TempDir("hostile-timing") + "/slow.wmv";
  testmedia::MadeBy(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=1:duration=3 "
      "-vf setpts=N*200/TB -fps_mode passthrough -c:v wmv2 -b:v 300k -f asf {out}",
      slow);
  hostkit::Host host{&xImportEntry};
  ASSERT_EQ(host.Startup(), kImportDone);
  hostkit::File apart(slow);
  EXPECT_EQ(host.Open(apart), kImportNoDuration);
  EXPECT_EQ(apart.privateData, nullptr);

  for (const int64_t spacing : {int64_t{2'000'000'000}, INT64_MAX}) {  // 200 s, 2^63 - 1
    testmedia::StreamExtras extras;
    extras.avgTimePerFrame = spacing;
    hostkit::File told(testmedia::WithExtras(testmedia::kWmv1OddHeight, extras));
    ASSERT_EQ(host.Open(told), kImportDone) << spacing;
    ASSERT_EQ(host.FileInfo(told), kImportDone);
    const uint32_t rate = told.info.videoRate, scale = told.info.videoScale;
    EXPECT_EQ(rate, 2500u) << spacing;
    EXPECT_EQ(scale, 100u) << spacing;
    const int64_t frames = int64_t(told.info.videoDuration / scale);
    for (int64_t n : {int64_t{30}, frames - 1, int64_t{0}})
      EXPECT_EQ(host.FetchFrame(told, n).result, kImportDone) << spacing << ": frame " << n;
    EXPECT_EQ(host.Close(told), kImportDone);
  }
  EXPECT_EQ(host.Shutdown(), kImportDone);
  EXPECT_EQ(wmsdk::engine::GetStats().liveReaders, 0);
}

}  // namespace
