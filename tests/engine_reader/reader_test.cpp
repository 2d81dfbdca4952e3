// The FFmpeg reader engine on real files: generated ones and the corpus, with FFmpeg's own decode
// of the same file as the truth.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/engine.h"
#include "engine/index/frame_index.h"
#include "engine/utf16_path.h"
#include "tests/engine_reader/reader_support.h"
#include "tests/media/asf_builder.h"
#include "tests/media/asf_layout.h"
#include "tests/media/media.h"

namespace {

using namespace readertest;
using testmedia::Corpus;
using testmedia::Generated;

// Every decoded sample, its rows turned upright.
struct Decoded {
  // Both come from the bitmap header of the output format in use. The samples keep the row order
  // the reader delivered, so a caller that compares with an upright image passes them through
  // Upright with these two values.
  int width = 0, height = 0;
  std::vector<Sample> samples;
};

// Picks RGB32 first, then drains the stream, so every sample has four bytes per pixel. The reader
// is left at the end of its samples, and callers that read on must first set a range. The media
// type stays in a local variable because vih points into memory reached through it.
Decoded DecodeAllVideo(IWMSyncReader* reader) {
  Decoded d;
  const uint16_t stream = StreamOf(reader, WMMEDIATYPE_Video);
  uint32_t output = 0;
  EXPECT_EQ(reader->GetOutputNumberForStream(stream, &output), S_OK);
  auto type = ChooseFormat(reader, output, WMMEDIASUBTYPE_RGB32);
  const auto* vih = reinterpret_cast<const VideoInfoHeader*>(AsType(type)->pbFormat);
  d.width = vih->bmiHeader.biWidth;
  d.height = vih->bmiHeader.biHeight;
  d.samples = ReadAll(reader, stream);
  return d;
}

// Copies row by row from the far end: with a height of 3, output row 0 comes from input row 2.
// Rows are taken as exactly width * 4 bytes with no padding, which holds for RGB32. The height
// must be positive and the buffer must hold that many rows.
std::vector<uint8_t> Upright(const std::vector<uint8_t>& bottomUp, int width, int height) {
  std::vector<uint8_t> out(bottomUp.size());
  const size_t row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y)
    std::memcpy(&out[y * row], &bottomUp[(height - 1 - y) * row], row);
  return out;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "elephant.asf"
// turns into "elephant_asf". Names must also be unique in a suite, so two files that differ just
// in punctuation cannot share a table.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& p) {
  std::string n = p.param.name;
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

// ---- Open, profile, outputs ----

struct FileCase {
  // The name is looked up through Corpus or Generated, depending on the flag that follows it. It
  // also becomes the test's name by way of CaseName.
  const char* name;
  bool corpus;
  int videoStreams, audioStreams;
};
// Overloaded for each kind of case, so a test body can call PathOf(GetParam()) whatever its table
// holds.
std::string PathOf(const FileCase& c) { return c.corpus ? Corpus(c.name) : Generated(c.name); }

// The last two numbers are the video and audio streams the profile must list. Every row runs
// through all the EveryFile tests, so a new file needs just a line here.
const FileCase kFiles[] = {
    {testmedia::kWmv2Video25, false, 1, 0},
    {testmedia::kWmv2Wmav2, false, 1, 1},
    {testmedia::kMsmpeg4OddSize, false, 1, 0},
    {testmedia::kWmav2, false, 0, 1},
    {testmedia::kPcm6, false, 0, 1},
    {"elephant.asf", true, 1, 1},
    {"lossless.wma", true, 0, 1},
};

class EveryFile : public ::testing::TestWithParam<FileCase> {};

// Compares three views of one file: the profile's streams, the reader's output count, and a second
// reader's numbering. There must be one output per stream, numbered from 0 in stream order, and
// everything must be selected straight after opening.
TEST_P(EveryFile, ProfileNumbersOutputsAndSelectsEveryStream) {
  auto reader = OpenOrFail(PathOf(GetParam()));
  ASSERT_TRUE(reader);
  const auto streams = Streams(reader.Get());
  int video = 0, audio = 0;
  uint32_t outputs = 0;
  ASSERT_EQ(reader->GetOutputCount(&outputs), S_OK);
  ASSERT_EQ(outputs, streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    EXPECT_EQ(s.output, i) << "outputs follow stream order";
    EXPECT_GT(s.bitrate, 0u) << "stream " << s.number;
    // ASF stores a stream number in seven bits and reserves 0, which leaves 1 to 127. StreamOf
    // relies on this when it answers 0 for "none".
    EXPECT_GE(s.number, 1);
    EXPECT_LE(s.number, 127);
    WMStreamSelection selection = WMT_OFF;
    EXPECT_EQ(reader->GetStreamSelected(s.number, &selection), S_OK);
    EXPECT_EQ(selection, WMT_ON);
    // The comparison gives a bool that adds 0 or 1, so a stream that is neither video nor audio
    // raises neither counter.
    video += s.major == WMMEDIATYPE_Video;
    audio += s.major == WMMEDIATYPE_Audio;
  }
  EXPECT_EQ(video, GetParam().videoStreams);
  EXPECT_EQ(audio, GetParam().audioStreams);

  // A second reader of the file numbers everything alike.
  auto second = OpenOrFail(PathOf(GetParam()));
  const auto again = Streams(second.Get());
  ASSERT_EQ(again.size(), streams.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].number, streams[i].number);
    EXPECT_EQ(again[i].output, streams[i].output);
  }

  // Stream number 0 asks for an attribute of the whole file rather than of one stream.
  const auto duration = QwordAttribute(reader.Get(), 0, u"Duration");
  ASSERT_TRUE(duration);
  const double probed = testmedia::Probe(PathOf(GetParam())).at(0).duration;
  // Durations count units of 100 ns, so dividing by 1e7 gives seconds: 20,000,000 is 2 s. The
  // tolerance of 0.1 s allows for the reader and the probe measuring the end differently.
  EXPECT_NEAR(static_cast<double>(*duration) / 1e7, probed, 0.1);
}

// Callers may count the formats once and change settings later, so switching discrete output on
// must leave the count alone. The samples are then read with that setting active.
TEST_P(EveryFile, FormatCountsDoNotFollowSettingsAndSamplesFit) {
  auto reader = OpenOrFail(PathOf(GetParam()));
  ASSERT_TRUE(reader);
  for (const auto& s : Streams(reader.Get())) {
    uint32_t before = 0, after = 0;
    ASSERT_EQ(reader->GetOutputFormatCount(s.output, &before), S_OK);
    EXPECT_GT(before, 0u);
    // The setting takes raw bytes and a length. BOOL is four bytes wide, which is why 4 is passed;
    // a C++ bool would be too short for it.
    const BOOL on = 1;
    EXPECT_EQ(reader->SetOutputSetting(s.output, u"EnableDiscreteOutput", WMT_TYPE_BOOL,
                                       reinterpret_cast<const uint8_t*>(&on), 4),
              S_OK);
    ASSERT_EQ(reader->GetOutputFormatCount(s.output, &after), S_OK);
    EXPECT_EQ(before, after);
    uint32_t max = 0;
    // Asked before any sample is read, because callers size their buffers from this answer. A
    // single sample above it would overrun such a buffer, so the loop below checks up to 400 of
    // them.
    ASSERT_EQ(reader->GetMaxOutputSampleSize(s.output, &max), S_OK);
    for (const auto& sample : ReadAll(reader.Get(), s.number, 400))
      ASSERT_LE(sample.bytes.size(), max);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, EveryFile, ::testing::ValuesIn(kFiles), CaseName<FileCase>);

// The profile is a separate object that holds its own reference. It must still answer after the
// reader closes, and its stream numbers must still fit once the reader has opened the same file
// again.
TEST(ReaderOpen, ProfileOutlivesItsReader) {
  auto reader = OpenOrFail(Generated(testmedia::kWmv2Wmav2));
  ComPtr<IWMProfile> profile;
  ASSERT_EQ(reader->QueryInterface(IID_IWMProfile, profile.ReleaseAndGetVoidAddressOf()), S_OK);
  ASSERT_EQ(reader->Close(), S_OK);
  uint32_t count = 0;
  ASSERT_EQ(profile->GetStreamCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  // The old profile is now checked against a freshly opened reader: each number it gives has to
  // map to an output there.
  ASSERT_EQ(reader->Open(wmsdk::engine::Utf16FromPath(Generated(testmedia::kWmv2Wmav2)).c_str()),
            S_OK);
  for (uint32_t i = 0; i < count; ++i) {
    ComPtr<IWMStreamConfig> config;
    ASSERT_EQ(profile->GetStream(i, config.ReleaseAndGetAddressOf()), S_OK);
    uint16_t number = 0;
    uint32_t output = 0;
    ASSERT_EQ(config->GetStreamNumber(&number), S_OK);
    EXPECT_EQ(reader->GetOutputNumberForStream(number, &output), S_OK);
  }
}

TEST(ReaderOpen, AverageTimePerFrameComesFromTheFileNotAGuess) {
  struct Row {
    std::string path;
    int64_t avg;
  };
  // The values are 100 ns units per frame, cut to whole units. At 25 frames per second that is
  // 10,000,000 / 25 = 400,000, and 417,083 is 1001/24000 s with its fraction dropped. A file that
  // gives no rate must report 0.
  const Row rows[] = {
      {Generated(testmedia::kWmv2Video25), 400000},
      {Generated(testmedia::kWmv1Video2997), 333666},  // 1001/30000 s, truncated
      {Generated(testmedia::kMsmpeg4OddSize), 417083},
      {Corpus("elephant.asf"), 0},  // no stated or measured rate: not 1/120 s
  };
  for (const auto& row : rows) {
    auto reader = OpenOrFail(row.path);
    ASSERT_TRUE(reader);
    ComPtr<IWMOutputMediaProps> props;
    const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    uint32_t output = 0;
    ASSERT_EQ(reader->GetOutputNumberForStream(stream, &output), S_OK);
    ASSERT_EQ(reader->GetOutputProps(output, props.ReleaseAndGetAddressOf()), S_OK);
    // The bytes stay in a named variable because both type and vih below are views reached through
    // it.
    const auto bytes = MediaTypeBytes(props.Get());
    const auto* type = AsType(bytes);
    EXPECT_EQ(type->subtype, WMMEDIASUBTYPE_RGB32) << row.path;
    ASSERT_EQ(type->formattype, WMFORMAT_VideoInfo);
    const auto* vih = reinterpret_cast<const VideoInfoHeader*>(type->pbFormat);
    EXPECT_EQ(vih->AvgTimePerFrame, row.avg) << row.path;
    EXPECT_GT(vih->bmiHeader.biHeight, 0) << "bottom-up rows";
  }
}

TEST(ReaderOpen, BadFilesFailWithAnOrdinaryCode) {
  const std::string dir = testmedia::TempDir("reader-bad");
  const std::string empty = dir + "/empty.wmv", text = dir + "/text.wmv",
                    truncated = dir + "/truncated.wmv";
  std::ofstream(empty).close();
  std::ofstream(text) << "this is not a media file at all, just some text\n";
  {
    std::ifstream in(Generated(testmedia::kWmv2Video25), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(truncated, std::ios::binary).write(bytes.data(), 3000);
  }
  for (const std::string& path : {empty, text, dir + "/missing.wmv", dir, Corpus("CWE-835.wma")}) {
    const HRESULT hr = OpenResult(path);
    EXPECT_TRUE(FAILED(hr)) << path;
    EXPECT_NE(hr, NS_E_PROTECTED_CONTENT) << path;
  }
  // A file cut inside its data opens or fails, and its samples end either way.
  auto reader = Create();
  if (SUCCEEDED(reader->Open(wmsdk::engine::Utf16FromPath(truncated).c_str()))) {
    const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    EXPECT_LT(ReadAll(reader.Get(), stream).size(), 10u);
  }
}

#ifndef _WIN32
TEST(ReaderOpen, APipeFailsWithAnOrdinaryCode) {
  const std::string fifo = testmedia::TempDir("reader-pipe") + "/fifo.wmv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would block
  const HRESULT hr = OpenResult(fifo);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(hr, NS_E_PROTECTED_CONTENT);
}
#endif

TEST(ReaderOpen, ProtectedFileIsRefused) {
  EXPECT_EQ(OpenResult(testmedia::Protected(testmedia::kWmv2Video25)), NS_E_PROTECTED_CONTENT);
}

TEST(ReaderOpen, TruncatedDownloadReportsTheDataItHolds) {
  auto reader = OpenOrFail(Corpus("asf.wma"));
  const auto duration = QwordAttribute(reader.Get(), 0, u"Duration");
  ASSERT_TRUE(duration);
  // The accepted span is 1.0 s to 1.3 s, so the duration has to follow the data present in the
  // file.
  EXPECT_GT(*duration, 10'000'000u);
  EXPECT_LT(*duration, 13'000'000u);  // not the 243 s the header claims
}

TEST(ReaderOpen, ALongTruncatedFileReportsTheDataItHolds) {
  const std::string dir = testmedia::TempDir("reader-cut");
  std::ifstream in(Generated(testmedia::kLong30s), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string cut = dir + "/cut.wmv";
  std::ofstream(cut, std::ios::binary).write(bytes.data(), bytes.size() * 6 / 10);
  auto reader = OpenOrFail(cut);
  const auto duration = QwordAttribute(reader.Get(), 0, u"Duration");
  ASSERT_TRUE(duration);
  // The last packet the cut file holds whole, as ffprobe sees it.
  const std::string last = testmedia::AnswerOf(
      cut,
      "ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 {in} | "
      "sort -t, -k1 -g | tail -n 3 > {out}");
  const double end = std::stod(last.substr(last.rfind('\n', last.size() - 2) + 1));
  EXPECT_NEAR(static_cast<double>(*duration) / 1e7, end, 0.2);
  EXPECT_LT(*duration, 200'000'000u);
  // Its samples end where the data does.
  const uint16_t video = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  ASSERT_EQ(reader->SetRange(*duration - 10'000'000, 0), S_OK);
  const auto tail = ReadAll(reader.Get(), video);
  ASSERT_FALSE(tail.empty());
  EXPECT_NEAR(static_cast<double>(tail.back().time) / 1e7, end, 0.2);
}

// File names as bytes, those that are not UTF-8 too: POSIX's names (Windows' are UTF-16).
#ifndef _WIN32
TEST(ReaderOpen, NameThatIsNotUtf8Opens) {
  const std::string dir = testmedia::TempDir("reader-name");
  const std::string odd = dir + "/caf\xe9-\xff.wmv";  // Latin-1 bytes
  std::filesystem::copy_file(Generated(testmedia::kWmav2), odd);
  const std::u16string wide = wmsdk::engine::Utf16FromPath(odd);
  EXPECT_NE(wide.find(u'\xDCE9'), std::u16string::npos);
  EXPECT_EQ(wmsdk::engine::PathFromUtf16(wide.c_str()), odd);
  EXPECT_EQ(OpenResult(odd), S_OK);
}
#endif

TEST(ReaderOpen, AspectAttributesOnlyWhereTheStreamStatesThem) {
  // An index another test made for the same file would count its frames.
  testmedia::UseCache(testmedia::TempDir("reader-aspect-cache"));
  auto reader = OpenOrFail(Generated(testmedia::kWmv2Video25));  // the muxer states 1:1
  uint16_t video = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  EXPECT_EQ(DwordAttribute(reader.Get(), video, u"AspectRatioX"), 1u);
  EXPECT_EQ(DwordAttribute(reader.Get(), video, u"AspectRatioY"), 1u);
  EXPECT_FALSE(QwordAttribute(reader.Get(), video, u"NumberOfFrames"));  // not indexed
  EXPECT_FALSE(QwordAttribute(reader.Get(), 0, u"NoSuchAttribute"));
  reader = OpenOrFail(Corpus("elephant.asf"));
  video = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  EXPECT_FALSE(DwordAttribute(reader.Get(), video, u"AspectRatioX"));
}

// ---- Decoded video ----

struct VideoCase {
  const char* name;
  bool corpus;
};
class VideoFiles : public ::testing::TestWithParam<VideoCase> {};
std::string PathOf(const VideoCase& c) { return c.corpus ? Corpus(c.name) : Generated(c.name); }

// Decodes the file through the reader and through FFmpeg, then compares size, frame count, times
// and pixels frame by frame. A lost or repeated frame shows up in the count before the pixels are
// looked at.
TEST_P(VideoFiles, EveryFrameEqualsFfmpegsDecode) {
  const std::string path = PathOf(GetParam());
  auto reader = OpenOrFail(path);
  ASSERT_TRUE(reader);
  const Decoded d = DecodeAllVideo(reader.Get());
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  ASSERT_EQ(d.width, truth.width);
  ASSERT_EQ(d.height, truth.height);
  ASSERT_EQ(d.samples.size(), truth.frames.size());
  for (size_t i = 0; i < d.samples.size(); ++i) {
    // A negative time in the reference stands for a frame without a time stamp. Such a frame is
    // expected to follow its predecessor by the same step as the one before, so frames at 0 and
    // 400,000 put the third at 800,000.
    if (truth.timesHns[i] >= 0) {
      EXPECT_EQ(static_cast<int64_t>(d.samples[i].time), truth.timesHns[i]) << "frame " << i;
    } else {  // one frame on from the last
      // The expectation below looks two frames back, so indexes 0 and 1 cannot be checked this
      // way.
      ASSERT_GT(i, 1u);
      EXPECT_EQ(d.samples[i].time - d.samples[i - 1].time,
                d.samples[i - 1].time - d.samples[i - 2].time);
    }
    // The reader's rows run bottom-up while the reference is upright, hence the flip. ASSERT stops
    // at the first wrong frame, since later ones often differ for the same reason and would flood
    // the log.
    ASSERT_EQ(Upright(d.samples[i].bytes, d.width, d.height), truth.frames[i]) << "frame " << i;
  }
}

// First decodes the whole file in order as the reference, then seeks in a scattered order. A
// decoder that kept pictures from an earlier position would give different bytes here, even where
// the time is right.
TEST_P(VideoFiles, SetRangeGivesTheFrameSequentialDecodingGives) {
  const std::string path = PathOf(GetParam());
  auto reader = OpenOrFail(path);
  ASSERT_TRUE(reader);
  const Decoded d = DecodeAllVideo(reader.Get());
  ASSERT_GT(d.samples.size(), 2u);
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  std::vector<size_t> order;
  for (size_t i = 0; i < d.samples.size(); ++i) order.push_back(i);
  // The fixed seed repeats the same order on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  // Caps the random part at 25 seeks, since each one may decode a whole group of frames.
  order.resize(std::min<size_t>(order.size(), 25));
  order.push_back(order.back());                                                      // repeated
  // The test compares before it decrements: with 100 samples it adds 99, 98, 97 and 96. Going
  // backwards forces a new seek each time, where going forwards could be served by decoding on.
  for (size_t i = d.samples.size(); i-- > d.samples.size() - 4;) order.push_back(i);  // backwards
  for (size_t index : order) {
    ASSERT_EQ(reader->SetRange(d.samples[index].time, 0), S_OK);
    auto s = Next(reader.Get(), stream);
    ASSERT_TRUE(s) << "frame " << index;
    EXPECT_EQ(s->time, d.samples[index].time) << "frame " << index;
    // Both sides come from the same reader in the same format, so they are compared as delivered,
    // without turning the rows.
    ASSERT_EQ(s->bytes, d.samples[index].bytes) << "frame " << index;
    // And the frame after it follows.
    if (index + 1 < d.samples.size()) {
      // Read without another SetRange, so it shows that decoding continues properly from the frame
      // found.
      auto after = Next(reader.Get(), stream);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->time, d.samples[index + 1].time);
    }
  }
}

TEST_P(VideoFiles, SetRangeInsideAFrameGivesThatFrame) {
  const std::string path = PathOf(GetParam());
  auto reader = OpenOrFail(path);
  ASSERT_TRUE(reader);
  const Decoded d = DecodeAllVideo(reader.Get());
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  const size_t n = d.samples.size();
  for (size_t index : {size_t{1}, n / 2, n - 2}) {
    const uint64_t inside = (d.samples[index].time + d.samples[index + 1].time) / 2;
    ASSERT_EQ(reader->SetRange(inside, 0), S_OK);
    auto s = Next(reader.Get(), stream);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time, d.samples[index].time);
    // A millisecond before a frame's stamp counts as that frame (stamps run up to one late);
    // any earlier is the frame before.
    ASSERT_EQ(reader->SetRange(d.samples[index + 1].time - 10000, 0), S_OK);
    s = Next(reader.Get(), stream);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time, d.samples[index + 1].time);
    ASSERT_EQ(reader->SetRange(d.samples[index + 1].time - 10001, 0), S_OK);
    s = Next(reader.Get(), stream);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time, d.samples[index].time);
  }
  // Before the first frame: the first frame. Past the last frame's end (its duration, or as
  // long as the stream's frames are apart when that is longer): nothing.
  ASSERT_EQ(reader->SetRange(0, 0), S_OK);
  EXPECT_EQ(Next(reader.Get(), stream)->time, d.samples[0].time);
  const auto& last = d.samples.back();
  ASSERT_EQ(reader->SetRange(last.time + last.duration / 2, 0), S_OK);
  auto s = Next(reader.Get(), stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->time, last.time);
  const uint64_t spacing =
      std::max((last.time - d.samples[0].time) / (n - 1), last.time - d.samples[n - 2].time);
  ASSERT_EQ(reader->SetRange(last.time + std::max(last.duration, spacing) + 100'000, 0), S_OK);
  HRESULT hr = S_OK;
  EXPECT_FALSE(Next(reader.Get(), stream, &hr));
  EXPECT_EQ(hr, NS_E_NO_MORE_SAMPLES);
}

// Each row runs through all three VideoFiles tests. A file added here needs at least three frames,
// because those tests look at the neighbours of a frame.
const VideoCase kVideo[] = {
    {testmedia::kWmv2Video25, false},
    {testmedia::kWmv1Video2997, false},
    {testmedia::kMsmpeg4OddSize, false},
    {testmedia::kWmv2OddHeight5994, false},
    {testmedia::kWmv2LongGop, false},
    {testmedia::kWmv2Wmav2, false},
    {"elephant.asf", true},
    {testmedia::kBframesDecodeOrder, false},
    {testmedia::kMsmpeg4v2, false},
    {testmedia::kMp4sBframes, false},
    {testmedia::kWmv2Narrow, false},
    {"wmv2-160x112-wmavoice-8k.wmv", true},  // a key frame that depends on the frames before it
};
INSTANTIATE_TEST_SUITE_P(Files, VideoFiles, ::testing::ValuesIn(kVideo), CaseName<VideoCase>);

// Moves the second reader while the first is part of the way through the same file. If the two
// shared a demuxer, decoder or position, the first would go on from near 5 s instead of from its
// own fourth frame.
TEST(ReaderVideo, TwoReadersOfAFileAreIndependent) {
  const std::string path = Generated(testmedia::kWmv2LongGop);
  auto a = OpenOrFail(path);
  auto b = OpenOrFail(path);
  const uint16_t stream = StreamOf(a.Get(), WMMEDIATYPE_Video);
  const auto first = ReadAll(a.Get(), stream, 3);
  ASSERT_EQ(b->SetRange(50'000'000, 0), S_OK);
  ASSERT_TRUE(Next(b.Get(), stream));
  const auto more = ReadAll(a.Get(), stream, 2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_GT(more[0].time, first.back().time);
  // 0.2 s is far below the 5 s the other reader was sent to, and leaves room for the frames
  // already read.
  EXPECT_LT(more[0].time, 2'000'000u);
}

TEST(ReaderVideo, CompressedSamplesStartAtTheKeyFrameAtOrBeforeTheRange) {
  auto reader = OpenOrFail(Generated(testmedia::kWmv2LongGop));
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  ASSERT_EQ(reader->SetReadStreamSamples(stream, 1), S_OK);
  const auto packets = ReadAll(reader.Get(), stream);
  std::vector<uint64_t> keys;
  for (const auto& p : packets)
    if (p.flags & WM_SF_CLEANPOINT) keys.push_back(p.time);
  ASSERT_GE(keys.size(), 2u);
  for (uint64_t t : {keys[1] - 1, keys[1], keys[1] + 20'000'000}) {
    ASSERT_EQ(reader->SetRange(t, 0), S_OK);
    auto s = Next(reader.Get(), stream);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->flags & WM_SF_CLEANPOINT);
    const uint64_t want = *std::prev(std::upper_bound(keys.begin(), keys.end(), t + 10000));
    EXPECT_EQ(s->time, want) << t;
  }
  // Switching back to decoded samples starts at the current range, in the new mode.
  ASSERT_EQ(reader->SetRange(keys[1] + 4'000'000, 0), S_OK);
  ASSERT_EQ(reader->SetReadStreamSamples(stream, 0), S_OK);
  auto s = Next(reader.Get(), stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->time, keys[1] + 4'000'000);
  EXPECT_EQ(s->bytes.size(), 320u * 240 * 4);
}

TEST(ReaderVideo, SamplesAreGivenBack) {
  // The counters cover the whole process, so the test compares against this snapshot instead of
  // expecting fixed numbers.
  const auto before = wmsdk::engine::GetStats();
  {
    auto reader = OpenOrFail(Generated(testmedia::kWmv2Wmav2));
    const uint16_t video = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    // Declared inside the block, so it is released at the closing brace, before the final counters
    // are taken.
    ComPtr<INSSBuffer> held;
    uint64_t t, d;
    uint32_t f, o;
    uint16_t s;
    ASSERT_EQ(reader->GetNextSample(video, held.ReleaseAndGetAddressOf(), &t, &d, &f, &o, &s),
              S_OK);
    EXPECT_EQ(wmsdk::engine::GetStats().openReaders, before.openReaders + 1);
    ReadAll(reader.Get(), video, 20);
    // ReadAll keeps copies of the bytes, not the buffers, so the one sample still counted is the
    // one in held.
    EXPECT_EQ(wmsdk::engine::GetStats().liveSamples, before.liveSamples + 1);
    // Drops the reader while its sample is still held. The buffer must stay readable afterwards,
    // so it cannot depend on memory the reader owns.
    reader.Reset();
    // A sample outlives its reader.
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(held->GetBufferAndLength(&bytes, &length), S_OK);
    EXPECT_EQ(length, 320u * 240 * 4);
  }
  const auto after = wmsdk::engine::GetStats();
  EXPECT_EQ(after.liveSamples, before.liveSamples);
  EXPECT_EQ(after.openReaders, before.openReaders);
  EXPECT_EQ(after.liveReaders, before.liveReaders);
}

// ---- Decoded audio ----

struct AudioCase {
  const char* name;
  bool corpus;
  bool discrete;
  // The truth is FFmpeg's time-stamped decode: the stream's stamps show gaps.
  bool timed = false;
  // The file is cut short: FFmpeg's last frame is one whose data was left out (decoded from the
  // packet cut short, or from what its decoder held at the end), which the reader does not give.
  bool cut = false;
  // WMA 2 at a low rate, whose encoder left bands to noise: the decoder draws it on from where it
  // stands, so after a seek past the stream's start the noise is not playback's.
  bool noise = false;
};
class AudioFiles : public ::testing::TestWithParam<AudioCase> {};
std::string PathOf(const AudioCase& c) { return c.corpus ? Corpus(c.name) : Generated(c.name); }

// The samples are interleaved, channel by channel, for all blocks joined together. The blocks keep
// the delivery units, so a test can also check their times and sizes.
struct AudioOut {
  std::vector<int16_t> samples;
  int channels = 0;
  uint32_t rate = 0;
  std::vector<Sample> blocks;
};

// Sets the discrete option before choosing a format, because the channel count offered depends on
// it. It takes the first PCM format on offer and expects 16 bits, so it does not suit a file that
// offers a deeper format first.
AudioOut ReadAudio16(IWMSyncReader* reader, bool discrete) {
  AudioOut out;
  const uint16_t stream = StreamOf(reader, WMMEDIATYPE_Audio);
  uint32_t output = 0;
  EXPECT_EQ(reader->GetOutputNumberForStream(stream, &output), S_OK);
  const BOOL on = discrete;
  EXPECT_EQ(reader->SetOutputSetting(output, u"EnableDiscreteOutput", WMT_TYPE_BOOL,
                                     reinterpret_cast<const uint8_t*>(&on), 4),
            S_OK);
  auto type = ChooseFormat(reader, output, WMMEDIASUBTYPE_PCM);
  const auto* wf = reinterpret_cast<const WaveFormatEx*>(AsType(type)->pbFormat);
  EXPECT_EQ(wf->wBitsPerSample, 16);
  out.channels = wf->nChannels;
  out.rate = wf->nSamplesPerSec;
  out.blocks = ReadAll(reader, stream);
  for (const auto& b : out.blocks) {
    EXPECT_EQ(b.bytes.size() % (2 * out.channels), 0u) << "whole sample frames";
    // Counts single 16-bit values across all channels, not sample frames.
    const size_t n = b.bytes.size() / 2;
    const size_t at = out.samples.size();
    out.samples.resize(at + n);
    std::memcpy(&out.samples[at], b.bytes.data(), n * 2);
  }
  return out;
}

// Only the whole audio: after a seek these give what a decode from the start gives only
// nearly. WMA Voice's small gaps are filled once they add up, so where the silence went depends
// on what was decoded before; these low-rate WMA v2 streams' decoders keep state (their noise)
// that a decode from elsewhere does not share.
class WholeAudioFiles : public AudioFiles {};

void ExpectWholeAudioEqualsFfmpegs(const AudioCase& row) {
  const std::string path = PathOf(row);
  auto reader = OpenOrFail(path);
  ASSERT_TRUE(reader);
  const AudioOut got = ReadAudio16(reader.Get(), row.discrete);
  auto truth = row.timed ? testmedia::DecodeTimedAudioS16(path) : testmedia::DecodeAudioS16(path);
  const auto probe = testmedia::Probe(path);
  double start = 0;
  int truthChannels = 0, steps = 0;
  for (const auto& s : probe)
    if (s.codecType == "audio" && truthChannels == 0)
      start = s.startTime, truthChannels = s.channels, steps = testmedia::SampleSteps(s.codecName);
  ASSERT_EQ(got.channels, truthChannels);
  if (row.cut) {
    const auto lengths = testmedia::AudioFrameLengths(path);
    ASSERT_FALSE(lengths.empty());
    ASSERT_GE(truth.size(), static_cast<size_t>(lengths.back() * truthChannels));
    truth.resize(truth.size() - static_cast<size_t>(lengths.back() * truthChannels));
  }
  const int64_t lead = std::llround(start * got.rate);
  const size_t channels = static_cast<size_t>(got.channels);
  const auto duration = QwordAttribute(reader.Get(), 0, u"Duration");
  ASSERT_TRUE(duration);
  // Silence before the stream starts, then FFmpeg's samples, then silence to the end.
  const size_t total = got.samples.size() / channels;
  EXPECT_EQ(
      static_cast<int64_t>(total),
      std::max<int64_t>(lead + static_cast<int64_t>(truth.size() / channels),
                        (static_cast<int64_t>(*duration) * got.rate + 5'000'000) / 10'000'000));
  for (size_t i = 0; i < static_cast<size_t>(lead) * channels && i < got.samples.size(); ++i)
    ASSERT_EQ(got.samples[i], 0) << "lead-in sample " << i;
  for (size_t i = 0; i < truth.size(); ++i)
    ASSERT_PRED3(testmedia::SameSample, got.samples[lead * channels + i], truth[i], steps)
        << "sample " << i;
  for (size_t i = lead * channels + truth.size(); i < got.samples.size(); ++i)
    ASSERT_EQ(got.samples[i], 0) << "tail sample " << i;

  // Times are those of the sample frames, rounded to nearest, without gaps.
  int64_t frame = 0;
  for (const auto& b : got.blocks) {
    EXPECT_EQ(static_cast<int64_t>(b.time), (frame * 10'000'000 + got.rate / 2) / got.rate);
    frame += static_cast<int64_t>(b.bytes.size() / (2 * channels));
  }
}

TEST_P(AudioFiles, DecodedAudioEqualsFfmpegsDecodeAtTheStreamStart) {
  ExpectWholeAudioEqualsFfmpegs(GetParam());
}
TEST_P(WholeAudioFiles, DecodedAudioEqualsFfmpegsDecodeAtTheStreamStart) {
  ExpectWholeAudioEqualsFfmpegs(GetParam());
}

TEST_P(AudioFiles, SetRangeIsSampleExact) {
  const std::string path = PathOf(GetParam());
  auto reader = OpenOrFail(path);
  ASSERT_TRUE(reader);
  const AudioOut all = ReadAudio16(reader.Get(), GetParam().discrete);
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Audio);
  const size_t c = static_cast<size_t>(all.channels);
  const int64_t frames = static_cast<int64_t>(all.samples.size() / c);
  for (int64_t at : {frames / 3, frames / 2 + 17, int64_t{5}, frames - 300}) {
    const uint64_t t = static_cast<uint64_t>((at * 10'000'000 + all.rate / 2) / all.rate);
    ASSERT_EQ(reader->SetRange(t, 0), S_OK);
    const int64_t first = (static_cast<int64_t>(t) * all.rate + 5'000'000) / 10'000'000;
    ASSERT_EQ(first, at);
    auto s = Next(reader.Get(), stream);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time, t);
    const size_t n = std::min<size_t>(s->bytes.size() / 2, all.samples.size() - at * c);
    std::vector<int16_t> got(n);
    std::memcpy(got.data(), s->bytes.data(), n * 2);
    const std::vector<int16_t> want(all.samples.begin() + at * c, all.samples.begin() + at * c + n);
    if (!GetParam().noise) {
      ASSERT_EQ(got, want) << "at frame " << at;
      continue;
    }
    // Bands left to noise differ by the noise, a few units; every sample is where playback has
    // it: against playback's a sample frame either side, they differ more than twice as much.
    int64_t here = 0, off = 0, most = 0;
    for (size_t i = c; i + c < n; ++i) {
      const int64_t d = std::abs(int64_t(got[i]) - want[i]);
      here += d;
      most = std::max(most, d);
      off += std::abs(int64_t(got[i]) - all.samples[at * c + i - c]) +
             std::abs(int64_t(got[i]) - all.samples[at * c + i + c]);
    }
    EXPECT_LE(most, 64) << "at frame " << at;
    EXPECT_LT(here * 2, off / 2) << "at frame " << at;
  }
}

const AudioCase kAudio[] = {
    {testmedia::kWmav1, false, false},
    {testmedia::kWmav2, false, false},
    {testmedia::kPcm6, false, true},
    {testmedia::kWmv2Wmav2, false, false},
    {"elephant.asf", true, false},
    {"silence-1.wma", true, false},
    {"lossless.wma", true, false},
    // A decoder that holds frames back and gives most of them no time: the audio runs on.
    {"wvc1-480x272-bframes-wmapro-stereo.wmv", true, false},
    // WMA v2 frames come out in runs of several, stamped by their packet.
    {"wmav2-five-audio-languages-marker.wma", true, false},
    // WMA Lossless whose packets hold 3 to 5 frames, each packet's given once the next is in.
    {"wmalossless-44k-stereo-1s.wma", true, false},
    // A cut download: its decoder's last frame would come from the packet left out.
    {"asf.wma", true, false, false, true},
    {"mp3-in-asf-with-jfif-image-stream.wma", true, false},
    // Stamps that run slow (26 ms a packet for 26.12 ms of samples, 0.26 s behind by the end):
    // the samples are placed by their count, and a seek goes by it too.
    {"mp3-in-asf-with-binary-stream.asf", true, false},
    {testmedia::kMp3SlowStamps, false, false},
    // 32 kb/s: its high bands are noise.
    {"wmv3-320x240-wmav2-32k-1s-wmfsdk11.wmv", true, false, false, false, true},
};
INSTANTIATE_TEST_SUITE_P(Files, AudioFiles, ::testing::ValuesIn(kAudio), CaseName<AudioCase>);

const AudioCase kWholeAudio[] = {
    // Unevenly spaced packets: their stamps place the audio, with silence between.
    {"wmv2-160x112-wmavoice-8k.wmv", true, false, true},
    {"wmv3-320x240-15fps-wmav2-mono16k-95s.wmv", true, false},
};
INSTANTIATE_TEST_SUITE_P(Files, WholeAudioFiles, ::testing::ValuesIn(kWholeAudio),
                         CaseName<AudioCase>);

// Without the discrete option, six channels are offered as stereo for programs that know no other
// layout. With it, the full layout appears in the extensible form, which carries a channel mask
// and a sub-format.
TEST(ReaderAudio, SixChannelsAreExtensibleWhenDiscreteAndStereoOtherwise) {
  auto reader = OpenOrFail(Generated(testmedia::kPcm6));
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Audio);
  uint32_t output = 0;
  ASSERT_EQ(reader->GetOutputNumberForStream(stream, &output), S_OK);
  auto stereo = ChooseFormat(reader.Get(), output, WMMEDIASUBTYPE_PCM);
  EXPECT_EQ(reinterpret_cast<const WaveFormatEx*>(AsType(stereo)->pbFormat)->nChannels, 2);
  // Reads a sample first, so the option and the format are then changed on a reader that is
  // already running.
  auto s = Next(reader.Get(), stream);
  ASSERT_TRUE(s);
  const BOOL on = 1;
  ASSERT_EQ(reader->SetOutputSetting(output, u"EnableDiscreteOutput", WMT_TYPE_BOOL,
                                     reinterpret_cast<const uint8_t*>(&on), 4),
            S_OK);
  for (const GUID& sub : {WMMEDIASUBTYPE_PCM, WMMEDIASUBTYPE_IEEE_FLOAT}) {
    auto six = ChooseFormat(reader.Get(), output, sub);
    const auto* ext = reinterpret_cast<const WaveFormatExtensible*>(AsType(six)->pbFormat);
    EXPECT_EQ(ext->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(ext->Format.nChannels, 6);
    // Six set bits, one speaker position for each of the six channels.
    EXPECT_EQ(ext->dwChannelMask, 0x3Fu);
    EXPECT_EQ(ext->SubFormat, sub);
  }
}

// Compares floats for exact equality, so the decoder's values must pass through without scaling,
// clipping or a detour over integers.
TEST(ReaderAudio, FloatOutputEqualsFfmpegsFloatDecode) {
  const std::string path = Generated(testmedia::kWmav2);
  auto reader = OpenOrFail(path);
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Audio);
  uint32_t output = 0;
  ASSERT_EQ(reader->GetOutputNumberForStream(stream, &output), S_OK);
  ChooseFormat(reader.Get(), output, WMMEDIASUBTYPE_IEEE_FLOAT);
  std::vector<float> got;
  for (const auto& b : ReadAll(reader.Get(), stream)) {
    const size_t at = got.size();
    got.resize(at + b.bytes.size() / 4);
    std::memcpy(&got[at], b.bytes.data(), b.bytes.size());
  }
  const auto truth = testmedia::DecodeAudioF32(path);
  // The reader may give more than FFmpeg does, because it fills up with silence to the file's
  // duration; samples past the reference are not compared.
  ASSERT_GE(got.size(), truth.size());
  for (size_t i = 0; i < truth.size(); ++i) ASSERT_EQ(got[i], truth[i]) << "sample " << i;
}

TEST(ReaderAudio, OutputFormatsAreRefusedWhenTheyCannotBeMade) {
  auto reader = OpenOrFail(Generated(testmedia::kWmav2));
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Audio);
  uint32_t output = 0;
  ASSERT_EQ(reader->GetOutputNumberForStream(stream, &output), S_OK);
  ComPtr<IWMOutputMediaProps> props;
  ASSERT_EQ(reader->GetOutputFormat(output, 0, props.ReleaseAndGetAddressOf()), S_OK);
  // The format is edited in place in this copy. Each change must go back through SetMediaType,
  // since props does not see changes made to the local bytes.
  auto bytes = MediaTypeBytes(props.Get());
  auto* type = reinterpret_cast<WMMediaType*>(bytes.data());
  auto* wf = reinterpret_cast<WaveFormatEx*>(type->pbFormat);
  wf->nSamplesPerSec = 12345;  // no resampling
  ASSERT_EQ(props->SetMediaType(type), S_OK);
  EXPECT_TRUE(FAILED(reader->SetOutputProps(output, props.Get())));
  wf->nSamplesPerSec = 22050;
  wf->wBitsPerSample = 12;
  ASSERT_EQ(props->SetMediaType(type), S_OK);
  EXPECT_TRUE(FAILED(reader->SetOutputProps(output, props.Get())));
  // Index 2 lies past the last format offered for this stream, and the reader must say so instead
  // of repeating one.
  EXPECT_EQ(reader->GetOutputFormat(output, 2, props.ReleaseAndGetAddressOf()), E_INVALIDARG);
}

}  // namespace

namespace {

// ---- With an index ----

TEST(ReaderIndexed, NumberOfFramesAndExactSeeksUseTheIndex) {
  testmedia::UseCache(testmedia::TempDir("reader-index-cache"));
  const std::string path = Generated(testmedia::kWmv2LongGop);
  auto reader = OpenOrFail(path);
  const Decoded d = DecodeAllVideo(reader.Get());
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  std::string error;
  ASSERT_TRUE(wmsdk::engine::BuildFrameIndex(path, stream, nullptr, &error)) << error;

  reader = OpenOrFail(path);
  ChooseFormat(reader.Get(), 0, WMMEDIASUBTYPE_RGB32);
  EXPECT_EQ(QwordAttribute(reader.Get(), stream, u"NumberOfFrames"), d.samples.size());
  // Key frames, the frames either side of one, the last, and some at random.
  std::vector<size_t> frames;
  for (size_t i = 0; i < d.samples.size(); ++i) {
    if (!(d.samples[i].flags & WM_SF_CLEANPOINT)) continue;
    frames.insert(frames.end(), {i, i + 1});
    if (i > 0) frames.push_back(i - 1);
  }
  frames.push_back(d.samples.size() - 1);
  std::mt19937 random(11);
  for (int i = 0; i < 12; ++i) frames.push_back(random() % d.samples.size());
  for (const size_t index : frames) {
    if (index >= d.samples.size()) continue;
    size_t key = index;
    while (key > 0 && !(d.samples[key].flags & WM_SF_CLEANPOINT)) --key;
    const auto before = wmsdk::engine::GetStats();
    ASSERT_EQ(reader->SetRange(d.samples[index].time, 0), S_OK);
    auto s = Next(reader.Get(), stream);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time, d.samples[index].time);
    ASSERT_EQ(s->bytes, d.samples[index].bytes) << "frame " << index;
    const auto after = wmsdk::engine::GetStats();
    EXPECT_EQ(after.seeks, before.seeks + 1) << "one demuxer seek per range";
    // Frames are not reordered here: the next packet's stamp says where the frame ends.
    EXPECT_EQ(after.videoPackets - before.videoPackets, int64_t(index - key + 1))
        << "frame " << index << ": decoded from the key frame " << key << " to it, and no further";
  }
}

// Every frame of a stream whose packets carry decode times only, the last a key frame shown after
// B-frames that lean on the group before it, in reverse order: the index sends each seek to the
// key frame by its packet stamp, which is not where the frames shown at that time begin.
TEST(ReaderIndexed, EveryFrameOfAReorderedStreamIsReachable) {
  testmedia::UseCache(testmedia::TempDir("reader-index-cache-mp4s"));
  const std::string path = Generated(testmedia::kMp4sBframes);
  auto reader = OpenOrFail(path);
  const Decoded d = DecodeAllVideo(reader.Get());
  ASSERT_GT(d.samples.size(), 20u);
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  std::string error;
  ASSERT_TRUE(wmsdk::engine::BuildFrameIndex(path, stream, nullptr, &error)) << error;
  reader = OpenOrFail(path);
  ChooseFormat(reader.Get(), 0, WMMEDIASUBTYPE_RGB32);
  for (size_t index = d.samples.size(); index-- > 0;) {
    ASSERT_EQ(reader->SetRange(d.samples[index].time, 0), S_OK);
    auto s = Next(reader.Get(), stream);
    ASSERT_TRUE(s) << "frame " << index;
    EXPECT_EQ(s->time, d.samples[index].time) << "frame " << index;
    EXPECT_EQ(s->bytes, d.samples[index].bytes) << "frame " << index;
  }
}

}  // namespace

namespace {

// ---- Header facts FFmpeg does not expose ----

namespace asf = testmedia::asf;
using asf::Bytes;

// A hand-built file: one WMV 8 stream of 64x48 whose extended properties state 400,000 per
// frame and a pixel-aspect payload extension, three payloads carrying aspects 10:11 and 12:11.
std::string AspectFixture() {
  const uint32_t kPacket = 256;
  Bytes bmi;
  // The fields add up to the 40 bytes that the first one states. The next object stores that size
  // in front of them, so the two must stay in step.
  bmi.U32(40).U32(64).U32(48).U16(1).U16(24).U32(0x32564D57).U32(0).U32(0).U32(0).U32(0).U32(0);
  Bytes typeSpecific;
  typeSpecific.U32(64).U32(48).U8(2).U16(bmi.size()).Add(bmi);
  // The totals must match what follows: three packets, and three frames of 400,000 that make
  // 1,200,000. The extended properties name stream 1, the same number as the stream properties,
  // since that is how the two are tied together.
  Bytes file = asf::Header({asf::FileProperties(kPacket, 3, 1'200'000),
                            asf::HeaderExtension(asf::ExtendedStreamProperties(
                                1, 400'000, {{asf::kPixelAspectExtension, 2}})),
                            asf::StreamProperties(1, asf::kVideoStream, 0, typeSpecific)});
  // Eight arbitrary bytes, not a real picture. That is enough because the test reads the samples
  // compressed and never decodes them.
  const Bytes data = Bytes().U32(0x11223344).U32(0x55667788);
  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < 3; ++i) {
    // The third payload differs from the first two, so a reader that took one aspect for the whole
    // stream would be caught.
    const Bytes aspect = Bytes().U8(i == 2 ? 12 : 10).U8(11);
    packets.push_back(asf::Packet(
        kPacket, {{1, i == 0, i, 0, asf::Replicated(data.size(), 40 * i, aspect), data}}, 40 * i));
  }
  file.Add(asf::DataObject(packets));
  const std::string path = testmedia::TempDir("reader-aspect") + "/aspect.wmv";
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before its path is returned.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

TEST(ReaderHeader, PixelAspectOfCompressedSamplesAndStatedFrameTime) {
  auto reader = OpenOrFail(AspectFixture());
  ASSERT_TRUE(reader);
  ComPtr<IWMOutputMediaProps> props;
  ASSERT_EQ(reader->GetOutputProps(0, props.ReleaseAndGetAddressOf()), S_OK);
  const auto type = MediaTypeBytes(props.Get());
  EXPECT_EQ(reinterpret_cast<const VideoInfoHeader*>(AsType(type)->pbFormat)->AvgTimePerFrame,
            400'000);
  // Asks for the payloads undecoded; their bytes could not be decoded anyway, and the pixel aspect
  // is read from the compressed samples.
  ASSERT_EQ(reader->SetReadStreamSamples(1, 1), S_OK);
  std::vector<std::vector<uint8_t>> aspects;
  for (int i = 0; i < 3; ++i) {
    ComPtr<INSSBuffer> sample;
    uint64_t t, d;
    uint32_t f, o;
    uint16_t s;
    ASSERT_EQ(reader->GetNextSample(1, sample.ReleaseAndGetAddressOf(), &t, &d, &f, &o, &s), S_OK);
    // The file stamps frames in milliseconds and the reader answers in 100 ns units, so 40 ms
    // becomes 400,000.
    EXPECT_EQ(t, 400'000u * i);
    ComPtr<INSSBuffer3> sample3;
    ASSERT_EQ(sample.As(IID_INSSBuffer3, &sample3), S_OK);
    uint32_t size = 0;
    // Called without a buffer, GetProperty just reports how many bytes the property needs. The
    // second call then fetches them.
    ASSERT_EQ(sample3->GetProperty(WM_SampleExtensionGUID_PixelAspectRatio, nullptr, &size), S_OK);
    std::vector<uint8_t> bytes(size + 1, 0);
    ASSERT_EQ(sample3->GetProperty(WM_SampleExtensionGUID_PixelAspectRatio, bytes.data(), &size),
              S_OK);
    bytes.resize(size);
    aspects.push_back(bytes);
    // A property the sample does not know must give this code, not success with a size of zero.
    EXPECT_EQ(sample3->GetProperty(IID_IUnknown, nullptr, &size), NS_E_UNSUPPORTED_PROPERTY);
  }
  EXPECT_EQ(aspects, (std::vector<std::vector<uint8_t>>{{10, 11}, {10, 11}, {12, 11}}));
}

// A hand-built PCM file: 16-bit stereo stated at `rate`, two packets of 100 sample frames.
std::string PcmFixture(uint32_t rate) {
  const uint32_t kPacket = 512;
  Bytes wave;
  // A sample frame is 2 channels of 2 bytes, hence the block size of 4 and the byte rate of rate *
  // 4.
  wave.U16(WAVE_FORMAT_PCM).U16(2).U32(rate).U32(uint64_t{rate} * 4).U16(4).U16(16).U16(0);
  Bytes file = asf::Header({asf::FileProperties(kPacket, 2, 1'000'000),
                            asf::StreamProperties(1, asf::kAudioStream, 0, wave)});
  Bytes data;
  // The right channel is the left one negated. The largest value is 99 * 300 = 29,700, which fits
  // in 16 bits, and the 400 bytes in all fit into one 512-byte packet.
  for (int i = 0; i < 100; ++i) data.U16(uint16_t(i * 300)).U16(uint16_t(-i * 300));
  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < 2; ++i)
    packets.push_back(asf::Packet(
        kPacket, {{1, true, i, 0, asf::Replicated(data.size(), 50 * i), data}}, 50 * i));
  file.Add(asf::DataObject(packets));
  const std::string path =
      testmedia::TempDir("reader-pcm") + "/pcm-" + std::to_string(rate) + ".asf";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

// A rate past what PCM carries is a damaged header: its stream is no audio, rather than audio
// whose length in samples runs to hours for a tenth of a second of data.
TEST(ReaderAudio, SampleRatesPastWhatAudioCarriesAreNoAudio) {
  // 768,000 and 768,001 sit on either side of the accepted limit, so a comparison that is off by
  // one fails.
  const std::pair<uint32_t, bool> rows[] = {
      {1, true}, {44'100, true}, {768'000, true}, {768'001, false}, {741'562'627, false}};
  for (const auto& [rate, audio] : rows) {
    auto reader = OpenOrFail(PcmFixture(rate));
    ASSERT_TRUE(reader) << rate;
    // The file itself still opens with a rejected rate; it just has no audio stream, and StreamOf
    // answers 0.
    EXPECT_EQ(StreamOf(reader.Get(), WMMEDIATYPE_Audio) != 0, audio) << rate << " Hz";
  }
}

}  // namespace

namespace {

// ---- Damaged files and playlists ----

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces stand for the end-of-stream iterator. A file that cannot be opened gives an
  // empty vector, not an error.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Damages a good file in eight repeatable ways. Refusing the file, ending early and decoding wrong
// pictures are all acceptable; crashing, endless reading and leaked samples are not.
TEST(ReaderDamage, DamagedDataEndsOrDecodesButNeverHangs) {
  const std::string dir = testmedia::TempDir("reader-damage");
  const auto good = FileBytes(Generated(testmedia::kWmv2Wmav2));
  std::mt19937 random(3);
  for (int variant = 0; variant < 8; ++variant) {
    // Starts again from the undamaged bytes, so the damage does not build up from one variant to
    // the next.
    auto bytes = good;
    // Spoil a few hundred bytes past the header (the first 5000 bytes hold it and more).
    for (int i = 0; i < 300; ++i) bytes[5000 + random() % (bytes.size() - 5000)] = random();
    const std::string path = dir + "/damaged" + std::to_string(variant) + ".wmv";
    Write(path, bytes);
    auto reader = Create();
    if (FAILED(reader->Open(wmsdk::engine::Utf16FromPath(path).c_str()))) continue;
    for (const auto& s : Streams(reader.Get())) {
      // The cap keeps the test finite. Reaching it means the reader did not end by itself, so the
      // count has to stay below it.
      EXPECT_LT(ReadAll(reader.Get(), s.number, 5000).size(), 5000u) << "samples end";
      // Seeking takes another path through the damaged data than reading in order, so it is tried
      // as well. What it returns is not checked.
      ASSERT_EQ(reader->SetRange(15'000'000, 0), S_OK);
      ReadAll(reader.Get(), s.number, 5);
    }
  }
  EXPECT_EQ(wmsdk::engine::GetStats().liveSamples, 0);
}

// The playlist names its entry by file name alone, so the name has to be resolved against the
// playlist's own folder. An entry with a web address must fail to open.
TEST(ReaderPlaylist, OpensTheFirstLocalEntryAndRefusesRemoteOnes) {
  const std::string dir = testmedia::TempDir("reader-asx");
  std::filesystem::copy_file(Generated(testmedia::kWmav2), dir + "/song.wma");
  std::ofstream(dir + "/local.asx")
      << "<asx version=\"3.0\"><entry><ref href=\"song.wma\"/></entry></asx>\n";
  std::ofstream(dir + "/remote.asx")
      << "<asx version=\"3.0\"><entry><ref href=\"http://example.com/a.wma\"/></entry></asx>\n";
  auto reader = OpenOrFail(dir + "/local.asx");
  ASSERT_TRUE(reader);
  EXPECT_NE(StreamOf(reader.Get(), WMMEDIATYPE_Audio), 0);
  const HRESULT hr = OpenResult(dir + "/remote.asx");
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(hr, NS_E_PROTECTED_CONTENT);
}

}  // namespace

namespace {

// The file's time stamps jump by half a second while its audio data runs on. The reader must
// insert silence there and then continue with the very next decoded sample, losing and repeating
// nothing.
TEST(ReaderAudio, AGapInTheStampsIsFilledWithSilence) {
  const std::string path = Generated(testmedia::kWmav2Gap);
  auto reader = OpenOrFail(path);
  const AudioOut got = ReadAudio16(reader.Get(), false);
  const auto truth = testmedia::DecodeAudioS16(path);  // FFmpeg's decode runs on without it
  ASSERT_EQ(got.channels, 2);
  const auto frameAt = [&](const std::vector<int16_t>& v, size_t i) {
    return std::pair<int16_t, int16_t>{v[2 * i], v[2 * i + 1]};
  };
  // The tone runs until about one second, then half a second of silence, then the tone again.
  const size_t frames = got.samples.size() / 2;
  // Asks for 1000 silent frames in a row, because a tone also passes through zero now and then.
  // Near the end, fewer frames are enough.
  const auto silentFrom = [&](size_t i) {
    for (size_t k = i; k < i + 1000 && k < frames; ++k)
      if (frameAt(got.samples, k) != std::pair<int16_t, int16_t>{}) return false;
    return true;
  };
  // The search starts well before the expected 44,100 but past the beginning, where silence could
  // be mistaken for the gap.
  size_t gap = 30000;
  while (gap < frames && !silentFrom(gap)) ++gap;
  ASSERT_NEAR(static_cast<double>(gap), 44100.0, 4096.0 + 2048.0);  // the encoder's lead
  for (size_t i = 0; i < gap; ++i) ASSERT_EQ(frameAt(got.samples, i), frameAt(truth, i)) << i;
  size_t resume = gap;
  while (resume < frames && frameAt(got.samples, resume) == std::pair<int16_t, int16_t>{}) ++resume;
  // Half a second at 44,100 Hz is 22,050 frames.
  EXPECT_NEAR(static_cast<double>(resume - gap), 22050.0, 100.0);
  // What follows is FFmpeg's decode from where the gap began (to a sample or two: the stamps
  // place it to the millisecond).
  int matched = 0;
  // Tries each alignment within 50 frames. Exactly one must fit over 4000 frames: none would mean
  // the audio was changed, and several would mean the stretch repeats too much to prove its place.
  for (int shift = -50; shift <= 50; ++shift) {
    bool same = true;
    for (size_t i = 0; i < 4000 && same; ++i)
      same = frameAt(got.samples, resume + shift + i) == frameAt(truth, gap + i);
    matched += same;
  }
  EXPECT_EQ(matched, 1);
}

// Streams whose decoders hold samples back, each way its own, their stamps moved on by half a
// second from `jump` on: FFmpeg's decode runs on without the gap; ours is silent for it, from
// where the packets' stamps jump (to within `slack` frames), and then runs on exactly.
struct GapCase {
  const char* name;
  double jump;   // seconds
  double frame;  // the codec's frame, in sample frames
  double slack;  // frames
};
class AudioGaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(AudioGaps, AGapIsSilentWhereTheStampsJumpAndOnlyThere) {
  const GapCase& row = GetParam();
  const std::string path = Generated(row.name);
  auto reader = OpenOrFail(path);
  const AudioOut got = ReadAudio16(reader.Get(), false);
  const auto truth = testmedia::DecodeAudioS16(path);
  const size_t c = static_cast<size_t>(got.channels);
  const size_t frames = got.samples.size() / c;
  const size_t truthFrames = truth.size() / c;
  const auto silent = [&](size_t i) {
    for (size_t k = 0; k < c; ++k)
      if (got.samples[c * i + k] != 0) return false;
    return true;
  };
  // Streams open with silence of their own, up to a few thousand frames long (MP3's); the gap is
  // the next run of a thousand or more.
  const auto silentRun = [&](size_t i) {
    for (size_t k = i; k < i + 1000 && k < frames; ++k)
      if (!silent(k)) return false;
    return true;
  };
  size_t gap = 2000;
  while (gap < frames && !silentRun(gap)) ++gap;
  size_t resume = gap;
  while (resume < frames && silent(resume)) ++resume;
  const double rate = got.rate;
  EXPECT_NEAR(static_cast<double>(gap), row.jump * rate, row.slack * row.frame);
  EXPECT_NEAR(static_cast<double>(resume - gap), 0.5 * rate, row.frame);
  for (size_t i = 0; i < c * gap; ++i) ASSERT_EQ(got.samples[i], truth[i]) << "before, " << i;
  ASSERT_LT(gap, truthFrames);
  ASSERT_GE(frames, resume + (truthFrames - gap)) << "all of the stream after the gap";
  for (size_t i = 0; i < c * (truthFrames - gap); ++i)
    ASSERT_EQ(got.samples[c * resume + i], truth[c * gap + i]) << "after, " << i;
}

const GapCase kGaps[] = {
    // Frames cross packets: the one a packet completes starts up to a frame before its stamp.
    {testmedia::kWmaproGap, 1.0, 2048, 2},
    // A packet's frames come once the next packet is in: the jump is at the packet stamped
    // 0.65 s, after the frames of the one before it.
    {testmedia::kWmalosslessGap, 0.65, 2048, 1},
    {testmedia::kMp3Gap, 1.0, 576, 1},
};
INSTANTIATE_TEST_SUITE_P(Files, AudioGaps, ::testing::ValuesIn(kGaps), CaseName<GapCase>);

// Corpus files cut a third of the way into a packet, `kept` of their packets whole. FFmpeg's decode
// of the file cut at the last whole packet ends in a frame decoded from what it had of one that
// runs on into the packet left out (WMA Lossless: the last frame of the last whole packet; WMA
// v2: the tail a drain gives): ours is FFmpeg's decode of the whole file up to where it ends, at
// most that frame short of what the whole packets give, then silence. WMA Pro's drain gives no
// such frame, and nothing is short.
struct CutCase {
  const char* name;
  double kept;    // of the packets
  int64_t frame;  // sample frames ours may end before the whole packets' decode
};
class CutAudio : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutAudio, EndsBeforeAFrameWhoseDataWasLeftOut) {
  const CutCase& row = GetParam();
  const std::string whole = Corpus(row.name);
  const std::vector<uint8_t> bytes = testmedia::ReadAll(whole);
  const auto layout = testmedia::asf::Describe(bytes);
  ASSERT_GT(layout.packetSize, 0u);
  ASSERT_GT(layout.packets, 2u);
  const size_t end =
      layout.firstPacket + static_cast<size_t>(layout.packets * row.kept) * layout.packetSize;
  ASSERT_LT(end + layout.packetSize, bytes.size());
  const std::string dir = testmedia::TempDir("reader-cut-audio");
  const std::string atPacket = dir + "/at-packet.asf", inside = dir + "/inside.asf";
  testmedia::WriteAll(atPacket, {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(end)});
  testmedia::WriteAll(
      inside, {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(end + layout.packetSize / 3)});
  const auto truth = testmedia::DecodeAudioS16(whole);
  const size_t held = testmedia::DecodeAudioS16(atPacket).size();

  auto reader = OpenOrFail(inside);
  ASSERT_TRUE(reader);
  const AudioOut got = ReadAudio16(reader.Get(), false);
  const size_t c = static_cast<size_t>(got.channels);
  size_t same = 0;
  while (same < got.samples.size() && same < truth.size() && got.samples[same] == truth[same])
    ++same;
  same -= same % c;
  EXPECT_LE(same, held);
  EXPECT_GE(same + static_cast<size_t>(row.frame) * c, held)
      << "ends " << (held - same) / c << " sample frames before the whole packets' decode";
  for (size_t i = same; i < got.samples.size(); ++i)
    ASSERT_EQ(got.samples[i], 0) << "sample frame " << i / c << ", after " << same / c
                                 << " that FFmpeg's decode of the whole file gives";
}

const CutCase kCuts[] = {
    {"lossless.wma", 0.6, 2048},
    {"wmav2-five-audio-languages-marker.wma", 0.4, 2048},
    {"wvc1-480x272-bframes-wmapro-stereo.wmv", 0.5, 0},
};
INSTANTIATE_TEST_SUITE_P(Files, CutAudio, ::testing::ValuesIn(kCuts), CaseName<CutCase>);

TEST(ReaderThreads, ReadersOnTwoThreadsDecodeAlike) {
  const std::string path = Generated(testmedia::kWmv2Wmav2);
  // Each thread writes to its own element and the main thread reads them after both joins, so no
  // lock is needed.
  std::vector<Sample> results[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      // The reader is opened, used and released within its own thread; the two share the file path
      // and nothing else.
      auto reader = OpenOrFail(path);
      results[i] = ReadAll(reader.Get(), StreamOf(reader.Get(), WMMEDIATYPE_Video));
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t i = 0; i < results[0].size(); ++i)
    ASSERT_EQ(results[0][i].bytes, results[1][i].bytes);
}

}  // namespace

namespace {

#ifndef _WIN32
TEST(ReaderPaths, Utf16PathsMapToFileBytesAndBack) {
  using wmsdk::engine::PathFromUtf16;
  using wmsdk::engine::Utf16FromPath;
  struct Row {
    std::u16string wide;
    std::optional<std::string> bytes;
  };
  const Row rows[] = {
      {u"/tmp/a.wmv", "/tmp/a.wmv"},
      {u"/t/\u00e9\u4e2d", "/t/\xc3\xa9\xe4\xb8\xad"},
      {u"/t/\U0001F600", "/t/\xf0\x9f\x98\x80"},  // a surrogate pair
      {u"/t/\xDCFF\xDC80", "/t/\xff\x80"},        // bytes that are not UTF-8
      {u"/t/\xD800x", std::nullopt},              // a lone high surrogate names no file
      {u"/t/\xDC10", std::nullopt},               // nor does a low one outside the byte range
  };
  for (const auto& row : rows) {
    EXPECT_EQ(PathFromUtf16(row.wide.c_str()), row.bytes);
    if (row.bytes) {
      EXPECT_EQ(Utf16FromPath(*row.bytes), row.wide);
    }
  }
  EXPECT_EQ(PathFromUtf16(nullptr), std::nullopt);
  EXPECT_EQ(Utf16FromPath("\xc3\x28"), u"\xDCC3(");  // a broken sequence keeps its bytes
}
#endif

}  // namespace

namespace {

// A 24-bit source must be offered at 24 bits first, so that a caller who takes the first format
// loses nothing.
TEST(ReaderAudio, HighResolutionPcmKeepsItsPrecision) {
  const std::string path = Generated(testmedia::kPcm24);
  auto reader = OpenOrFail(path);
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Audio);
  uint32_t output = 0;
  ASSERT_EQ(reader->GetOutputNumberForStream(stream, &output), S_OK);
  ComPtr<IWMOutputMediaProps> first;
  ASSERT_EQ(reader->GetOutputFormat(output, 0, first.ReleaseAndGetAddressOf()), S_OK);
  const auto type = MediaTypeBytes(first.Get());
  const auto* wf = reinterpret_cast<const WaveFormatEx*>(AsType(type)->pbFormat);
  EXPECT_EQ(AsType(type)->subtype, WMMEDIASUBTYPE_PCM);
  EXPECT_EQ(wf->wBitsPerSample, 24);
  // Two channels of three bytes each, packed without a padding byte.
  EXPECT_EQ(wf->nBlockAlign, 6);
  ASSERT_EQ(reader->SetOutputProps(output, first.Get()), S_OK);
  std::vector<int32_t> got;
  for (const auto& b : ReadAll(reader.Get(), stream)) {
    ASSERT_EQ(b.bytes.size() % 6, 0u);
    // Puts the three little-endian bytes into the top of a 32-bit word and shifts right by 8,
    // which copies the sign bit down. The bytes FF FF FF become 0xFFFFFF00 and then -1.
    for (size_t i = 0; i + 3 <= b.bytes.size(); i += 3)
      got.push_back(static_cast<int32_t>(static_cast<uint32_t>(b.bytes[i]) << 8 |
                                         static_cast<uint32_t>(b.bytes[i + 1]) << 16 |
                                         static_cast<uint32_t>(b.bytes[i + 2]) << 24) >>
                    8);
  }
  // FFmpeg's 16-bit decode is the 24-bit one without its low byte.
  const auto truth = testmedia::DecodeAudioS16(path);
  ASSERT_EQ(got.size(), truth.size());
  bool lowBits = false;
  for (size_t i = 0; i < truth.size(); ++i) {
    ASSERT_EQ(got[i] >> 8, truth[i]) << i;
    // Comparing the upper bits alone would also pass for 16-bit audio padded with zero bytes, so
    // at least one low byte must be non-zero.
    lowBits |= (got[i] & 0xFF) != 0;
  }
  EXPECT_TRUE(lowBits) << "the low byte carries the source's precision";
}

}  // namespace

namespace {

TEST(ReaderVideo, ARangeWithADurationEndsThere) {
  auto reader = OpenOrFail(Generated(testmedia::kWmv2Video25));
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  ASSERT_EQ(reader->SetRange(10'000'000, 5'000'000), S_OK);
  const auto frames = ReadAll(reader.Get(), stream);
  // At 40 ms apart these are frames 25 to 37. The range ends at 1.5 s, and frame 38 would start at
  // 1.52 s, so it is left out.
  ASSERT_EQ(frames.size(), 13u);  // 1.00 s to 1.48 s at 25 frames per second
  EXPECT_EQ(frames.front().time, 10'000'000u);
  EXPECT_EQ(frames.back().time, 14'800'000u);
  // A negative duration is refused outright and not read as "to the end", which is what 0 asks
  // for.
  EXPECT_EQ(reader->SetRange(0, -1), E_INVALIDARG);
}

}  // namespace

namespace {

// Edits the size in an offered format and tries to set it. Sizes that are too large, zero or
// negative in width must be refused, while a negative height is valid and asks for rows from top
// to bottom.
TEST(ReaderVideo, VideoTypesAreCheckedAndATopDownTypeGivesUprightRows) {
  auto reader = OpenOrFail(Generated(testmedia::kWmv2Video25));
  const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  ComPtr<IWMOutputMediaProps> props;
  ASSERT_EQ(reader->GetOutputFormat(0, 0, props.ReleaseAndGetAddressOf()), S_OK);
  auto bytes = MediaTypeBytes(props.Get());
  auto* type = reinterpret_cast<WMMediaType*>(bytes.data());
  auto* vih = reinterpret_cast<VideoInfoHeader*>(type->pbFormat);
  struct Row {
    int32_t width, height;
    bool accepted;
  };
  // The accepted row has to come last: it stays in force as the output format for the sample read
  // after the loop.
  for (const Row& row : {Row{20000, 240, false}, Row{8192, 8193, false}, Row{320, 0, false},
                         Row{-320, 240, false}, Row{320, -240, true}}) {
    vih->bmiHeader.biWidth = row.width;
    vih->bmiHeader.biHeight = row.height;
    ASSERT_EQ(props->SetMediaType(type), S_OK);
    EXPECT_EQ(SUCCEEDED(reader->SetOutputProps(0, props.Get())), row.accepted)
        << row.width << "x" << row.height;
  }
  const auto upright = Next(reader.Get(), stream);
  ASSERT_TRUE(upright);
  const auto truth = testmedia::DecodeVideo(Generated(testmedia::kWmv2Video25));
  // Compared directly, without Upright, because the top-down format already delivers the first row
  // first.
  EXPECT_EQ(upright->bytes, truth.frames[0]);
}

}  // namespace

namespace {

// The first sample after the reader positions (the first read, a new range, a switch between
// decoded and compressed samples) carries WM_SF_DISCONTINUITY; the samples that follow do not.
TEST(ReaderFlags, TheFirstSampleAfterARangeCarriesTheDiscontinuityFlag) {
  struct Row {
    const char* file;
    GUID major;
  };
  for (const Row& row : {Row{testmedia::kWmv2Video25, WMMEDIATYPE_Video},
                         Row{testmedia::kWmav2, WMMEDIATYPE_Audio}}) {
    SCOPED_TRACE(row.file);
    auto reader = OpenOrFail(Generated(row.file));
    const uint16_t stream = StreamOf(reader.Get(), row.major);
    // After each step: the flag on the first sample, and not on the second.
    const auto expectOnFirstOnly = [&](const char* after) {
      SCOPED_TRACE(after);
      const auto first = Next(reader.Get(), stream);
      const auto second = Next(reader.Get(), stream);
      // ASSERT leaves just the lambda here, so the steps after it still run. The check has to come
      // before the two optionals are dereferenced.
      ASSERT_TRUE(first && second);
      EXPECT_TRUE(first->flags & WM_SF_DISCONTINUITY);
      EXPECT_FALSE(second->flags & WM_SF_DISCONTINUITY);
    };
    expectOnFirstOnly("the first read");
    ASSERT_EQ(reader->SetRange(10'000'000, 0), S_OK);
    expectOnFirstOnly("a range");
    ASSERT_EQ(reader->SetRange(5'000'000, 0), S_OK);
    expectOnFirstOnly("another range");
    // No range is set before this step or the one after it: the switch of mode alone makes the
    // reader position again, and that must raise the flag too.
    ASSERT_EQ(reader->SetReadStreamSamples(stream, 1), S_OK);
    expectOnFirstOnly("compressed samples");
    ASSERT_EQ(reader->SetReadStreamSamples(stream, 0), S_OK);
    expectOnFirstOnly("decoded samples again");
  }
}

}  // namespace
