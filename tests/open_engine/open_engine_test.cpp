// Opening real files through the entry and the FFmpeg engine: what the open finds must agree
// with ffprobe, and with the open's own arithmetic applied to the file's frame times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "importer/geometry.h"
#include "importer/tarnwick.h"
#include "tests/media/media.h"

namespace {

class OpenEngine : public testing::Test {
 protected:
  void SetUp() override {
    // The frame index cache goes to a folder of this test's own.
    testmedia::UseCache(testmedia::TempDir("open-engine-cache"));
  }
  void TearDown() override {
    const auto stats = wmsdk::engine::GetStats();
    EXPECT_EQ(stats.liveReaders, 0);
    EXPECT_EQ(stats.liveIndexers, 0);
    EXPECT_EQ(stats.liveSamples, 0);
  }

  // A failed open leaves privateData null, so use the result only after the open has been checked.
  Tarnwick::Tarnwick* Importer(hostkit::File& file) {
    return static_cast<Tarnwick::Tarnwick*>(file.privateData);
  }

  hostkit::Host host{&xImportEntry};
};

// One row of the parameterised test. The corpus flag chooses which testmedia function turns the
// name into a path: Corpus when true, Generated when false.
struct FileCase {
  const char* name;
  bool corpus;
  Tarnwick::geometry::FrameRate rate;  // the rate the file states; 0 / 0: not checked
};

// GoogleTest finds this overload by its name and prints the file name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class OpenEngineFile : public OpenEngine, public testing::WithParamInterface<FileCase> {};

TEST_P(OpenEngineFile, AgreesWithFfprobe) {
  const FileCase& c = GetParam();
  const std::string path = c.corpus ? testmedia::Corpus(c.name) : testmedia::Generated(c.name);
  const auto streams = testmedia::Probe(path);
  const testmedia::StreamInfo* video = nullptr;
  const testmedia::StreamInfo* audio = nullptr;
  for (const auto& s : streams) {
    if (s.codecType == "video" && !video) video = &s;
    if (s.codecType == "audio" && !audio) audio = &s;
  }

  hostkit::File file(path);
  ASSERT_EQ(host.Open(file), kImportDone);
  Tarnwick::Tarnwick* t = Importer(file);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->video.reader.Get() != nullptr, video != nullptr);
  EXPECT_EQ(t->audio.reader.Get() != nullptr, audio != nullptr);
  int64_t last = 0;
  if (video) {
    EXPECT_EQ(t->video.width, video->width);
    EXPECT_EQ(t->video.height, video->height);
    EXPECT_EQ(t->video.pixelFormat, kPixelFormatBGRA);
    if (c.rate.valid()) {
      EXPECT_EQ(t->video.rate, c.rate);
    }
    // The count follows from the rate and the last frame's time.
    const auto times = testmedia::VideoPacketTimesHns(path);
    ASSERT_FALSE(times.empty());
    for (int64_t time : times) last = std::max(last, time);
    EXPECT_EQ(t->video.frameCount,
              Tarnwick::geometry::FrameCount(t->video.rate, static_cast<uint64_t>(last)));
    EXPECT_GT(t->video.ticksPerFrame, 0);
  }
  if (audio) {
    EXPECT_EQ(t->audio.sampleRate, static_cast<float>(audio->sampleRate));
    EXPECT_EQ(t->audio.handler.outputChannels, static_cast<uint32_t>(std::min(audio->channels, 6)));
    EXPECT_EQ(t->audio.handler.sourceChannels, static_cast<uint32_t>(audio->channels));
    EXPECT_GT(t->audio.handler.totalFrames, 0);
    EXPECT_EQ(t->audio.handler.accessFlags, 1u);
    // With video too, the audio lasts what its own packets hold: its start, then what they
    // decode to (within a tenth of a second: the end is told by their stamps).
    if (video) {
      const double held = audio->startTime * audio->sampleRate +
                          double(testmedia::DecodeAudioS16(path).size()) / audio->channels;
      EXPECT_NEAR(double(t->audio.handler.totalFrames), held, audio->sampleRate / 10.0);
    }
  }
  EXPECT_EQ(host.Close(file), kImportDone);
}

// Rates are fractions: 2500 / 100 is 25 fps and 30000 / 1001 about 29.97. Audio files leave the
// rate empty, which skips the rate check. The lambda at the end names each test after its file.
INSTANTIATE_TEST_SUITE_P(
    Files, OpenEngineFile,
    testing::Values(FileCase{testmedia::kWmv2Video25, false, {2500, 100}},
                    FileCase{testmedia::kWmv1Video2997, false, {30000, 1001}},
                    FileCase{testmedia::kMsmpeg4OddSize, false, {24000, 1001}},
                    FileCase{testmedia::kWmv2OddHeight5994, false, {60000, 1001}},
                    FileCase{testmedia::kWmv2Wmav2, false, {2500, 100}},
                    FileCase{testmedia::kWmav1, false, {}}, FileCase{testmedia::kWmav2, false, {}},
                    FileCase{testmedia::kPcm6, false, {}},
                    // Drops frames: the spacing it plays at, not the index's mean of 5.5 fps.
                    FileCase{"elephant.asf", true, {1406, 100}}, FileCase{"asf.wma", true, {}},
                    FileCase{"silence-1.wma", true, {}}, FileCase{"lossless.wma", true, {}}),
    [](const auto& row) {
      std::string name = row.param.name;
      // GoogleTest accepts only letters, digits and underscores in a test name, so elephant.asf
      // becomes elephant_asf. Two files whose names differ only in punctuation would clash.
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A frame time the file states outranks the rate FFmpeg measures (25 fps here).
TEST_F(OpenEngine, StatedFrameTimeGivesTheRate) {
  const testmedia::StreamExtras extras{333'333, 456'000, 8, 9};
  const std::string path = testmedia::WithExtras(testmedia::kWmv2Wmav2, extras);
  hostkit::File file(path);
  ASSERT_EQ(host.Open(file), kImportDone);
  Tarnwick::Tarnwick* t = Importer(file);
  EXPECT_EQ(t->video.rate, (Tarnwick::geometry::FrameRate{3000, 100}));
  EXPECT_EQ(t->video.ticksPerFrame, hostkit::kTicksPerSecond / 30);
  int64_t last = 0;
  for (int64_t time : testmedia::VideoPacketTimesHns(path)) last = std::max(last, time);
  EXPECT_EQ(t->video.frameCount,
            Tarnwick::geometry::FrameCount({3000, 100}, static_cast<uint64_t>(last)));
  EXPECT_EQ(host.Close(file), kImportDone);
}

// Five frames 67, 66, 67 and 67 ms apart and no stated rate: 15 fps over the index, not the
// 14.93 that the average of the stamps' differences gives.
TEST_F(OpenEngine, AStreamThatStatesNoRateIsMeasuredOverItsIndex) {
  hostkit::File file(testmedia::Corpus("wvc1-120x80-streamed-markers-command-stream.wmv"));
  ASSERT_EQ(host.Open(file), kImportDone);
  Tarnwick::Tarnwick* t = Importer(file);
  EXPECT_EQ(t->video.rate, (Tarnwick::geometry::FrameRate{1500, 100}));
  EXPECT_EQ(t->video.frameCount, 5);
  EXPECT_EQ(t->video.ticksPerFrame, hostkit::kTicksPerSecond / 15);
  EXPECT_EQ(host.Close(file), kImportDone);
}

TEST_F(OpenEngine, IndexesOnceThenOpensFromTheIndex) {
  const std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  wmsdk::engine::ResetStats();
  hostkit::File first(path);
  ASSERT_EQ(host.Open(first), kImportDone);
  const bool indexed = Importer(first)->indexing.indexer.Get() != nullptr;
  const int32_t count = Importer(first)->video.frameCount;
  // Opening the same object again never indexes again.
  ASSERT_EQ(host.Release(first), kImportDone);
  ASSERT_EQ(host.Open(first), kImportDone);
  EXPECT_EQ(host.Close(first), kImportDone);

  hostkit::File second(path);
  ASSERT_EQ(host.Open(second), kImportDone);
  EXPECT_EQ(Importer(second)->indexing.indexer.Get(), nullptr)
      << "the index of the first open counts the frames";
  EXPECT_EQ(Importer(second)->video.frameCount, count);
  EXPECT_EQ(host.Close(second), kImportDone);
  EXPECT_TRUE(indexed) << "a freshly made file does not count its frames";
  EXPECT_EQ(wmsdk::engine::GetStats().indexBuilds, 1);
}

TEST_F(OpenEngine, ProtectedFileIsRefused) {
  hostkit::File file(testmedia::Protected(testmedia::kWmv2Video25));
  // Protection has a result code of its own, apart from the failures of damaged files, and the
  // refused open must leave no importer behind.
  EXPECT_EQ(host.Open(file), kImportProtected);
  EXPECT_EQ(file.privateData, nullptr);
}

TEST_F(OpenEngine, MalformedFilesFailAndLeaveNothing) {
  const std::string dir = testmedia::TempDir("open-engine-malformed");
  const std::string text = dir + "/not-asf.wmv";
  std::ofstream(text) << "this is not a Windows Media file\n";
  const std::string empty = dir + "/empty.wmv";
  // The braces matter: with parentheses this would declare a new stream called empty and create no
  // file. The temporary creates the file and closes it at once, leaving zero bytes.
  std::ofstream{empty};
  // A real file cut inside its header.
  const std::string cut = dir + "/cut.wmv";
  {
    std::ifstream in(testmedia::Generated(testmedia::kWmv2Video25), std::ios::binary);
    std::vector<char> head(300);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Writes as many bytes as were really read, so a source shorter than 300 bytes would not be
    // padded with zeros.
    std::ofstream(cut, std::ios::binary).write(head.data(), in.gcount());
  }
  for (const std::string& path :
       {testmedia::Corpus("CWE-835.wma"), text, empty, cut, dir + "/missing.wmv"}) {
    hostkit::File file(path);
    const ImportResult result = host.Open(file);
    EXPECT_NE(result, kImportDone) << path;
    EXPECT_NE(result, kImportBadFormat) << path << ": no exception may escape the engine";
    EXPECT_EQ(file.privateData, nullptr) << path;
    // Checked while the file object still exists and without a call to Close, so the failed open
    // itself must have closed its reader.
    EXPECT_EQ(wmsdk::engine::GetStats().openReaders, 0) << path;
  }
}

}  // namespace
