// Frames and audio through xImportEntry and the host kit, on real files and the real engine,
// against FFmpeg's own decode of the same files.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/delivery_engine/delivery_fixture.h"
#include "tests/media/media.h"
#include "wide/wide.h"

namespace {

using deliverytest::DeliveryEngine;

// ---- Video whose frames are evenly spaced from time 0: frame N is the N-th decoded frame ----

class EvenVideo : public DeliveryEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(EvenVideo, SequentialPlaybackNeverSeeksAndMatchesFfmpeg) {
  const std::string path = testmedia::Generated(GetParam());
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  host.SetRowPadding(8);
  host.SetFillFrames(true);
  Open(path);
  ASSERT_EQ(int64_t(truth.frames.size()), FrameCount());
  wmsdk::engine::ResetStats();
  ASSERT_EQ(truth.frames[0], Frame(0));
  // The open leaves the reader at the start; the engine moves there at its first read.
  const int64_t openSeek = wmsdk::engine::GetStats().seeks;
  EXPECT_LE(openSeek, 1);
  for (int64_t n = 1; n < FrameCount(); ++n) ASSERT_EQ(truth.frames[n], Frame(n)) << "frame " << n;
  EXPECT_EQ(0, wmsdk::engine::GetStats().setRangeCalls);
  EXPECT_EQ(openSeek, wmsdk::engine::GetStats().seeks);
  EXPECT_EQ(size_t(FrameCount()), host.CacheSize());
}

TEST_P(EvenVideo, ReverseAndRandomOrderGiveTheSameFrames) {
  const std::string path = testmedia::Generated(GetParam());
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  Open(path);
  // What playback shows, slot by slot, on this same open: every later order shows the same.
  std::vector<std::vector<uint8_t>> played;
  for (int64_t n = 0; n < FrameCount(); ++n) played.push_back(Frame(n));
  std::vector<int64_t> order;
  for (int64_t n = FrameCount() - 1; n >= 0; --n) order.push_back(n);
  std::vector<int64_t> shuffled = order;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  order.insert(order.end(), shuffled.begin(), shuffled.end());
  for (int64_t n : order) {
    const std::vector<uint8_t> got = Frame(n);
    ASSERT_EQ(played[size_t(n)], got) << "frame " << n << " differs from playback's";
    ASSERT_EQ(truth.frames[n], got) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, EvenVideo,
                         ::testing::Values(testmedia::kWmv2Video25, testmedia::kWmv1Video2997,
                                           testmedia::kMsmpeg4OddSize,
                                           testmedia::kWmv2OddHeight5994),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string name = p.param;
                           name = name.substr(0, name.find('.'));
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(c); },
                               '_');
                           return name;
                         });

// A long group of pictures: a seek decodes on from the key frame before it.
TEST_F(DeliveryEngine, SeeksInsideALongGroupOfPictures) {
  const std::string path = testmedia::Generated(testmedia::kWmv2LongGop);
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  Open(path);
  ASSERT_EQ(int64_t(truth.frames.size()), FrameCount());
  for (int64_t n : {int64_t(240), int64_t(7), FrameCount() - 1, int64_t(249), int64_t(250),
                    int64_t(0), int64_t(131)})
    ASSERT_EQ(truth.frames[n], Frame(n)) << "frame " << n;
}

// Past the last frame the last frame stands in; a time before the start is the first frame.
TEST_F(DeliveryEngine, FramesOutsideTheFileAreItsEnds) {
  const std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  Open(path);
  for (int64_t n : {FrameCount(), FrameCount() + 3, FrameCount() + 1000})
    ASSERT_EQ(truth.frames.back(), Frame(n)) << "frame " << n;
  hostkit::FetchResult r = host.FetchAt(*file, -5000);
  ASSERT_EQ(kImportDone, r.result);
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(truth.frames.front(), r.frame->Upright());
}

// A stream of one picture that states no rate: one slot, the picture on screen for the file's
// length, and the audio beside it to its end.
TEST_F(DeliveryEngine, OnePictureIsOneSlotForTheWholeFile) {
  const std::string path = testmedia::Generated(testmedia::kWmv2OnePicture);
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  ASSERT_EQ(truth.frames.size(), 1u);
  Open(path);
  ASSERT_EQ(FrameCount(), 1);
  const double slot = double(file->info.videoScale) / file->info.videoRate;
  EXPECT_NEAR(slot, 1.067, 0.05);  // the file's length
  for (int64_t n : {0, 1, 7}) ASSERT_EQ(truth.frames[0], Frame(n)) << "frame " << n;
  ASSERT_TRUE(file->info.hasAudio);
  const int64_t length = file->info.audioFrames;
  EXPECT_GE(length, 22050);
  const hostkit::AudioResult r = host.ReadAudio(*file, 0, uint32_t(length));
  ASSERT_EQ(kImportDone, r.result);
  float loudest = 0;
  for (size_t i = size_t(length) - 2000; i < size_t(length) - 1000; ++i)
    loudest = std::max(loudest, std::abs(r.channels[0][i]));
  EXPECT_GT(loudest, 0.05f);  // the tone runs on to the end
}

// A file past 4 GiB: offsets past 32 bits in its header, its packets, the frame index. Three
// minutes of 7.1 PCM at 768 kHz beside small video make 4.75 GB (about 20 s to write here, a
// minute for the whole test); it is disabled so the suite does not pay for it. Run it with
// --gtest_also_run_disabled_tests --gtest_filter='*PastFourGibibytes*' given to
// build/tests/delivery_engine/delivery_engine_test.
TEST_F(DeliveryEngine, DISABLED_AFilePastFourGibibytesDeliversItsEnds) {
  const std::string dir = testmedia::TempDir("past-4-gib");
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code error;  // Windows keeps a file still open, as after a failed check
      std::filesystem::remove_all(dir, error);
    }
  } remove{dir};
  const std::string path = dir + "/past-4-gib.wmv";
  testmedia::MadeBy(
      "ffmpeg -nostdin -v error -y -f lavfi -i "
      "testsrc2=size=64x48:rate=25:duration=180 -f lavfi -i "
      "anoisesrc=r=768000:d=180:a=0.1 -filter_complex "
      "'[1:a]aformat=channel_layouts=7.1:sample_fmts=s32[a]' -map 0:v "
      "-map '[a]' -c:v wmv2 -b:v 100k -c:a pcm_s32le -f asf {out}",
      path);
  ASSERT_GT(std::filesystem::file_size(path), uint64_t{1} << 32);
  Open(path);
  ASSERT_EQ(4500, FrameCount());
  ASSERT_TRUE(file->info.hasAudio);
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);  // 4500 x 12 KiB
  ASSERT_EQ(truth.frames.size(), 4500u);
  for (int64_t n : {FrameCount() - 1, FrameCount() / 2, int64_t{0}, FrameCount() - 2})
    ASSERT_EQ(truth.frames[size_t(n)], Frame(n)) << "frame " << n;
  // The last audio block, read after the frames moved the other reader, carries the noise.
  const int64_t length = file->info.audioFrames;
  ASSERT_GT(length, 4096);
  const hostkit::AudioResult r = host.ReadAudio(*file, length - 4096, 4096);
  ASSERT_EQ(kImportDone, r.result);
  float loudest = 0;
  for (const auto& channel : r.channels)
    for (float x : channel) loudest = std::max(loudest, std::abs(x));
  EXPECT_GT(loudest, 0.01f);
  host.Close(*file);  // before the file is removed: Windows removes no open file
  file.reset();
}

// ---- Other files: each delivered frame is the one the fetch rules pick over the frame times ----

// What frame n shows, over the file's own frame times: the last frame stamped at or before its
// start plus a millisecond (stamps run late), the first for a time before it, the last frame's
// for a frame past the end; whether a seek or reading on reaches it.
class FetchModel {
 public:
  // Frames per second: rate / scale, as reported.
  FetchModel(std::vector<int64_t> times, uint32_t rate, uint32_t scale, int64_t frameCount)
      : times_(std::move(times)), rate_(rate), scale_(scale), count_(frameCount) {}

  // The decoded frame that a request for host frame n delivers.
  size_t Fetch(int64_t n) const {
    n = std::min(n, count_ - 1);
    const int64_t start =
        int64_t((wide::I128(n) * 20000000 * scale_ + rate_) / (2 * wide::I128(rate_)));
    size_t shown = 0;
    for (size_t j = 0; j < times_.size(); ++j)
      if (times_[j] <= start + 10000) shown = j;
    return shown;
  }

 private:
  std::vector<int64_t> times_;
  uint32_t rate_, scale_;
  int64_t count_;
};

struct Irregular {
  const char* name;
  const char* file;
  bool generated;  // else a corpus file
};

void PrintTo(const Irregular& i, std::ostream* os) { *os << i.file; }

class IrregularVideo : public DeliveryEngine, public ::testing::WithParamInterface<Irregular> {};

// Each slot shows the picture the rule picks, and the same one whether playback, a jump, random
// or reverse order reaches it.
TEST_P(IrregularVideo, EveryFrameIsTheOneTheFetchRulesSelect) {
  const std::string path = GetParam().generated ? testmedia::Generated(GetParam().file)
                                                : testmedia::Corpus(GetParam().file);
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  Open(path);
  ASSERT_GT(FrameCount(), 0);
  FetchModel model(truth.timesHns, file->info.videoRate, file->info.videoScale, FrameCount());
  // Sequential from the start, then a few jumps back and ahead, and reading on after them.
  std::vector<int64_t> order;
  for (int64_t n = 0; n < FrameCount(); ++n) order.push_back(n);
  for (int64_t n : {int64_t(3), FrameCount() / 2, FrameCount() / 2 + 3, FrameCount() / 2 + 4,
                    FrameCount() / 2 + 6, int64_t(0), int64_t(1)})
    order.push_back(n);
  std::vector<int64_t> backwards;
  for (int64_t n = FrameCount() - 1; n >= 0; --n) backwards.push_back(n);
  order.insert(order.end(), backwards.begin(), backwards.end());
  std::shuffle(backwards.begin(), backwards.end(), std::mt19937(3));
  order.insert(order.end(), backwards.begin(), backwards.end());
  std::vector<std::vector<uint8_t>> played(static_cast<size_t>(FrameCount()));
  for (size_t i = 0; i < order.size(); ++i) {
    const int64_t n = order[i];
    const size_t j = model.Fetch(n);
    ASSERT_LT(j, truth.frames.size());
    const std::vector<uint8_t> got = Frame(n);
    ASSERT_EQ(truth.frames[j], got) << "frame " << n << " (request " << i << ") should be "
                                    << "decoded frame " << j;
    if (i < size_t(FrameCount())) played[size_t(n)] = got;
    ASSERT_EQ(played[size_t(n)], got) << "frame " << n << " differs from playback's";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, IrregularVideo,
    ::testing::Values(Irregular{"VideoStartsLate", testmedia::kWmv2Wmav2, true},
                      Irregular{"DroppedFrames", "elephant.asf", false},
                      Irregular{"StampsRoundedUp", testmedia::kWmv2LateStamps, true},
                      Irregular{"AlternatingSpacing", testmedia::kWmv2AlternatingSpacing, true}),
    [](const ::testing::TestParamInfo<Irregular>& p) { return std::string(p.param.name); });

// ---- Audio ----

// A file's name as a test's: without its extension, and every character but letters and digits
// an underscore.
std::string TestName(std::string file) {
  file = file.substr(0, file.rfind('.'));
  std::replace_if(
      file.begin(), file.end(), [](char c) { return !std::isalnum(c); }, '_');
  return file;
}

struct AudioCase {
  const char* name;
  bool generated;
  uint32_t sampleType;  // what the reader delivers; 24-bit sources keep their precision
};

class AudioTruth : public DeliveryEngine {
 protected:
  // FFmpeg's decode in the host's channel order, placed at the stream's start: its 16-bit
  // decode x 2^-15 for 16-bit sources, its float decode for 24-bit ones (both exact). The last
  // `dropped` sample frames of it are not the reader's (a cut file's last frame).
  void Expect(const std::string& path, uint32_t wantedType, int64_t dropped = 0) {
    const bool wide = wantedType == kSampleInt24;
    std::vector<float> truth;
    if (wide) {
      truth = testmedia::DecodeAudioF32(path);
    } else {
      for (int16_t v : testmedia::DecodeAudioS16(path)) truth.push_back(float(v) * 0x1p-15f);
    }
    int sourceChannels = 0, rate = 0;
    double start = 0;
    for (const testmedia::StreamInfo& s : testmedia::Probe(path))
      if (s.codecType == "audio") {
        sourceChannels = s.channels;
        rate = s.sampleRate;
        start = s.startTime;
        // A decoder's float samples lose what 24 bits do not hold (the reader's type), and the
        // mix of speakers rounds once more: two steps of 24 bits.
        tolerance = wide && s.codecName.rfind("pcm_", 0) != 0 ? 0x1p-22f : 0.0f;
        // Where the C runtime rounds otherwise, the steps it may (media.h).
        tolerance += float(testmedia::SampleSteps(s.codecName)) * 0x1p-15f;
        break;
      }
    ASSERT_GT(sourceChannels, 0);
    const float reportedRate = file->info.audioSampleRate;  // packed: copied, not bound
    ASSERT_EQ(float(rate), reportedRate);
    const uint32_t sampleType = file->info.audioSampleType;
    ASSERT_EQ(wantedType, sampleType);
    channels = int(file->info.audioChannels);
    // Left, right, back left, back right, centre, low frequency. What has no host channel goes
    // into the nearest: 7.1's side pair shares the surrounds with the back pair (-3 dB each),
    // 6.1's back centre is split between the surrounds (-3 dB into each).
    struct In {
      int source;
      float gain;
    };
    constexpr float g = 0.70710678f;
    std::vector<std::vector<In>> mix;
    if (sourceChannels == 8)  // FL FR FC LFE BL BR SL SR
      mix = {{{0, 1}}, {{1, 1}}, {{4, g}, {6, g}}, {{5, g}, {7, g}}, {{2, 1}}, {{3, 1}}};
    else if (sourceChannels == 7)  // FL FR FC LFE BC SL SR
      mix = {{{0, 1}}, {{1, 1}}, {{5, 1}, {4, g}}, {{6, 1}, {4, g}}, {{2, 1}}, {{3, 1}}};
    else if (sourceChannels == 6)  // FL FR FC LFE BL BR
      mix = {{{0, 1}}, {{1, 1}}, {{4, 1}}, {{5, 1}}, {{2, 1}}, {{3, 1}}};
    else
      for (int c = 0; c < sourceChannels; ++c) mix.push_back({{c, 1}});
    ASSERT_EQ(std::min(sourceChannels, 6), channels);
    total = file->info.audioFrames;
    offset = std::llround(start * rate);
    sourceFrames = int64_t(truth.size()) / sourceChannels - dropped;
    expected.assign(size_t(channels), std::vector<float>(size_t(total), 0.0f));
    for (int c = 0; c < channels; ++c)
      for (int64_t k = std::max<int64_t>(offset, 0); k < total && k - offset < sourceFrames; ++k) {
        float v = 0;
        for (const In& in : mix[size_t(c)])
          v += truth[size_t((k - offset) * sourceChannels + in.source)] * in.gain;
        expected[c][k] = v;
      }
  }
  // Reads [from, from + count) as consecutive requests of `block` frames (start 0 rewinds).
  void ExpectRead(int64_t from, int64_t count, uint32_t block, bool rewind) {
    for (int64_t at = from; at < from + count; at += block) {
      const uint32_t n = uint32_t(std::min<int64_t>(block, from + count - at));
      hostkit::AudioResult r = host.ReadAudio(*file, rewind && at == from ? 0 : 1, n, -1, 7.0f);
      ASSERT_EQ(kImportDone, r.result) << "at " << at;
      ASSERT_FALSE(r.overrun);
      for (int c = 0; c < channels; ++c)
        for (uint32_t k = 0; k < n; ++k) {
          const float want = at + k < total ? expected[c][size_t(at + k)] : 0.0f;
          if (tolerance > 0)
            ASSERT_NEAR(want, r.channels[c][k], tolerance)
                << "channel " << c << ", frame " << at + k;
          else
            ASSERT_EQ(want, r.channels[c][k]) << "channel " << c << ", frame " << at + k;
        }
    }
  }

  int channels = 0;
  int64_t total = 0;
  int64_t offset = 0;        // where the stream starts
  int64_t sourceFrames = 0;  // of FFmpeg's decode that the reader gives
  float tolerance = 0;       // 0: every sample exact
  std::vector<std::vector<float>> expected;
};

class AudioFiles : public AudioTruth, public ::testing::WithParamInterface<AudioCase> {
 protected:
  std::string Path() const {
    return GetParam().generated ? testmedia::Generated(GetParam().name)
                                : testmedia::Corpus(GetParam().name);
  }
  void Expect(const std::string& path) { AudioTruth::Expect(path, GetParam().sampleType); }
};

TEST_P(AudioFiles, WholeAudioMatchesFfmpegAndIsSilentPastTheEnd) {
  const std::string path = Path();
  Open(path);
  ASSERT_NO_FATAL_FAILURE(Expect(path));
  ASSERT_GT(total, 0);
  ExpectRead(0, total + 5000, 4096, true);
}

TEST_P(AudioFiles, ContinuesAtTheSameFrameAfterAReleaseAndReopen) {
  const std::string path = Path();
  Open(path);
  ASSERT_NO_FATAL_FAILURE(Expect(path));
  const int64_t half = total / 2;
  ExpectRead(0, half, 3000, true);
  ASSERT_EQ(kImportDone, host.Release(*file));
  ASSERT_EQ(kImportDone, host.Open(*file));
  ASSERT_EQ(kImportDone, host.FileInfo(*file));
  ExpectRead(half, total - half, 3000, false);
}

INSTANTIATE_TEST_SUITE_P(Files, AudioFiles,
                         ::testing::Values(AudioCase{testmedia::kWmav1, true, kSampleInt16},
                                           AudioCase{testmedia::kWmav2, true, kSampleInt16},
                                           AudioCase{testmedia::kPcm6, true, kSampleInt16},
                                           AudioCase{testmedia::kPcm71, true, kSampleInt16},
                                           AudioCase{testmedia::kPcm61, true, kSampleInt16},
                                           AudioCase{testmedia::kPcm24, true, kSampleInt24},
                                           AudioCase{testmedia::kWmv2Wmav2, true, kSampleInt16},
                                           AudioCase{"lossless.wma", false, kSampleInt16},
                                           AudioCase{"silence-1.wma", false, kSampleInt16},
                                           AudioCase{"asf.wma", false, kSampleInt16},
                                           AudioCase{"elephant.asf", false, kSampleInt16},
                                           AudioCase{"wvc1-480x272-bframes-wmapro-stereo.wmv",
                                                     false, kSampleInt16}),
                         [](const auto& p) { return TestName(p.param.name); });

// ---- Every audio-only file of the corpus: its whole audio, and a length that holds it ----

struct CorpusAudioRow {
  const char* file;
  bool cut;              // a cut download: FFmpeg's last frame is one whose data it lacked
  const char* waitsFor;  // work not in yet that this row needs, or null
};
void PrintTo(const CorpusAudioRow& row, std::ostream* out) { *out << row.file; }

class CorpusAudio : public AudioTruth, public ::testing::WithParamInterface<CorpusAudioRow> {
 protected:
  // Every check, its failures gathered in `seen` (a fatal one ends them).
  void Check(const ::testing::TestPartResultArray& seen) {
    const auto failed = [&] {
      for (int i = 0; i < seen.size(); ++i)
        if (seen.GetTestPartResult(i).fatally_failed()) return true;
      return false;
    };
    const std::string path = testmedia::Corpus(GetParam().file);
    Open(path);
    if (failed()) return;
    const std::vector<int64_t> lengths = testmedia::AudioFrameLengths(path);
    ASSERT_FALSE(lengths.empty());
    const uint32_t type = file->info.audioSampleType == kSampleInt24 ? kSampleInt24 : kSampleInt16;
    Expect(path, type, GetParam().cut ? lengths.back() : 0);
    if (failed()) return;
    // The codec's frame: what every frame but the last is a multiple of (WMA v2's decoder gives
    // several at once).
    int64_t frame = 0;
    for (size_t i = 0; i + 1 < lengths.size(); ++i) frame = std::gcd(frame, lengths[i]);
    EXPECT_GE(total, offset + sourceFrames - frame)
        << "the reported length holds all of the stream's " << sourceFrames
        << " sample frames, to within a frame of " << frame;
    ExpectRead(0, total + 5000, 4096, true);
  }
};

// A row that names `waitsFor` states the expectation that is right but misses it until that
// work is in: it passes only while its checks still fail, and then asks for `waitsFor` to go.
TEST_P(CorpusAudio, WholeAudioMatchesFfmpegAndTheReportedLengthHoldsIt) {
  ::testing::TestPartResultArray seen;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &seen);
    Check(seen);
  }
  const CorpusAudioRow& row = GetParam();
  if (!row.waitsFor) {
    for (int i = 0; i < seen.size(); ++i) ADD_FAILURE() << seen.GetTestPartResult(i).message();
    return;
  }
  EXPECT_GT(seen.size(), 0) << row.file << " now meets its expectation: its row no longer waits "
                            << "for " << row.waitsFor << ", clear `waitsFor`";
  for (int i = 0; i < seen.size(); ++i)
    std::printf("[ waiting for %s ] %s: %s\n", row.waitsFor, row.file,
                seen.GetTestPartResult(i).message());
}

const CorpusAudioRow kCorpusAudio[] = {
    {"asf.wma", true, nullptr},
    {"lossless.wma", false, nullptr},
    {"wmalossless-44k-stereo-1s.wma", false, nullptr},
    {"mp3-in-asf-with-binary-stream.asf", false, nullptr},
    {"mp3-in-asf-with-jfif-image-stream.wma", false, nullptr},
    {"silence-1.wma", false, nullptr},
    {"wmav2-five-audio-languages-marker.wma", false, nullptr},
    {"wmapro9-cbr-96k-7.1-24bit.wma", false, nullptr},
    {"wmv3-320x240-wmav2-32k-1s-wmfsdk11.wmv", false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Files, CorpusAudio, ::testing::ValuesIn(kCorpusAudio),
                         [](const auto& p) { return TestName(p.param.file); });

}  // namespace
