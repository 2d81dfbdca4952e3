// Opening a scripted file: each result code from the step that gives it, the stream and format
// choice, the geometry and timing, the audio configuration and the frame index.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "importer/status_callback.h"
#include "importer/video_probe.h"
#include "tests/open/open_support.h"

namespace {

using opentest::OpenRun;
using scripted::Failure;
using scripted::Script;

// Runs whole opens of scripted files against a fake host, then checks the result code, the fields
// left in the importer and the calls the harness recorded. A test usually takes the script with
// one video and one audio stream, changes one thing, gives it to an OpenRun and calls Open. Reader
// 0 is the video reader and reader 1 the audio reader; a second open on the same object creates
// readers 2 and 3. Failures are injected by call number, so a change in the order of the open's
// calls moves them to another step. The script without a frame count forces the open to build an
// index.
Script WithoutFrameCount() {
  Script s = scripted::VideoAndAudio();
  s.attributes = {scripted::QwordAttribute(0, u"Duration", 20000000)};
  return s;
}

// ---- Result codes ----

struct FailureCase {
  const char* name;
  // Edits a fresh copy of the typical script, so one row never sees the changes of another.
  std::function<void(Script&)> change;
  // Written in the table as the plain number, so a renumbered result constant makes the rows fail.
  ImportResult expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailure : public testing::TestWithParam<FailureCase> {};

// The recorded calls are printed on a mismatch. They show which call number now belongs to which
// step, which is what a row needs when the open's sequence changes.
TEST_P(OpenFailure, GivesItsResult) {
  Script script = scripted::VideoAndAudio();
  GetParam().change(script);
  OpenRun run(script);
  EXPECT_EQ(run.Open(), GetParam().expected) << run.harness.CallText();
}

// Puts the reader and the call before the result code, since the rows mostly vary those two. Calls
// are numbered from 1. The defaults, reader -1 and call 0, leave the failure unrestricted, so it
// hits the method wherever it is called.
void Fail(Script& s, const char* method, int reader = -1, int call = 0, HRESULT hr = E_FAIL) {
  s.Fail(method, hr, reader, call);
}

// The same method can give different results, depending on the step that calls it. On reader 0,
// GetOutputProps call 2 belongs to the stream scan and gives 32, while call 3 belongs to the video
// format choice and gives 30. Likewise a failed Open gives 31 for the video reader and 34 for the
// audio reader, but protected content gives 26 for both. A new call to one of these methods
// earlier in the open shifts the numbers.
const FailureCase kFailures[] = {
    {"VideoReaderNotCreated", [](Script& s) { Fail(s, "Factory.CreateSyncReader", -1, 1); }, 31},
    {"AudioReaderNotCreated", [](Script& s) { Fail(s, "Factory.CreateSyncReader", -1, 2); }, 31},
    {"VideoOpenProtected",
     [](Script& s) { Fail(s, "SyncReader.Open", 0, 1, NS_E_PROTECTED_CONTENT); }, 26},
    {"AudioOpenProtected",
     [](Script& s) { Fail(s, "SyncReader.Open", 1, 1, NS_E_PROTECTED_CONTENT); }, 26},
    {"VideoOpenFails", [](Script& s) { Fail(s, "SyncReader.Open", 0, 1, NS_E_FILE_NOT_FOUND); },
     31},
    {"AudioOpenFails", [](Script& s) { Fail(s, "SyncReader.Open", 1, 1, NS_E_INVALID_DATA); }, 34},
    {"OutputCountFails", [](Script& s) { Fail(s, "SyncReader.GetOutputCount", 0); }, 32},
    {"NoProfile", [](Script& s) { Fail(s, "SyncReader.QI.Profile", 0, 0, E_NOINTERFACE); }, 32},
    {"StreamCountFails", [](Script& s) { Fail(s, "Profile.GetStreamCount"); }, 32},
    {"StreamConfigFails", [](Script& s) { Fail(s, "Profile.GetStream", -1, 2); }, 32},
    {"BitrateFails", [](Script& s) { Fail(s, "StreamConfig.GetBitrate"); }, 32},
    {"StreamNumberFails", [](Script& s) { Fail(s, "StreamConfig.GetStreamNumber"); }, 32},
    {"OutputNumberFails", [](Script& s) { Fail(s, "SyncReader.GetOutputNumberForStream", 0); }, 32},
    {"StreamPropsFail", [](Script& s) { Fail(s, "SyncReader.GetOutputProps", 0, 2); }, 32},
    {"VideoPropsFail", [](Script& s) { Fail(s, "SyncReader.GetOutputProps", 0, 3); }, 30},
    {"VideoFormatCountFails", [](Script& s) { Fail(s, "SyncReader.GetOutputFormatCount", 0); }, 30},
    {"VideoCurrentTypeFails", [](Script& s) { Fail(s, "OutputProps.GetMediaType", 0, 2); }, 30},
    {"VideoFormatFails", [](Script& s) { Fail(s, "SyncReader.GetOutputFormat", 0, 2); }, 30},
    {"VideoFormatTypeFails", [](Script& s) { Fail(s, "OutputProps.GetMediaType", 0, 5); }, 30},
    {"VideoSetMediaTypeFails", [](Script& s) { Fail(s, "OutputProps.SetMediaType", 0); }, 30},
    {"LastSampleTwiceMissing",
     [](Script& s) {
       // Call 2 is the search for the last sample and call 3 its single retry, so both must fail
       // to give 29. When call 2 succeeds, call 3 is the rewind instead, and its failure gives 5
       // as in the next row.
       Fail(s, "SyncReader.SetRange", 0, 2);
       Fail(s, "SyncReader.SetRange", 0, 3);
     },
     29},
    {"VideoRewindFails", [](Script& s) { Fail(s, "SyncReader.SetRange", 0, 3); }, 5},
    {"VideoDecodedModeFails", [](Script& s) { Fail(s, "SyncReader.SetReadStreamSamples", 0, 3); },
     5},
    {"AudioPropsFail", [](Script& s) { Fail(s, "SyncReader.GetOutputProps", 1); }, 30},
    {"AudioFormatFails", [](Script& s) { Fail(s, "SyncReader.GetOutputFormat", 1); }, 30},
    {"AudioSetMediaTypeFails", [](Script& s) { Fail(s, "OutputProps.SetMediaType", 1); }, 5},
    {"AudioSetPropsFails", [](Script& s) { Fail(s, "SyncReader.SetOutputProps", 1); }, 5},
    {"AudioMaxSampleFails", [](Script& s) { Fail(s, "SyncReader.GetMaxOutputSampleSize", 1); }, 5},
    {"AudioDecodedModeFails", [](Script& s) { Fail(s, "SyncReader.SetReadStreamSamples", 1); }, 5},
    {"AudioPositionFails", [](Script& s) { Fail(s, "SyncReader.SetRange", 1); }, 5},
    {"AudioMaxSampleZero", [](Script& s) { s.streams[1].output.maxSampleSize = 0; }, 5},
    {"AudioMaxSampleHuge", [](Script& s) { s.streams[1].output.maxSampleSize = 0xFFFFFFFFu; }, 5},
    {"StandardException",
     [](Script& s) { s.Throw("SyncReader.GetOutputCount", Failure::Throw::kStandard); }, 2},
    {"OtherException",
     [](Script& s) { s.Throw("SyncReader.GetStreamSelected", Failure::Throw::kNonStandard); }, 2},
    {"VideoWithoutSamplesNorAudio",
     [](Script& s) {
       // Entry 1 is the RGB32 offer. A frame time of 0 makes the open estimate the rate from the
       // samples, and there are none, so the video is dropped. With the audio deselected too, no
       // stream is left.
       s.streams[0].output.formats[1] = scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 320, 240, 0);
       s.streams[0].compressed.clear();
       s.streams[1].selection = WMT_OFF;
     },
     32},
};

// The row name becomes part of the test name, so it must be unique in the table and made of
// letters and digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Open, OpenFailure, testing::ValuesIn(kFailures),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A typical file ----

TEST(Open, VideoAndAudioFile) {
  OpenRun run(scripted::VideoAndAudio());
  ASSERT_EQ(run.Open(), kImportDone) << run.harness.CallText();
  auto& t = run.t();
  // The host's file handle is the address of the video reader itself.
  EXPECT_EQ(run.handle.fileHandle, t.video.reader.Get());
  EXPECT_EQ(t.video.stream, 1);
  EXPECT_EQ(t.audio.stream, 2);
  EXPECT_EQ(t.video.width, 320);
  EXPECT_EQ(t.video.height, 240);
  EXPECT_EQ(t.video.pixelFormat, kPixelFormatBGRA);
  EXPECT_EQ(t.video.aspectX, 1u);
  EXPECT_EQ(t.video.aspectY, 1u);
  // The rate is kept in hundredths: 10,000,000 units per second times 100, divided by the frame
  // time of 400,000, is 2500.
  EXPECT_EQ(t.video.rate, (Tarnwick::geometry::FrameRate{2500, 100}));
  EXPECT_EQ(t.video.frameCount, 50);  // last frame at 19.6 s
  // 28,224,000 ticks for one frame.
  EXPECT_EQ(t.video.ticksPerFrame, 705600000 / 25);
  EXPECT_EQ(t.video.lastFrameNumber, -1);
  EXPECT_EQ(t.video.cacheKey, 0x1234u);
  EXPECT_EQ(t.video.cacheId, 0);
  EXPECT_EQ(t.suites.time, openhost::Time());
  EXPECT_NE(t.suites.frameCreator, nullptr);
  EXPECT_NE(t.suites.frameBuffer, nullptr);
  EXPECT_NE(t.suites.frameCache, nullptr);
  EXPECT_EQ(t.filePath, opentest::kPath);
  // The header states the number of frames, so nothing has to be indexed.
  EXPECT_EQ(t.indexing.indexer.Get(), nullptr);
  EXPECT_EQ(Tarnwick::testing::LiveStatusCallbacks(), 0);

  // The video reader is left decoding RGB32 from the start.
  auto video = run.harness.Reader(0);
  // The search for the last sample leaves the reader near the end of the file, and the probes
  // switch it to compressed samples. Both must be undone before the host asks for frames: the last
  // range starts at 0 and stream 1 is decoded again.
  EXPECT_EQ(video.ranges.back(), 0u);
  EXPECT_FALSE(video.compressed.at(1));
  EXPECT_EQ(video.outputProps.at(0).subtype, WMMEDIASUBTYPE_RGB32);

  // The audio reader: discrete PCM from the saved position, the handler to match.
  auto audio = run.harness.Reader(1);
  // Output properties are recorded by output number and the compressed flag by stream number, so
  // audio stream 2 appears here as output 1.
  EXPECT_EQ(audio.outputProps.at(1).subtype, WMMEDIASUBTYPE_PCM);
  EXPECT_EQ(audio.settings.at("1:EnableDiscreteOutput"), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(audio.settings.at("1:SpeakerConfig"), (std::vector<uint8_t>{6, 0, 0, 0}));
  EXPECT_FALSE(audio.compressed.at(2));
  EXPECT_EQ(audio.ranges, (std::vector<uint64_t>{0}));
  EXPECT_EQ(t.audio.sampleRate, 48000.0f);
  // The audio length follows the time of the last video sample, not the stated duration:
  // 19,600,000 units give 94,080 frames, where the duration of 20,000,000 would give 96,000.
  EXPECT_EQ(t.audio.handler.totalFrames, 19600000LL * 48000 / 10000000);
  EXPECT_EQ(t.audio.handler.sourceChannels, 2u);
  EXPECT_EQ(t.audio.handler.outputChannels, 2u);
  EXPECT_EQ(t.audio.handler.bytesPerSample, 2u);
  EXPECT_EQ(t.audio.handler.sampleType, kSampleInt16);
  EXPECT_EQ(t.audio.handler.accessFlags, 1u);
  // A tenth of a second at four bytes per sample: 4,800 frames of 2 channels take 38,400 bytes,
  // although the samples here have two bytes.
  EXPECT_EQ(t.audio.handler.rawBuffer.size(), 48000u / 10 * 2 * 4);
  EXPECT_EQ(t.audio.handler.nextPosition, 0);
  EXPECT_TRUE(t.audio.handler.configured);
}

// ---- Stream choice ----

TEST(OpenStreams, EqualVideoBitratesKeepTheFirst) {
  Script s = scripted::VideoAndAudio();
  s.streams.push_back(scripted::VideoStream(3, 500000, 640, 480));
  // Stream 3 gets a frame count as well, so the outcome depends on the bitrates alone and not on
  // an index.
  s.attributes.push_back(scripted::QwordAttribute(3, u"NumberOfFrames", 50));
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.t().video.stream, 1);
  EXPECT_EQ(run.t().video.width, 320);
}

// The streams are examined in order and a higher bitrate replaces the earlier choice. The frame
// count is looked up for a stream as soon as it takes the lead, so stream 1 is asked for its
// count, and indexed, although stream 3 wins in the end.
TEST(OpenStreams, HigherLaterVideoReadsItsFrameCountAgain) {
  Script s = WithoutFrameCount();
  s.streams.push_back(scripted::VideoStream(3, 900000, 640, 480));
  s.streams.back().compressed = scripted::EvenSamples(50, 400000);
  s.streams.back().decoded = s.streams.back().compressed;
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone) << run.harness.CallText();
  EXPECT_EQ(run.t().video.stream, 3);
  EXPECT_EQ(run.t().video.width, 640);
  // The text stops before the closing parenthesis, so it matches the call whatever arguments
  // follow the name.
  EXPECT_EQ(run.harness.Count("reader0.header.GetAttributeByName(1, NumberOfFrames"), 1);
  EXPECT_EQ(run.harness.Count("reader0.header.GetAttributeByName(3, NumberOfFrames"), 1);
  // The index built for stream 1 is not built again for stream 3.
  EXPECT_EQ(run.harness.IndexersCreated(), 1);
  EXPECT_EQ(run.harness.Count("indexer0.Configure(1, 1, 1, null)"), 1);
}

TEST(OpenStreams, ZeroBitrateVideoIsNoVideo) {
  Script s = scripted::VideoAndAudio();
  // A bitrate of 0 is never a candidate, even when no other video stream competes with it.
  s.streams[0].bitrate = 0;
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  auto& t = run.t();
  EXPECT_EQ(t.video.reader.Get(), nullptr);
  EXPECT_NE(t.audio.reader.Get(), nullptr);
  // Audio only: the frame fields keep their construction values, the length is "Duration".
  EXPECT_EQ(t.video.width, 0);
  EXPECT_EQ(t.video.height, 0);
  EXPECT_EQ(t.video.aspectX, 1u);
  // 0xFFFF stands for no stream chosen.
  EXPECT_EQ(t.video.stream, 0xFFFF);
  // There is no last video sample to measure by, so the full 20,000,000 units count and give
  // 96,000 frames.
  EXPECT_EQ(t.audio.handler.totalFrames, 20000000LL * 48000 / 10000000);
  auto video = run.harness.Reader(0);
  EXPECT_EQ(video.closes, 1);
  EXPECT_TRUE(video.destroyed);
  EXPECT_NE(run.handle.fileHandle, nullptr);  // the handle written before the choice stays
}

// S_FALSE is a success code in COM, yet it must not select the stream. A test with SUCCEEDED would
// accept it and break the fourth row. The selection counts as on for any value here other than
// WMT_OFF.
TEST(OpenStreams, AudioCountsOnlyWhenSelectedAnswersExactlyZero) {
  struct Row {
    HRESULT result;
    WMStreamSelection selection;
    bool chosen;
  };
  for (Row row :
       {Row{S_OK, WMT_ON, true}, Row{S_OK, WMT_CLEANPOINT_ONLY, true}, Row{S_OK, WMT_OFF, false},
        Row{S_FALSE, WMT_ON, false}, Row{E_FAIL, WMT_ON, false}}) {
    Script s = scripted::VideoAndAudio();
    s.streams[1].selectedResult = row.result;
    s.streams[1].selection = row.selection;
    OpenRun run(s);
    // The open still succeeds without audio, because the video stream remains.
    ASSERT_EQ(run.Open(), kImportDone);
    EXPECT_EQ(run.t().audio.reader.Get() != nullptr, row.chosen)
        << row.result << " " << row.selection;
    EXPECT_EQ(run.t().audio.stream, row.chosen ? 2 : 0xFFFF);
  }
}

// 192,000 beats the 128,000 of stream 2, an equal 128,000 does not, and 64,000 loses. The second
// stream has six channels, so the channel count shows that the format was read from the chosen
// stream as well.
TEST(OpenStreams, HighestAudioBitrateWinsFirstOfEquals) {
  for (uint32_t second : {192000u, 128000u, 64000u}) {
    Script s = scripted::VideoAndAudio();
    s.streams.push_back(scripted::AudioStream(3, second, 6));
    OpenRun run(s);
    ASSERT_EQ(run.Open(), kImportDone);
    const bool secondChosen = second > 128000;
    EXPECT_EQ(run.t().audio.stream, secondChosen ? 3 : 2) << second;
    EXPECT_EQ(run.t().audio.handler.sourceChannels, secondChosen ? 6u : 2u) << second;
    // Both readers number their outputs alike: the audio reader sets the output it was told.
    EXPECT_EQ(run.harness.Reader(1).outputProps.count(secondChosen ? 2 : 1), 1u) << second;
  }
}

TEST(OpenStreams, VideoOnlyLeavesTheHandlerAsConstructed) {
  Script s = scripted::VideoAndAudio();
  s.streams.pop_back();
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.t().audio.reader.Get(), nullptr);
  // The audio reader was created and opened before the scan found no audio, so it has to be closed
  // again.
  EXPECT_EQ(run.harness.Reader(1).closes, 1);
  // A total of -1 and access flags with all bits set are the construction values. They mark a
  // handler that was never configured.
  EXPECT_EQ(run.t().audio.handler.totalFrames, -1);
  EXPECT_EQ(run.t().audio.handler.accessFlags, 0xFFFFFFFFu);
}

TEST(OpenStreams, NoUsableStreamClosesBothReaders) {
  Script s = scripted::VideoAndAudio();
  s.streams[0].bitrate = 0;
  s.streams[1].selection = WMT_OFF;
  // Adds a stream that is neither video nor audio. The scan has to pass over it without an error,
  // and its number 5 shows that stream numbers need not follow one another.
  s.streams.push_back(scripted::Stream{});
  s.streams.back().number = 5;
  s.streams.back().majorType = WMMEDIATYPE_Script;
  s.streams.back().output.current = scripted::OpaqueType(WMMEDIATYPE_Script);
  OpenRun run(s);
  EXPECT_EQ(run.Open(), kImportNoStream);
  EXPECT_EQ(run.t().video.reader.Get(), nullptr);
  EXPECT_EQ(run.t().audio.reader.Get(), nullptr);
  for (int i : {0, 1}) {
    // One Close for each reader: a missing one would leave the file open, a second one would act
    // on a reader already given up.
    EXPECT_EQ(run.harness.Reader(i).closes, 1);
    EXPECT_TRUE(run.harness.Reader(i).destroyed);
  }
}

// A reader the open lets go goes back whole even when its Close throws: the open fails, and
// nothing is left for a later release to close again.
TEST(OpenStreams, UnusedReaderWhoseCloseThrowsIsStillGivenBack) {
  Script s = scripted::VideoAndAudio();
  s.streams[0].bitrate = 0;  // no video: the video reader goes
  s.Throw("SyncReader.Close", Failure::Throw::kStandard, /*reader=*/0);
  OpenRun run(s);
  EXPECT_EQ(run.Open(), kImportBadFormat);
  EXPECT_EQ(run.t().video.reader.Get(), nullptr);
  EXPECT_TRUE(run.harness.Reader(0).destroyed);
}

TEST(OpenStreams, FailedTypeQueryPassesOverTheStream) {
  Script s = scripted::VideoAndAudio();
  // The first type query on reader 0 is the one for stream 1. Its failure only removes that stream
  // from the choice, unlike the failed steps in the table above, which end the open.
  s.Fail("OutputProps.GetType", E_FAIL, 0, 1);
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.t().video.reader.Get(), nullptr);
  EXPECT_EQ(run.t().audio.stream, 2);
}

// ---- Video format and geometry ----

TEST(OpenVideo, RefusesFramesItCannotCopy) {
  struct Row {
    const char* name;
    std::function<void(Script&)> change;
  };
  // A frame is refused when no RGB32 format is offered, when its size is not positive, or when its
  // bytes exceed the limit. The last row cuts the format block to 40 bytes, which ends before the
  // bitmap header that holds the width and height, so these must not be read from it.
  const Row rows[] = {
      {"no RGB32 offered", [](Script& s) { s.streams[0].output.formats.pop_back(); }},
      {"no format at all", [](Script& s) { s.streams[0].output.formats.clear(); }},
      {"zero width",
       [](Script& s) {
         s.streams[0].output.formats[1] = scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 0, 240, 1);
       }},
      {"zero height",
       [](Script& s) {
         s.streams[0].output.formats[1] = scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 32, 0, 1);
       }},
      {"negative height",
       [](Script& s) {
         // In a bitmap header a negative height means rows stored from the top down. Such a frame
         // is refused, not flipped.
         s.streams[0].output.formats[1] =
             scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 32, -240, 1);
       }},
      {"frame over 2 GiB",
       [](Script& s) {
         // 32,768 x 16,385 pixels at 4 bytes take 2,147,614,720 bytes, one row of 131,072 bytes
         // above 2 GiB.
         s.streams[0].output.formats[1] =
             scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 32768, 16385, 400000);
       }},
      {"RGB32 without its block",
       [](Script& s) { s.streams[0].output.formats[1].block.resize(40); }},
  };
  for (const Row& row : rows) {
    Script s = scripted::VideoAndAudio();
    row.change(s);
    OpenRun run(s);
    EXPECT_EQ(run.Open(), kImportBadFormat) << row.name;
  }
}

TEST(OpenVideo, FirstRgb32OfferIsKept) {
  Script s = scripted::VideoAndAudio();
  // The list is built in full before the assignment replaces the old formats, so reading entry 0
  // inside it is valid.
  s.streams[0].output.formats = {scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 640, 480, 400000),
                                 s.streams[0].output.formats[0],
                                 scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 320, 240, 400000)};
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.t().video.width, 640);
  // The type set on the reader must be the one the importer took its size from. Otherwise the
  // decoded frames would not match the stored width and height.
  EXPECT_EQ(run.harness.Reader(0).outputProps.at(0).Video().bmiHeader.biWidth, 640);
}

TEST(OpenVideo, LargestFrameThatFitsIsAccepted) {
  Script s = scripted::VideoAndAudio();
  // 32,768 x 16,384 x 4 is exactly 2,147,483,648 bytes, so the limit itself is still accepted.
  s.streams[0].output.formats[1] =
      scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 32768, 16384, 400000);
  OpenRun run(s);
  EXPECT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.t().video.width, 32768);
}

// The attributes count only as a pair; with one missing, the two bytes of the sample extension are
// used, and without those the aspect is 1:1. A zero term is replaced on its own, so 0:9 becomes
// 1:9 and the other term is kept.
TEST(OpenVideo, PixelAspect) {
  struct Row {
    const char* name;
    std::vector<scripted::Attribute> attributes;
    // An absent value means the sample carries no extension, which is a different case from one
    // that is too short.
    std::optional<std::vector<uint8_t>> extension;
    uint32_t x, y;
  };
  using scripted::DwordAttribute;
  const Row rows[] = {
      {"attribute pair",
       {DwordAttribute(1, u"AspectRatioX", 40), DwordAttribute(1, u"AspectRatioY", 33)},
       std::vector<uint8_t>{10, 11},
       40,
       33},
      {"X without Y uses the extension",
       {DwordAttribute(1, u"AspectRatioX", 40)},
       std::vector<uint8_t>{10, 11},
       10,
       11},
      {"no attributes, no extension", {}, std::nullopt, 1, 1},
      {"one byte is not an aspect", {}, std::vector<uint8_t>{7}, 1, 1},
      {"zero terms become 1", {}, std::vector<uint8_t>{0, 0}, 1, 1},
      {"zero attribute term becomes 1",
       {DwordAttribute(1, u"AspectRatioX", 0), DwordAttribute(1, u"AspectRatioY", 9)},
       std::nullopt,
       1,
       9},
  };
  for (const Row& row : rows) {
    Script s = scripted::VideoAndAudio();
    for (const auto& a : row.attributes) s.attributes.push_back(a);
    // The extension is put on the first compressed sample and nowhere else.
    s.streams[0].compressed[0].pixelAspect = row.extension;
    OpenRun run(s);
    ASSERT_EQ(run.Open(), kImportDone) << row.name;
    EXPECT_EQ(run.t().video.aspectX, row.x) << row.name;
    EXPECT_EQ(run.t().video.aspectY, row.y) << row.name;
  }
}

TEST(OpenVideo, StatedFrameTimesOutsideReasonAreEstimated) {
  // Samples 400,000 apart: the estimate gives 25 fps whatever the header said.
  for (int64_t stated : {int64_t{0}, int64_t{9999}, int64_t{1000000001}, int64_t{-400000}}) {
    Script s = scripted::VideoAndAudio();
    s.streams[0].output.formats[1] =
        scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 320, 240, stated);
    OpenRun run(s);
    ASSERT_EQ(run.Open(), kImportDone) << stated;
    EXPECT_EQ(run.t().video.rate, (Tarnwick::geometry::FrameRate{2500, 100})) << stated;
  }
}

TEST(OpenVideo, EstimateOfFiveMillisecondFramesKeepsOnlyTheSeed) {
  // Differences of 50,000 lie outside the window: the second sample's own time is the average.
  Script s = scripted::VideoAndAudio();
  s.streams[0].output.formats[1] = scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 320, 240, 0);
  s.streams[0].compressed = scripted::EvenSamples(50, 50000);
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  // 1,000,000,000 divided by 50,000 is 20,000, thus 200 fps.
  EXPECT_EQ(run.t().video.rate, (Tarnwick::geometry::FrameRate{20000, 100}));
  Tarnwick::geometry::SampleEstimate seen;
  EXPECT_EQ(Tarnwick::probe::EstimateFrameDuration(run.t().video.reader.Get(), 1, seen),
            S_OK);  // 31 samples read: the last result
  EXPECT_EQ(seen.average, 50000u);
}

// The estimation on its own, over the compressed sample times a row gives.
std::vector<scripted::Sample> AtTimes(const std::vector<uint64_t>& times) {
  std::vector<scripted::Sample> samples;
  for (uint64_t time : times) samples.push_back(scripted::Sample{.time = time});
  return samples;
}

// `start`, then `steps`, then steps of `every` up to `total` times.
std::vector<uint64_t> Stepped(uint64_t start, std::vector<uint64_t> steps, size_t total,
                              uint64_t every) {
  // The total includes the start, so 31 times make 30 steps. With start 1,000,000 and steps
  // 400,000, 400,000, 200,000 and 600,000, the list begins 1.0, 1.4, 1.8, 2.0 and 2.6 million and
  // then goes on evenly.
  std::vector<uint64_t> times{start};
  for (uint64_t step : steps) times.push_back(times.back() + step);
  while (times.size() < total) times.push_back(times.back() + every);
  return times;
}

std::vector<uint64_t> Then(std::vector<uint64_t> times, const std::vector<uint64_t>& more) {
  times.insert(times.end(), more.begin(), more.end());
  return times;
}

TEST(OpenVideo, EstimateFrameDuration) {
  struct Row {
    const char* name;
    std::vector<uint64_t> times;
    HRESULT result;
    uint64_t average;
  };
  // The first value is the second sample's own time; after it come the differences that lie
  // strictly between 100,000 and 3,000,000. In the window row these are 400,000, then 100,001,
  // 2,999,999 and 400,000. Without the largest and the smallest, 800,000 over 2 is 400,000. In the
  // row of two values nothing is trimmed: 300,000 and 400,000 average to 350,000.
  const Row rows[] = {
      // 12,000,000 over 30, then 11,200,000 over 28.
      {"31 samples 400,000 apart", Stepped(0, {}, 31, 400000), S_OK, 400000},
      // Steps of a second would count if read.
      {"no 32nd sample is read", Then(Stepped(0, {}, 31, 400000), {13000000, 14000000, 15000000}),
       S_OK, 400000},
      // A late start makes the seed (the second sample's own time) the largest value and one step
      // is short: 13,000,000 less both, over 28.
      {"largest and smallest trimmed",
       Stepped(1000000, {400000, 400000, 200000, 600000}, 31, 400000), S_OK, 407142},
      // Steps of 100,000 and 3,000,000 lie outside the window, and so does a step back.
      {"window", {0, 400000, 500000, 600001, 3600000, 6600000, 6000000, 6400000}, S_OK, 400000},
      {"two values are not trimmed", {0, 300000, 700000}, S_OK, 350000},
      {"one sample: no spacing to average", {0}, S_OK, 77},
  };
  for (const Row& row : rows) {
    Script s = scripted::VideoAndAudio();
    s.streams[0].compressed = AtTimes(row.times);
    OpenRun run(s);
    // The reader is created and opened directly, without the importer's open, so it is reader 0
    // and the ranges checked below come from the estimate alone.
    ASSERT_EQ(WMCreateSyncReader(nullptr, 0, run.t().video.reader.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(run.t().video.reader->Open(opentest::kPath), S_OK);
    Tarnwick::geometry::SampleEstimate seen;
    // A marker value: a single sample gives no spacing, and the average must then be left as the
    // caller set it.
    seen.average = 77;
    EXPECT_EQ(Tarnwick::probe::EstimateFrameDuration(run.t().video.reader.Get(), 1, seen),
              row.result)
        << row.name;
    EXPECT_EQ(seen.average, row.average) << row.name;
    EXPECT_EQ(run.harness.Reader(0).ranges, (std::vector<uint64_t>{0})) << row.name;
    // The estimate leaves the stream delivering compressed samples, so its caller has to switch
    // decoding on again.
    EXPECT_TRUE(run.harness.Reader(0).compressed.at(1)) << row.name;
  }
}

// A stream that states no rate: one picture is one slot for the file's length, with its audio;
// a stream of no pictures at all is no video.
TEST(OpenVideo, OnePictureOrNone) {
  struct Row {
    const char* name;
    size_t samples;
    uint64_t duration;
    bool video;
    Tarnwick::geometry::FrameRate rate;
    uint64_t audioLength;  // 100-ns units
  } rows[] = {
      {"one picture, 2 s", 1, 20000000, true, {50, 100}, 20000000},
      {"one picture, 0.092 s", 1, 920000, true, {1087, 100}, 920000},
      {"one picture, longer than a frame may be", 1, 3000000000, true, {1, 100}, 3000000000},
      {"no picture", 0, 20000000, false, {}, 20000000},
  };
  for (const Row& row : rows) {
    Script s = scripted::VideoAndAudio();
    s.streams[0].output.formats[1] = scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 320, 240, 0);
    // Keeps the first sample, at time 0, or none at all. In both cases the audio length has to
    // come from the duration, because no later video sample gives one.
    s.streams[0].compressed.resize(row.samples);
    s.attributes[0] = scripted::QwordAttribute(0, u"Duration", row.duration);
    OpenRun run(s);
    ASSERT_EQ(run.Open(), kImportDone) << row.name << "\n" << run.harness.CallText();
    EXPECT_EQ(run.t().video.reader.Get() != nullptr, row.video) << row.name;
    EXPECT_EQ(run.t().video.frameCount, row.video ? 1 : 0) << row.name;
    EXPECT_EQ(run.t().video.rate, row.rate) << row.name;
    EXPECT_EQ(run.t().audio.handler.totalFrames, int64_t(row.audioLength * 48000 / 10000000))
        << row.name;
  }
}

TEST(OpenVideo, EstimatesOutsideReasonFail) {
  // 5,000 lies below the smallest frame time of 10,000 and 2,000,000,000 above the largest. The
  // first value of an estimate is not held to the window for differences, so both averages get as
  // far as this range check.
  for (uint64_t interval : {uint64_t{5000}, uint64_t{2000000000}}) {
    Script s = scripted::VideoAndAudio();
    s.streams[0].output.formats[1] = scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 320, 240, 0);
    // Two samples: the seed is the second one's time, the one interval.
    s.streams[0].compressed = scripted::EvenSamples(2, interval);
    EXPECT_EQ(OpenRun(s).Open(), kImportNoDuration) << interval;
  }
}

TEST(OpenVideo, FrameCountThatWouldOverflowFails) {
  Script s = scripted::VideoAndAudio();
  // A frame time of 10,000 is the smallest that is taken as stated. The count is the last index
  // plus one, here 2,147,483,648, which is one more than a signed 32-bit integer holds.
  s.streams[0].output.formats[1] = scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 320, 240, 10000);
  s.streams[0].compressed.back().time = 2147483647ull * 10000;  // frame 2^31 - 1 at 1000 fps
  // The reader's length reaches it too: a stamp far past that length is not counted to.
  s.attributes[0] = scripted::QwordAttribute(0, u"Duration", 2147483647ull * 10000 + 10000);
  OpenRun run(s);
  EXPECT_EQ(run.Open(), kImportNoDuration);
}

// The start is the duration less 10,000,000 units and stops at 0 for shorter files: 20,000,000
// gives 10,000,000, while 9,000,000 would go below zero and gives 0.
TEST(OpenVideo, LastSampleSearchStartsASecondBeforeTheEnd) {
  struct Row {
    uint64_t duration;
    uint64_t start;
  };
  for (Row row : {Row{20000000, 10000000}, Row{9000000, 0}, Row{10000000, 0}}) {
    Script s = scripted::VideoAndAudio();
    s.attributes[0] = scripted::QwordAttribute(0, u"Duration", row.duration);
    OpenRun run(s);
    ASSERT_EQ(run.Open(), kImportDone);
    // With a start of 0 the search looks the same as the first read and the final rewind, hence
    // three calls. Any other start occurs once.
    EXPECT_EQ(run.harness.Count("reader0.SetRange(" + std::to_string(row.start) + ", 0)"),
              row.start == 0 ? 3 : 1)
        << row.duration;
    // The count follows the samples: even a stated duration of 9,000,000 leaves it at 50.
    EXPECT_EQ(run.t().video.frameCount, 50);
  }
}

TEST(OpenVideo, LastSampleTimeIsTheLatestNotTheLastRead) {
  // Decode order in the last second: the latest frame comes before an earlier one.
  Script s = scripted::VideoAndAudio();
  auto& samples = s.streams[0].compressed;
  // These 48 samples end at 18,800,000. The two added below come in reverse order, so taking the
  // last one read would lose a frame: 19,600,000 over 400,000 is 49, plus one is 50.
  samples = scripted::EvenSamples(48, 400000);
  samples.push_back(scripted::Sample{.time = 19600000});
  samples.push_back(scripted::Sample{.time = 19200000});
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.t().video.frameCount, 50);  // 19,200,000 would give 49
  uint64_t time = 0;
  EXPECT_EQ(Tarnwick::probe::FindLastSampleTime(run.t().video.reader.Get(), 1, time), S_OK);
  EXPECT_EQ(time, 19600000u);

  // Nothing at all from the search's start: no time, and the failure.
  run.harness.script().streams[0].compressed.clear();
  // A stale value, to prove that the search clears the time even when it fails.
  time = 5;
  EXPECT_TRUE(FAILED(Tarnwick::probe::FindLastSampleTime(run.t().video.reader.Get(), 1, time)));
  EXPECT_EQ(time, 0u);
}

TEST(OpenVideo, WithoutHeaderInterfaceTheFileIsMeasuredFromItsSamples) {
  // No attributes can be read: the frames are counted by an index, the aspect comes from the
  // sample extension, the last sample is searched from time 0.
  Script s = scripted::VideoAndAudio();
  s.Fail("SyncReader.QI.HeaderInfo", E_NOINTERFACE);
  s.streams[0].compressed[0].pixelAspect = std::vector<uint8_t>{16, 15};
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone) << run.harness.CallText();
  EXPECT_EQ(run.harness.IndexersCreated(), 1);
  EXPECT_EQ(run.t().video.aspectX, 16u);
  EXPECT_EQ(run.t().video.aspectY, 15u);
  // Without a duration there is no end to count back from, so no search starts at 10,000,000.
  EXPECT_EQ(run.harness.Count("reader0.SetRange(10000000"), 0);
  EXPECT_EQ(run.t().video.frameCount, 50);
  EXPECT_EQ(run.t().audio.handler.totalFrames, 19600000LL * 48000 / 10000000);
}

TEST(OpenVideo, LastSampleSearchIsRetriedOnce) {
  Script s = scripted::VideoAndAudio();
  s.Fail("SyncReader.SetRange", E_FAIL, 0, 2);
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  // The retry uses the same start as the failed attempt, not a range from 0.
  EXPECT_EQ(run.harness.Count("reader0.SetRange(10000000, 0)"), 2);
  EXPECT_EQ(run.t().video.frameCount, 50);
}

TEST(OpenVideo, HostRateAnswerOfZeroFallsBackToTicksPerSecond) {
  Script s = scripted::VideoAndAudio();
  // 333,667 units is the frame time of 29.97 fps, which has its own entry in the host's table of
  // tick counts.
  s.streams[0].output.formats[1] = scripted::VideoInfoType(WMMEDIASUBTYPE_RGB32, 320, 240, 333667);
  openhost::settings().ticksForRate[kFrameRate2997] = 0;
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  // The fallback uses the exact ratio 30000/1001 and gives 23,543,520 ticks. Dividing by the
  // rounded 29.97 would miss that value.
  EXPECT_EQ(run.t().video.ticksPerFrame, int64_t{705600000} * 1001 / 30000);
}

TEST(OpenVideo, NoTicksAtAllFails) {
  // With no ticks per second there is nothing to derive a frame length from, so the open has to
  // fail instead of storing 0.
  openhost::settings().ticksPerSecond = 0;
  EXPECT_EQ(OpenRun(scripted::VideoAndAudio()).Open(), kImportFailed);
}

// ---- Audio ----

TEST(OpenAudio, FormatsTheHandlerCannotUse) {
  struct Row {
    const char* name;
    scripted::MediaType type;
    ImportResult result;
    // A format refused with 34 leaves the audio reader in place. A compressed tag is treated as no
    // audio: its reader goes, and the open succeeds with the video alone.
    bool readerKept;
  };
  // The rows fix the limits on both sides: rates from 1 to 768,000 Hz, at most eight channels, and
  // whole-byte sample sizes. Integer samples stop at 32 bits and 16-bit float is refused. In the
  // last row the request for integer samples turns 64-bit float into 64-bit integer, which is not
  // supported.
  const Row rows[] = {
      {"zero bits", scripted::WaveType(WAVE_FORMAT_PCM, 2, 48000, 0), 34, true},
      {"four bits", scripted::WaveType(WAVE_FORMAT_PCM, 2, 48000, 4), 34, true},
      {"zero channels", scripted::WaveType(WAVE_FORMAT_PCM, 0, 48000, 16), 34, true},
      {"zero rate", scripted::WaveType(WAVE_FORMAT_PCM, 2, 0, 16), 34, true},
      {"compressed tag", scripted::WaveType(0x0161, 2, 48000, 16), 0, false},
      // Values beyond what real audio carries, beside the last ones still taken.
      {"1 Hz", scripted::WaveType(WAVE_FORMAT_PCM, 2, 1, 16), 0, true},
      {"768 kHz", scripted::WaveType(WAVE_FORMAT_PCM, 2, 768'000, 16), 0, true},
      {"768,001 Hz", scripted::WaveType(WAVE_FORMAT_PCM, 2, 768'001, 16), 34, true},
      {"741,562,627 Hz", scripted::WaveType(WAVE_FORMAT_PCM, 2, 741'562'627, 16), 34, true},
      {"eight channels", scripted::WaveType(WAVE_FORMAT_PCM, 8, 48000, 16), 0, true},
      {"nine channels", scripted::WaveType(WAVE_FORMAT_PCM, 9, 48000, 16), 34, true},
      {"65,535 channels", scripted::WaveType(WAVE_FORMAT_PCM, 0xFFFF, 48000, 16), 34, true},
      {"twelve bits", scripted::WaveType(WAVE_FORMAT_PCM, 2, 48000, 12), 34, true},
      {"integer 64 bits", scripted::WaveType(WAVE_FORMAT_PCM, 2, 48000, 64), 34, true},
      {"float 16 bits", scripted::WaveType(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16), 34, true},
      {"float 64 bits above two channels, asked for as integer",
       scripted::WaveExtensibleType(6, 48000, 64, 0x3F, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 34, true},
  };
  for (const Row& row : rows) {
    Script s = scripted::VideoAndAudio();
    s.streams[1].output.formats = {row.type};
    OpenRun run(s);
    EXPECT_EQ(run.Open(), row.result) << row.name;
    EXPECT_EQ(run.t().audio.reader.Get() != nullptr, row.readerKept) << row.name;
  }
}

TEST(OpenAudio, CompressedTagWithoutVideoIsNoStream) {
  Script s = scripted::VideoAndAudio();
  s.streams[0].bitrate = 0;
  // The same format leaves a file with video playable. Here nothing remains once the audio is
  // dropped, so the result is the one for no stream.
  s.streams[1].output.formats = {scripted::WaveType(0x0161, 2, 48000, 16)};
  OpenRun run(s);
  EXPECT_EQ(run.Open(), kImportNoStream);
  EXPECT_EQ(run.t().audio.reader.Get(), nullptr);
}

TEST(OpenAudio, LastFormatNotWaveLeavesAudioUnconfigured) {
  Script s = scripted::VideoAndAudio();
  s.streams[1].output.formats = {scripted::WaveType(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
                                 scripted::OpaqueType(WMMEDIATYPE_Audio)};
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_NE(run.t().audio.reader.Get(), nullptr);
  EXPECT_EQ(run.t().audio.handler.totalFrames, -1);
  // With no PCM offered, the last format read decides. It is not a wave format, so nothing is set
  // on the reader, and the earlier float offer is not taken up again.
  EXPECT_EQ(run.harness.Count("reader1.SetOutputProps"), 0);
}

TEST(OpenAudio, SampleTypeFollowsTheFormat) {
  struct Row {
    const char* name;
    scripted::MediaType type;
    uint32_t sampleType, bytesPerSample;
  };
  using scripted::WaveExtensibleType;
  using scripted::WaveType;
  const Row rows[] = {
      {"PCM 8", WaveType(WAVE_FORMAT_PCM, 2, 48000, 8), kSampleUInt8, 1},
      {"PCM 24", WaveType(WAVE_FORMAT_PCM, 2, 48000, 24), kSampleInt24, 3},
      {"PCM 32", WaveType(WAVE_FORMAT_PCM, 2, 48000, 32), kSampleInt32, 4},
      {"float 64", WaveType(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 64), kSampleFloat64, 8},
      {"extensible PCM 8", WaveExtensibleType(2, 48000, 8, 0x3), kSampleUInt8, 1},
      {"extensible float 64",
       WaveExtensibleType(2, 48000, 64, 0x3, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), kSampleFloat64, 8},
  };
  for (const Row& row : rows) {
    Script s = scripted::VideoAndAudio();
    s.streams[1].output.formats = {row.type};
    OpenRun run(s);
    ASSERT_EQ(run.Open(), kImportDone) << row.name;
    EXPECT_EQ(run.t().audio.handler.sampleType, row.sampleType) << row.name;
    // The size is the bit depth over eight, so 24-bit samples are packed in 3 bytes, not padded to
    // 4.
    EXPECT_EQ(run.t().audio.handler.bytesPerSample, row.bytesPerSample) << row.name;
  }
}

TEST(OpenAudio, LaterPcmOfferWinsOverAnEarlierFloat) {
  Script s = scripted::VideoAndAudio();
  auto& formats = s.streams[1].output.formats;
  // The scan must not stop at the first usable format: a float offer is only kept until PCM turns
  // up.
  std::swap(formats[0], formats[1]);  // float first, then PCM
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.harness.Reader(1).outputProps.at(1).subtype, WMMEDIASUBTYPE_PCM);
  EXPECT_EQ(run.t().audio.handler.sampleType, kSampleInt16);
}

TEST(OpenAudio, FloatIsKeptWhenNoPcmIsOffered) {
  Script s = scripted::VideoAndAudio();
  s.streams[1].output.formats = {scripted::WaveType(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32)};
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.t().audio.handler.sampleType, kSampleFloat32);
  EXPECT_EQ(run.t().audio.handler.bytesPerSample, 4u);
  EXPECT_EQ(run.t().audio.sampleRate, 44100.0f);
}

TEST(OpenAudio, ExtensibleSixChannels) {
  struct Row {
    GUID subformat;
    uint16_t bits;
    uint32_t sampleType;
  };
  for (Row row : {Row{KSDATAFORMAT_SUBTYPE_PCM, 24, kSampleInt24},
                  // Float above two channels is asked for as integer PCM, and read as such.
                  Row{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, kSampleInt32}}) {
    Script s = scripted::VideoAndAudio();
    s.streams[1].output.formats = {
        scripted::WaveExtensibleType(6, 48000, row.bits, 0x3F, row.subformat)};
    OpenRun run(s);
    ASSERT_EQ(run.Open(), kImportDone);
    auto set = run.harness.Reader(1).outputProps.at(1).Wave();
    EXPECT_EQ(set.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(run.t().audio.handler.sampleType, row.sampleType);
    EXPECT_EQ(run.t().audio.handler.outputChannels, 6u);
    // The map exchanges channels 2 and 3 with channels 4 and 5 and leaves the first two in place,
    // so it reads the same in both directions.
    EXPECT_EQ(run.t().audio.handler.channelMap, (std::vector<int32_t>{0, 1, 4, 5, 2, 3}));
  }
}

TEST(OpenAudio, ExtensibleStereoFloatStaysFloat) {
  Script s = scripted::VideoAndAudio();
  s.streams[1].output.formats = {
      scripted::WaveExtensibleType(2, 48000, 32, 0x3, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)};
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  // Two channels are the most for which extensible float stays float; the six-channel rows above
  // turn it into integer PCM.
  EXPECT_EQ(run.harness.Reader(1).outputProps.at(1).Wave().SubFormat,
            KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  EXPECT_EQ(run.t().audio.handler.sampleType, kSampleFloat32);
  EXPECT_EQ(run.t().audio.handler.outputChannels, 2u);
}

TEST(OpenAudio, VideoEndingAtTimeZeroTakesTheLengthFromDuration) {
  Script s = scripted::VideoAndAudio();
  // A single sample at time 0. As a length that would be no audio at all, so the duration is used
  // in its place.
  s.streams[0].compressed = scripted::EvenSamples(1, 400000);
  s.streams[0].decoded = scripted::EvenSamples(1, 400000, 0, 320 * 240 * 4);
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.t().video.frameCount, 1);
  EXPECT_EQ(run.t().audio.handler.totalFrames, 20000000LL * 48000 / 10000000);
}

TEST(OpenAudio, AudioOnlyNeedsADuration) {
  // An absent duration and one of 0 are treated alike, since neither gives the audio a length.
  for (bool present : {false, true}) {
    Script s = scripted::VideoAndAudio();
    s.streams[0].bitrate = 0;
    s.attributes.clear();
    if (present) s.attributes.push_back(scripted::QwordAttribute(0, u"Duration", 0));
    EXPECT_EQ(OpenRun(s).Open(), kImportNoDuration);
  }
}

TEST(OpenAudio, LengthThatWouldOverflowFails) {
  Script s = scripted::VideoAndAudio();
  s.streams[0].bitrate = 0;
  // This is the largest signed 64-bit value. Multiplied by 48,000 it no longer fits, so the length
  // has to be checked before the conversion.
  s.attributes = {scripted::QwordAttribute(0, u"Duration", ~uint64_t{0} / 2)};
  EXPECT_EQ(OpenRun(s).Open(), kImportNoDuration);
}

// ---- Suites ----

TEST(OpenHost, MissingBrokerOrSuiteFails) {
  for (const char* missing :
       {"", kFrameCreatorSuiteName, kFrameBufferSuiteName, kFrameCacheSuiteName, kTimeSuiteName}) {
    // The settings are shared by the whole process. Without this reset a suite removed in one
    // round would still be missing in the next.
    openhost::settings() = {};
    if (*missing) openhost::settings().missingSuites.insert(missing);
    openhost::settings().noBroker = !*missing;
    OpenRun run(scripted::VideoAndAudio());
    EXPECT_EQ(run.Open(), kImportFailed) << missing;
    // The suites are checked before any reader is created, so a failure here leaves nothing to
    // close.
    EXPECT_EQ(run.harness.ReadersCreated(), 0);
  }
}

// ---- Frame index ----

TEST(OpenIndex, UncountedStreamIsIndexedAndTheReadersReopened) {
  // An error report ends the wait just as a normal close does, and the open goes on in both cases.
  for (WMStatus end : {WMT_CLOSED, WMT_ERROR}) {
    Script s = WithoutFrameCount();
    s.indexer.reports = {WMT_STARTED, WMT_INDEX_PROGRESS, end};
    // Delays the reports, so an open that did not wait would reopen the readers too early and fail
    // the order check below.
    s.indexer.delayMs = 15;
    OpenRun run(s);
    ASSERT_EQ(run.Open(), kImportDone) << run.harness.CallText();
    EXPECT_EQ(run.harness.IndexersCreated(), 1);
    EXPECT_EQ(run.harness.Count("indexer0.Configure(1, 1, 1, null)"), 1);
    EXPECT_EQ(run.harness.Count("indexer0.StartIndexing(/media/clip.wmv, null)"), 1);
    for (int i : {0, 1}) {
      // Opened once for the scan, closed when the index was finished, and opened again on the same
      // reader object.
      EXPECT_EQ(run.harness.Reader(i).opens, 2) << end;
      EXPECT_EQ(run.harness.Reader(i).closes, 1) << end;
    }
    // The readers reopen only once the indexer has reported its end.
    auto calls = run.harness.Calls();
    auto ended =
        std::find(calls.begin(), calls.end(), "indexer0.report(" + std::to_string(end) + ")");
    auto reopened = std::find(calls.begin(), calls.end(), "reader0.Close()");
    // Positions in the call list stand for the order in time. If the end report is missing, the
    // first search returns the end of the list and the check fails.
    EXPECT_LT(ended, reopened);
    EXPECT_NE(run.t().indexing.indexer.Get(), nullptr);
    EXPECT_NE(run.t().indexing.callback.Get(), nullptr);
    EXPECT_EQ(run.t().indexing.done.load(), 1);
  }
}

TEST(OpenIndex, FailedStartDoesNotWait) {
  Script s = WithoutFrameCount();
  // When the start fails, no end report will ever come, so waiting for one would hang the open. It
  // goes on without an index, and the readers keep their first opening.
  s.Fail("Indexer.StartIndexing", E_FAIL);
  OpenRun run(s);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.harness.Reader(0).opens, 1);
  EXPECT_EQ(run.harness.Reader(1).opens, 1);
}

TEST(OpenIndex, IndexFailures) {
  struct Row {
    const char* name;
    std::function<void(Script&)> change;
    ImportResult result;
  };
  // For SyncReader.Open, call 2 is the reopening after the index was built; the first opening of
  // each reader succeeds.
  const Row rows[] = {
      {"indexer not created", [](Script& s) { Fail(s, "Factory.CreateIndexer"); }, 31},
      {"no configuration interface",
       [](Script& s) { Fail(s, "Indexer.QI.Indexer2", -1, 0, E_NOINTERFACE); }, 5},
      {"configuration fails", [](Script& s) { Fail(s, "Indexer.Configure"); }, 5},
      {"video reopen fails", [](Script& s) { Fail(s, "SyncReader.Open", 0, 2); }, 31},
      {"audio reopen fails", [](Script& s) { Fail(s, "SyncReader.Open", 1, 2); }, 31},
  };
  for (const Row& row : rows) {
    Script s = WithoutFrameCount();
    row.change(s);
    OpenRun run(s);
    EXPECT_EQ(run.Open(), row.result) << row.name;
  }
}

TEST(OpenIndex, CallbackThatCannotBeMadeFails) {
  Tarnwick::testing::FailStatusCallbackCreation(1);
  OpenRun run(WithoutFrameCount());
  EXPECT_EQ(run.Open(), kImportFailed);
  // The indexer is created before the callback and stays in the importer when the callback cannot
  // be made.
  EXPECT_NE(run.t().indexing.indexer.Get(), nullptr);
  EXPECT_EQ(run.t().indexing.callback.Get(), nullptr);
}

TEST(OpenIndex, CountedStreamMakesNoIndexerNorCallback) {
  OpenRun run(scripted::VideoAndAudio());
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.harness.IndexersCreated(), 0);
  EXPECT_EQ(run.harness.Count("WMCreateIndexer"), 0);
  EXPECT_EQ(Tarnwick::testing::LiveStatusCallbacks(), 0);
}

// ---- Opening again ----

TEST(OpenAgain, AfterReleaseKeepsTheIndexAndTheAudioPosition) {
  OpenRun run(WithoutFrameCount());
  ASSERT_EQ(run.Open(), kImportDone);
  // The two plain pointers hold no reference. They serve only for comparison after the second
  // open, which must find the same objects and not build new ones.
  IWMIndexer* indexer = run.t().indexing.indexer.Get();
  Tarnwick::StatusCallback* callback = run.t().indexing.callback.Get();
  run.t().audio.handler.nextPosition = 96000;
  ASSERT_EQ(run.t().ReleaseReaders(0), kImportDone);
  EXPECT_EQ(run.t().audio.savedPosition, 96000);
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.harness.IndexersCreated(), 1);
  EXPECT_EQ(run.t().indexing.indexer.Get(), indexer);
  EXPECT_EQ(run.t().indexing.callback.Get(), callback);
  EXPECT_EQ(Tarnwick::testing::LiveStatusCallbacks(), 1);
  EXPECT_EQ(run.harness.ReadersCreated(), 4);
  // Reader 3 is the audio reader of the second open. Release saved position 96,000, which at
  // 48,000 Hz is 2 s or 20,000,000 units.
  EXPECT_EQ(run.harness.Reader(3).ranges, (std::vector<uint64_t>{20000000}));
  EXPECT_EQ(run.t().audio.handler.nextPosition, 96000);
}

TEST(OpenAgain, ReadersStillHeldAreReleasedFirst) {
  OpenRun run(scripted::VideoAndAudio());
  ASSERT_EQ(run.Open(), kImportDone);
  run.t().audio.handler.nextPosition = 4800;
  // Opening without a release in between must still save the position and let the old readers go:
  // 4,800 frames are 0.1 s, so the new audio reader starts at 1,000,000.
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_TRUE(run.harness.Reader(0).destroyed);
  EXPECT_TRUE(run.harness.Reader(1).destroyed);
  EXPECT_EQ(run.harness.Reader(3).ranges, (std::vector<uint64_t>{1000000}));
}

TEST(OpenAgain, NegativeSavedPositionIsNotUsed) {
  OpenRun run(scripted::VideoAndAudio());
  // A negative position cannot become a start time, so the audio begins at 0.
  run.t().audio.savedPosition = -5;
  ASSERT_EQ(run.Open(), kImportDone);
  EXPECT_EQ(run.harness.Reader(1).ranges, (std::vector<uint64_t>{0}));
  EXPECT_EQ(run.t().audio.handler.nextPosition, 0);
}

}  // namespace

namespace {

TEST(OpenAgain, UnconfiguredAudioSavesNoPosition) {
  Script s = scripted::VideoAndAudio();
  s.streams[1].output.formats = {scripted::OpaqueType(WMMEDIATYPE_Audio)};
  OpenRun run(s);
  run.t().audio.savedPosition = 480;
  ASSERT_EQ(run.Open(), kImportDone);
  // An unconfigured handler has -1 as its next position. If release saved that, the good position
  // of 480 from before would be lost.
  ASSERT_EQ(run.t().audio.handler.nextPosition, -1);
  ASSERT_EQ(run.t().ReleaseReaders(0), kImportDone);
  EXPECT_EQ(run.t().audio.savedPosition, 480);
}

// Checked by the address sanitizer: a report after the object is gone must find no owner.
TEST(OpenIndex, LateReportAfterDestructionReachesNoOne) {
  OpenRun run(WithoutFrameCount());
  ASSERT_EQ(run.Open(), kImportDone);
  Tarnwick::StatusCallback* callback = run.t().indexing.callback.Get();
  ASSERT_NE(callback, nullptr);
  // The extra reference keeps the callback alive after the importer is destroyed. Without it the
  // call to OnStatus could reach freed memory.
  callback->AddRef();
  run.importer.reset();
  EXPECT_EQ(callback->OnStatus(WMT_CLOSED, S_OK, WMT_TYPE_DWORD, nullptr, nullptr), S_OK);
  // A count of 0 shows that this was the last reference, so neither the importer nor the indexer
  // still holds one.
  EXPECT_EQ(callback->Release(), 0u);
}

}  // namespace
