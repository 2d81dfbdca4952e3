// Sequential reads decode ahead on a thread of their own: every call that moves the reader stops
// that and drops what it decoded, and what comes next is what it would be without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/utf16_path.h"
#include "tests/engine_reader/reader_support.h"
#include "tests/media/media.h"

namespace {

using namespace readertest;
using testmedia::Generated;

// Enough reads in a row that the reader is decoding ahead when the next call comes.
constexpr size_t kPlayed = 6;

struct Truth {
  uint16_t stream = 0;
  std::vector<Sample> frames;  // every frame, by reading from the start without a stop
};

Truth Sequential(const std::string& path) {
  auto reader = OpenOrFail(path);
  Truth t;
  t.stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  t.frames = ReadAll(reader.Get(), t.stream);
  return t;
}

// Reads `count` frames and checks they are the truth's from `first` on.
void ExpectPlays(IWMSyncReader* reader, const Truth& truth, size_t first, size_t count) {
  for (size_t i = first; i < std::min(first + count, truth.frames.size()); ++i) {
    auto s = Next(reader, truth.stream);
    ASSERT_TRUE(s) << "frame " << i;
    ASSERT_EQ(s->time, truth.frames[i].time) << "frame " << i;
    ASSERT_EQ(s->bytes, truth.frames[i].bytes) << "frame " << i;
  }
}

TEST(ReadAhead, ARangeSetDuringPlaybackGivesTheFramesOfTheNewRange) {
  const std::string path = Generated(testmedia::kWmv2Video25);
  const Truth truth = Sequential(path);
  const size_t n = truth.frames.size();
  ASSERT_GT(n, 40u);
  auto reader = OpenOrFail(path);
  ExpectPlays(reader.Get(), truth, 0, kPlayed);
  // Forwards past what was decoded ahead, into it, backwards, onto the same frame, to the end.
  for (size_t at : {size_t{40}, size_t{42}, size_t{44}, size_t{3}, size_t{3}, size_t{0}, n - 3}) {
    ASSERT_EQ(reader->SetRange(truth.frames[at].time, 0), S_OK);
    ExpectPlays(reader.Get(), truth, at, kPlayed);
  }
  HRESULT hr = S_OK;
  EXPECT_FALSE(Next(reader.Get(), truth.stream, &hr));
  EXPECT_EQ(hr, NS_E_NO_MORE_SAMPLES);
  // After the end, a range starts over.
  ASSERT_EQ(reader->SetRange(truth.frames[10].time, 0), S_OK);
  ExpectPlays(reader.Get(), truth, 10, kPlayed);
}

TEST(ReadAhead, ASwitchOfModeDuringPlaybackStartsAtTheRange) {
  const std::string path = Generated(testmedia::kWmv2Video25);
  const Truth truth = Sequential(path);
  auto reader = OpenOrFail(path);
  ASSERT_EQ(reader->SetRange(truth.frames[20].time, 0), S_OK);
  ExpectPlays(reader.Get(), truth, 20, kPlayed);
  ASSERT_EQ(reader->SetReadStreamSamples(truth.stream, 1), S_OK);
  auto packet = Next(reader.Get(), truth.stream);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->flags & WM_SF_CLEANPOINT);
  EXPECT_LE(packet->time, truth.frames[20].time);
  EXPECT_LT(packet->bytes.size(), truth.frames[20].bytes.size());
  ASSERT_EQ(reader->SetReadStreamSamples(truth.stream, 0), S_OK);
  ExpectPlays(reader.Get(), truth, 20, kPlayed);
}

TEST(ReadAhead, CloseOrReleaseDuringPlaybackEndsItCleanly) {
  const std::string path = Generated(testmedia::kWmv2Video25);
  const Truth truth = Sequential(path);
  const auto before = wmsdk::engine::GetStats();
  {
    auto reader = OpenOrFail(path);
    ExpectPlays(reader.Get(), truth, 0, kPlayed);
    ASSERT_EQ(reader->Close(), S_OK);
    HRESULT hr = S_OK;
    EXPECT_FALSE(Next(reader.Get(), truth.stream, &hr));
    EXPECT_EQ(hr, NS_E_INVALID_REQUEST);
    // Opened again, it reads from the start.
    ASSERT_EQ(reader->Open(wmsdk::engine::Utf16FromPath(path).c_str()), S_OK);
    ExpectPlays(reader.Get(), truth, 0, kPlayed);
  }  // released while decoding ahead
  const auto after = wmsdk::engine::GetStats();
  EXPECT_EQ(after.liveReaders, before.liveReaders);
  EXPECT_EQ(after.openReaders, before.openReaders);
  EXPECT_EQ(after.liveSamples, before.liveSamples);
}

TEST(ReadAhead, ReadingAnotherStreamPausesItWithoutLosingOrder) {
  const std::string path = Generated(testmedia::kWmv2Wmav2);
  auto reader = OpenOrFail(path);
  const uint16_t video = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  const uint16_t audio = StreamOf(reader.Get(), WMMEDIATYPE_Audio);
  ASSERT_NE(audio, 0);
  uint64_t last = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < kPlayed; ++i) {
      auto s = Next(reader.Get(), video);
      ASSERT_TRUE(s);
      if (round || i) {
        EXPECT_GT(s->time, last);
      }
      last = s->time;
    }
    ASSERT_TRUE(Next(reader.Get(), audio));
  }
}

// The open decodes a video's first key picture to see that it gives one; the first read from the
// start goes on from that decoder. What it gives must be what a decoder set up anew gives.
TEST(ReadAhead, TheFirstReadAfterOpenGivesWhatAReadFromTheStartLaterDoes) {
  for (const char* name :
       {testmedia::kWmv2Video25, testmedia::kWmv1OddHeight, testmedia::kMsmpeg4OddSize,
        testmedia::kBframesDecodeOrder, testmedia::kMp4sBframes, testmedia::kWmv2Wmav2}) {
    SCOPED_TRACE(name);
    const std::string path = Generated(name);
    const Truth first = Sequential(path);
    ASSERT_GT(first.frames.size(), 4u);
    auto reader = OpenOrFail(path);
    ASSERT_EQ(reader->SetRange(first.frames[first.frames.size() / 2].time, 0), S_OK);
    ASSERT_TRUE(Next(reader.Get(), first.stream));
    ASSERT_EQ(reader->SetRange(0, 0), S_OK);
    const auto later = ReadAll(reader.Get(), first.stream);
    ASSERT_EQ(later.size(), first.frames.size());
    for (size_t i = 0; i < later.size(); ++i) {
      ASSERT_EQ(later[i].time, first.frames[i].time) << "frame " << i;
      ASSERT_EQ(later[i].bytes, first.frames[i].bytes) << "frame " << i;
    }
  }
}

TEST(ReadAhead, LargePicturesConvertInSlicesToFfmpegsPixels) {
  // Big enough to convert in two slices on a machine of three processors or more.
  const std::string path = testmedia::TempDir("read-ahead-large") + "/large.asf";
  testmedia::MadeBy(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=2880x1440:rate=25 "
      "-frames:v 5 -c:v msmpeg4 -b:v 2000k -f asf -y {out}",
      path);
  const Truth ours = Sequential(path);
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  ASSERT_EQ(ours.frames.size(), truth.frames.size());
  ASSERT_EQ(truth.width, 2880);
  const size_t row = size_t{2880} * 4;
  const size_t rows = static_cast<size_t>(truth.height);
  for (size_t i = 0; i < truth.frames.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(ours.frames[i].time), truth.timesHns[i]) << "frame " << i;
    const auto& bottomUp = ours.frames[i].bytes;
    ASSERT_EQ(bottomUp.size(), truth.frames[i].size());
    for (size_t y = 0; y < rows; ++y)
      ASSERT_EQ(std::memcmp(&bottomUp[(rows - 1 - y) * row], &truth.frames[i][y * row], row), 0)
          << "frame " << i << " row " << y;
  }
}

}  // namespace
