// Audio requests against a scripted audio reader: where each request starts, what it delivers,
// silence past the end, failures, and the saved position across a release.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "importer/tarnwick.h"
#include "tests/support/scripted_reader.h"

namespace {

constexpr uint16_t kStream = 2;
constexpr uint32_t kBlockFrames = 1000;  // every reader sample: 1000 stereo 16-bit frames
constexpr int64_t kTotal = 10000;

// Sample value of frame f, channel c: distinct for every frame of the file.
int16_t ValueOf(int64_t f, int c) { return int16_t((f % 16000) * 2 + c); }
float FloatOf(int64_t f, int c) { return float(ValueOf(f, c)) * 0x1p-15f; }

std::vector<scripted::Sample> AudioSamples(int64_t frames) {
  std::vector<scripted::Sample> list;
  for (int64_t first = 0; first < frames; first += kBlockFrames) {
    scripted::Sample s;
    s.time = uint64_t(first * 10000000 / 48000);
    const int64_t n = std::min<int64_t>(kBlockFrames, frames - first);
    s.duration = uint64_t(n * 10000000 / 48000);
    std::vector<int16_t> values;
    for (int64_t f = first; f < first + n; ++f)
      values.insert(values.end(), {ValueOf(f, 0), ValueOf(f, 1)});
    s.bytes.resize(values.size() * 2);
    std::memcpy(s.bytes.data(), values.data(), s.bytes.size());
    list.push_back(std::move(s));
  }
  return list;
}

class ReadAudioTest : public ::testing::Test {
 protected:
  void Start(scripted::Script script, uint32_t maxSample = kBlockFrames * 4) {
    harness = std::make_unique<scripted::Harness>(std::move(script));
    ASSERT_EQ(S_OK, WMCreateSyncReader(nullptr, 0, object.audio.reader.ReleaseAndGetAddressOf()));
    ASSERT_EQ(S_OK, object.audio.reader->Open(u"/audio.wma"));
    object.audio.stream = kStream;
    // Configured as the open leaves it for 16-bit stereo at 48 kHz.
    AudioHandler& h = object.audio.handler;
    h.bytesPerSample = 2;
    h.accessFlags = 1;
    h.totalFrames = kTotal;
    h.SetChannels(2, 2);
    h.sampleType = kSampleInt16;
    h.configured = true;
    h.SetBufferSize(maxSample);
    h.nextPosition = 0;
  }
  void Start() { Start(Script(kTotal)); }
  static scripted::Script Script(int64_t frames) {
    scripted::Script script;
    scripted::Stream audio = scripted::AudioStream(kStream, 128000, 2, 48000, 16);
    audio.decoded = AudioSamples(frames);
    script.streams.push_back(std::move(audio));
    return script;
  }
  void TearDown() override {
    object.audio.reader.Reset();
    harness.reset();
  }

  struct Reply {
    ImportResult result;
    std::vector<std::vector<float>> channels;
  };
  // A request for `frames` frames at `start`, into buffers filled with -9.
  Reply Read(int64_t start, uint32_t frames) {
    Reply reply;
    reply.channels.assign(2, std::vector<float>(frames, -9.0f));
    float* buffers[2] = {reply.channels[0].data(), reply.channels[1].data()};
    AudioRequestRecord record{};
    record.start = start;
    record.framesWanted = frames;
    record.channelBuffers = buffers;
    record.privateData = &object;
    reply.result = object.ReadAudio(0, &record);
    return reply;
  }
  // Element k of the reply holds frame first + k, for `count` elements.
  static void ExpectFrames(const Reply& reply, int64_t first, uint32_t count, uint32_t at = 0) {
    for (uint32_t k = 0; k < count; ++k)
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(FloatOf(first + k, c), reply.channels[c][at + k]) << "element " << at + k;
  }
  int Rewinds() const { return harness->Count("reader0.SetRange(0, 0)"); }

  std::unique_ptr<scripted::Harness> harness;
  Tarnwick::Tarnwick object;
  using AudioHandler = Tarnwick::AudioHandler;
};

TEST_F(ReadAudioTest, SequentialRequestsFollowOneAnother) {
  Start();
  Reply r = Read(0, 1000);
  ASSERT_EQ(kImportDone, r.result);
  ExpectFrames(r, 0, 1000);
  EXPECT_EQ(1000, object.audio.handler.nextPosition);
  EXPECT_EQ(1, Rewinds());
  // A start other than 0 is not used: the request continues where the last one stopped.
  r = Read(5000, 500);
  ASSERT_EQ(kImportDone, r.result);
  ExpectFrames(r, 1000, 500);
  EXPECT_EQ(1500, object.audio.handler.nextPosition);
  // Small requests inside one block read nothing more.
  const int reads = harness->Count("reader0.GetNextSample");
  for (int i = 0; i < 4; ++i) ExpectFrames(Read(1, 100), 1500 + i * 100, 100);
  EXPECT_EQ(reads, harness->Count("reader0.GetNextSample"));
  EXPECT_EQ(1, Rewinds());
}

// Two requests at 0 in a row both deliver the start, and what follows is not shifted.
TEST_F(ReadAudioTest, RewindTwiceDeliversTheStartOnce) {
  Start();
  ExpectFrames(Read(0, 700), 0, 700);
  ExpectFrames(Read(0, 700), 0, 700);
  Reply r = Read(1, 2500);
  ASSERT_EQ(kImportDone, r.result);
  ExpectFrames(r, 700, 2500);
  EXPECT_EQ(2, Rewinds());
}

TEST_F(ReadAudioTest, PastTheEndIsSilence) {
  Start();
  ASSERT_EQ(kImportDone, Read(0, 9900).result);
  Reply r = Read(1, 256);
  ASSERT_EQ(kImportDone, r.result);
  ExpectFrames(r, 9900, 100);
  for (uint32_t k = 100; k < 256; ++k) ASSERT_EQ(0.0f, r.channels[1][k]) << k;
  EXPECT_EQ(kTotal, object.audio.handler.nextPosition);

  // At the end: every element silent, the position unchanged.
  r = Read(1, 64);
  ASSERT_EQ(kImportDone, r.result);
  for (const auto& channel : r.channels)
    for (float v : channel) ASSERT_EQ(0.0f, v);
  EXPECT_EQ(kTotal, object.audio.handler.nextPosition);
}

TEST_F(ReadAudioTest, EdgeRequests) {
  Start();
  // Zero frames at 0: a rewind and nothing else.
  object.audio.handler.nextPosition = 300;
  Reply r = Read(0, 0);
  EXPECT_EQ(kImportDone, r.result);
  EXPECT_EQ(0, object.audio.handler.nextPosition);
  EXPECT_EQ(1, Rewinds());
  // A start past the end: 1, nothing written.
  object.audio.handler.nextPosition = kTotal + 1;
  r = Read(7, 16);
  EXPECT_EQ(kImportAudioStartPastEnd, r.result);
  for (float v : r.channels[0]) ASSERT_EQ(-9.0f, v);
  EXPECT_EQ(kTotal + 1, object.audio.handler.nextPosition);
}

// The reader runs dry before the audio's stated length: 38, what was delivered stays, the rest
// is left as it was and the position does not move.
TEST_F(ReadAudioTest, ReaderThatRunsDryAnswers38) {
  Start(Script(2500));
  ASSERT_EQ(kImportDone, Read(0, 1000).result);
  Reply r = Read(1, 2000);
  EXPECT_EQ(kImportNoAudioFrames, r.result);
  ExpectFrames(r, 1000, 1500);
  EXPECT_EQ(-9.0f, r.channels[0][1500]);
  EXPECT_EQ(1000, object.audio.handler.nextPosition);
}

TEST_F(ReadAudioTest, FailingReaderAnswers38) {
  scripted::Script script = Script(kTotal);
  script.Fail("SyncReader.GetNextSample", NS_E_INVALID_DATA, -1, 2);
  Start(script);
  EXPECT_EQ(kImportNoAudioFrames, Read(0, 1500).result);
  EXPECT_EQ(0, object.audio.handler.nextPosition);
}

// Each reader sample's whole frames count; an incomplete last frame is dropped.
TEST_F(ReadAudioTest, ABlockCountsTheSampleWholeFrames) {
  scripted::Script script = Script(0);
  scripted::Sample odd;
  odd.bytes.assign(4410, 1);
  script.streams[0].decoded.push_back(odd);
  scripted::Sample tooLarge;
  tooLarge.bytes.assign(4416, 1);
  script.streams[0].decoded.push_back(tooLarge);
  Start(script, 4412);
  AudioHandler& h = object.audio.handler;
  IWMSyncReader* reader = object.audio.reader.Get();
  EXPECT_EQ(0, h.FillBuffer(0, reader, kStream));
  EXPECT_EQ(1102u, h.bufferFrames);
  // A sample larger than the reader's stated maximum is refused, not written past the buffer.
  EXPECT_EQ(kImportNoAudioFrames, h.FillBuffer(1102, reader, kStream));
  EXPECT_EQ(0u, h.bufferFrames);
  // At the end of the stream: no frames.
  EXPECT_EQ(kImportNoAudioFrames, h.FillBuffer(1102, reader, kStream));
  EXPECT_EQ(0u, h.bufferFrames);
  EXPECT_EQ(3, harness->Count("reader0.GetNextSample"));
}

// The open kept the reader but configured nothing: start 0 rewinds and answers 1, as does
// everything after it; before it, other starts answer 0 and write nothing.
TEST_F(ReadAudioTest, UnconfiguredHandler) {
  harness = std::make_unique<scripted::Harness>(Script(kTotal));
  ASSERT_EQ(S_OK, WMCreateSyncReader(nullptr, 0, object.audio.reader.ReleaseAndGetAddressOf()));
  ASSERT_EQ(S_OK, object.audio.reader->Open(u"/audio.wma"));
  object.audio.stream = kStream;
  AudioRequestRecord record{};
  record.start = 5;
  record.framesWanted = 16;
  EXPECT_EQ(kImportDone, object.ReadAudio(0, &record));
  record.start = 0;
  EXPECT_EQ(kImportAudioStartPastEnd, object.ReadAudio(0, &record));
  EXPECT_EQ(1, Rewinds());
  record.start = 5;
  EXPECT_EQ(kImportAudioStartPastEnd, object.ReadAudio(0, &record));
  EXPECT_EQ(0, harness->Count("reader0.GetNextSample"));
}

TEST_F(ReadAudioTest, WithoutAReaderOrBuffersAnswers5) {
  Start();
  Reply r;
  AudioRequestRecord record{};
  record.start = 0;
  record.framesWanted = 16;
  record.channelBuffers = nullptr;
  EXPECT_EQ(kImportFailed, object.ReadAudio(0, &record));
  float channel[16];
  float* oneMissing[2] = {channel, nullptr};
  record.channelBuffers = oneMissing;
  EXPECT_EQ(kImportFailed, object.ReadAudio(0, &record));
  // A file without audio, or readers released.
  com::ComPtr<IWMSyncReader> reader = std::move(object.audio.reader);
  EXPECT_EQ(kImportFailed, Read(0, 16).result);
  object.audio.reader = std::move(reader);
  EXPECT_EQ(0, harness->Count("reader0.SetRange"));
}

}  // namespace
