// The audio handler's block: conversion of every sample type, the block's bounds, the channel
// map on the way out, and where a request starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "audio/audio_handler.h"
#include "host/host.h"
#include "tests/support/stub_reader.h"

namespace {

using Tarnwick::AudioHandler;

// The raw bytes of one reader sample.
class Bytes final : public INSSBuffer {
 public:
  // Takes the vector by value so the caller can move a queued block in without copying it.
  explicit Bytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The object frees itself when the count reaches zero. The count is copied to a local first
  // because refs_ can't be read after the delete, and the private destructor keeps instances off
  // the stack.
  ULONG STDMETHODCALLTYPE Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The pointer refers to storage this object owns, so it is valid only until the last Release.
  HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) override {
    *buffer = bytes_.data();
    *length = uint32_t(bytes_.size());
    return S_OK;
  }

 private:
  ~Bytes() = default;
  std::vector<uint8_t> bytes_;
  // Starts at one: that reference belongs to whoever receives the sample from GetNextSample, and
  // Blocks keeps no pointer of its own.
  uint32_t refs_ = 1;
};

// A reader that hands out the queued blocks, one a sample, then fails with `failure`.
class Blocks final : public scripted::StubReader {
 public:
  // Tests hold this reader on the stack or as a fixture member, so the counts are dummies and
  // Release must not delete it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT GetNextSample(uint16_t stream, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                        uint32_t* flags, uint32_t* output, uint16_t* streamOut) override {
    // Counted before the queue is checked, so failed reads show up in calls and streams too.
    ++calls;
    streams.push_back(stream);
    *sample = nullptr;
    *time = *duration = 0;
    *flags = *output = 0;
    *streamOut = stream;
    // The outputs are already cleared here, so a failed read leaves a null sample.
    if (queue.empty()) return failure;
    *sample = new Bytes(std::move(queue.front()));
    queue.pop_front();
    return S_OK;
  }

  std::deque<std::vector<uint8_t>> queue;
  HRESULT failure = NS_E_NO_MORE_SAMPLES;
  int calls = 0;
  std::vector<uint16_t> streams;  // the stream each read asked for
};

constexpr uint16_t kStream = 3;

// Configured as the open does it: width and flags, channels, type, buffer.
void Configure(AudioHandler& h, uint32_t channels, uint32_t bits, uint32_t sampleType,
               uint32_t bufferBytes, uint32_t mask = 0) {
  // The width and the channel count must be set before SetBufferSize, which divides the byte size
  // by both: 400 bytes of 16-bit stereo give 400 / (2 * 2) = 100 frames.
  h.bytesPerSample = bits / 8;
  h.accessFlags = 1;
  // A mask above 3 names speakers beyond the front pair, so six output channels are requested
  // whatever the source count. The map is built afterwards because SetChannels starts it afresh.
  h.SetChannels(channels, mask > 3 ? 6 : channels);
  if (mask) h.BuildChannelMap(mask);
  h.sampleType = sampleType;
  h.configured = true;
  h.SetBufferSize(bufferBytes);
}

std::vector<uint8_t> Int16Bytes(const std::vector<int16_t>& values) {
  std::vector<uint8_t> bytes(values.size() * 2);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

template <class T>
std::vector<uint8_t> BytesOf(std::initializer_list<T> values) {
  std::vector<uint8_t> bytes;
  for (T v : values) {
    uint8_t b[sizeof(T)];
    // Copies the object representation, so one helper serves integers and floats in the machine's
    // own byte order.
    std::memcpy(b, &v, sizeof b);
    bytes.insert(bytes.end(), b, b + sizeof b);
  }
  return bytes;
}

TEST(AudioConversion, EverySampleTypeToNormalisedFloat) {
  // Integers are divided by half their range: uint8 255 gives (255 - 128) / 128 = 0.9921875, and
  // the int24 bytes 01 00 00, lowest first, give 1 / 2^23. The int32 maximum rounds to exactly
  // 1.0f because a float holds 24 significant bits. Float input is not clamped, so 1.5 stays 1.5.
  struct Case {
    const char* name;
    uint32_t sampleType, bits;
    std::vector<uint8_t> bytes;
    std::vector<float> expected;
  } cases[] = {
      {"uint8", kSampleUInt8, 8, {0, 128, 255}, {-1.0f, 0.0f, 0.9921875f}},
      {"int16",
       kSampleInt16,
       16,
       BytesOf<int16_t>({-32768, 0, 32767}),
       {-1.0f, 0.0f, 0.999969482421875f}},
      {"int24",
       kSampleInt24,
       24,
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00},
       {-1.0f, 0.9999998807907104f, 0x1p-23f}},
      {"int32",
       kSampleInt32,
       32,
       BytesOf<int32_t>({0x7FFFFFFF, int32_t(0x80000000), 1 << 16}),
       {1.0f, -1.0f, 0x1p-15f}},
      {"float32", kSampleFloat32, 32, BytesOf<float>({0.25f, -0.5f, 1.5f}), {0.25f, -0.5f, 1.5f}},
      {"float64",
       kSampleFloat64,
       64,
       BytesOf<double>({0.1, -1.0, 0.0}),
       {0.10000000149011612f, -1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioHandler h(6);
    // Mono, so the three values of each case are three frames; even the widest case, 24 bytes of
    // float64, fits in 64.
    Configure(h, 1, c.bits, c.sampleType, 64);
    Blocks blocks;
    blocks.queue.push_back(c.bytes);
    ASSERT_EQ(0, h.FillBuffer(0, &blocks, kStream));
    ASSERT_EQ(3u, h.bufferFrames);
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(c.expected[i], h.sampleBuffer[i]) << i;
    for (size_t i = c.expected.size(); i < h.sampleBuffer.size(); ++i)
      ASSERT_EQ(0.0f, h.sampleBuffer[i]) << "past the block, element " << i;
  }
}

// A width the sample type does not have would read the raw bytes wrongly, or past their end.
TEST(AudioConversion, TypeThatDoesNotMatchTheWidthGivesNoBlock) {
  AudioHandler h(6);
  // One byte a sample would make 64 frames of the 64 bytes, yet as doubles they hold only 8
  // values.
  Configure(h, 1, 8, kSampleFloat64, 64);
  Blocks blocks;
  blocks.queue.push_back(std::vector<uint8_t>(64, 1));
  EXPECT_EQ(kImportNoAudioFrames, h.FillBuffer(0, &blocks, kStream));
  EXPECT_EQ(0u, h.bufferFrames);
  int64_t position = 0;
  uint32_t remaining = 4, written = 0;
  std::vector<float> out(4, 9.0f);
  float* buffers[] = {out.data()};
  h.CopyOut(buffers, position, remaining, written);
  EXPECT_EQ(0u, written);
}

TEST(AudioBlock, FillBufferResults) {
  AudioHandler h(6);
  // 8192 bytes / (2 channels * 2 bytes) = 2048 frames, the count before anything is read.
  Configure(h, 2, 16, kSampleInt16, 8192);
  ASSERT_EQ(2048u, h.bufferFrames);
  Blocks blocks;
  // A reader that fails, or has no more samples, gives no block; without a reader nothing is read.
  blocks.failure = NS_E_INVALID_DATA;
  EXPECT_EQ(kImportNoAudioFrames, h.FillBuffer(5, &blocks, kStream));
  blocks.failure = NS_E_NO_MORE_SAMPLES;
  EXPECT_EQ(kImportNoAudioFrames, h.FillBuffer(5, &blocks, kStream));
  EXPECT_EQ(kImportNoAudioFrames, h.FillBuffer(5, nullptr, kStream));
  // Two calls for three fills: the one with the null reader returned without reading.
  EXPECT_EQ(2, blocks.calls);
  EXPECT_EQ(std::vector<uint16_t>(2, kStream), blocks.streams);
  // A failed fill still records the requested start, but with zero frames.
  EXPECT_EQ(5, h.bufferStart);
  EXPECT_EQ(0u, h.bufferFrames);
  for (float v : h.sampleBuffer) ASSERT_EQ(0.0f, v);

  // The storage of the converted block is allocated once and reused.
  blocks.queue.push_back(Int16Bytes({1, 2, 3, 4}));
  ASSERT_EQ(0, h.FillBuffer(7, &blocks, kStream));
  // Taken after a fill of only two frames. The later fills use the full 8192 bytes, so the pointer
  // stays the same only if the first fill already allocated for the whole block.
  const float* storage = h.sampleBuffer.data();
  for (int i = 0; i < 5; ++i) {
    blocks.queue.push_back(Int16Bytes(std::vector<int16_t>(4096, int16_t(i))));
    ASSERT_EQ(0, h.FillBuffer(7 + i, &blocks, kStream));
  }
  EXPECT_EQ(storage, h.sampleBuffer.data());
  EXPECT_EQ(4096u, h.sampleBuffer.size());
}

class AudioCopyOut : public ::testing::Test {
 protected:
  // Copies `wanted` frames from `position` into fresh buffers filled with -9.
  std::vector<std::vector<float>> Copy(int64_t& position, uint32_t wanted, uint32_t* left,
                                       uint32_t* written) {
    // One buffer per output channel, not per source channel, since a map can widen mono to six. -9
    // lies outside the converted integer range, so an untouched element is recognisable.
    std::vector<std::vector<float>> out(h.outputChannels, std::vector<float>(wanted, -9.0f));
    std::vector<float*> buffers;
    for (auto& channel : out) buffers.push_back(channel.data());
    *left = wanted;
    *written = 0;
    h.CopyOut(buffers.data(), position, *left, *written);
    return out;
  }
  AudioHandler h{6};
  Blocks blocks;
};

TEST_F(AudioCopyOut, CopiesOnlyWhatTheBlockHolds) {
  Configure(h, 2, 16, kSampleInt16, 400);  // 100 frames
  // Nothing has been read: no position lies in the block, however large.
  for (int64_t p : {int64_t(0), int64_t(0x7FFFFFFF), int64_t(0x80000000)}) {
    // SetBufferSize leaves bufferStart at 0x7FFFFFFF with 100 frames, so by arithmetic alone the
    // last two positions would fall inside the block. Only the record that no block has been
    // filled rules them out.
    uint32_t left, written;
    Copy(p, 10, &left, &written);
    EXPECT_EQ(0u, written) << p;
  }
  std::vector<int16_t> samples;
  for (int16_t f = 0; f < 50; ++f)
    samples.insert(samples.end(), {int16_t(f * 2), int16_t(f * 2 + 1)});
  blocks.queue.push_back(Int16Bytes(samples));
  ASSERT_EQ(0, h.FillBuffer(1000, &blocks, kStream));  // frames 1000..1049

  // The block is half open, 1000 up to but not including 1050: 999 and 1050 miss it on either
  // side, and 30 frames from 1040 yield 10 with 20 left.
  struct Case {
    int64_t position;
    uint32_t wanted, copied;
  } cases[] = {{999, 10, 0}, {1050, 10, 0}, {1000, 10, 10}, {1040, 30, 10}, {1049, 1, 1}};
  for (const Case& c : cases) {
    // A copy, because CopyOut advances the position it is given and the case's own value is needed
    // below.
    int64_t p = c.position;
    uint32_t left, written;
    auto out = Copy(p, c.wanted, &left, &written);
    EXPECT_EQ(c.copied, written) << c.position;
    EXPECT_EQ(c.wanted - c.copied, left) << c.position;
    EXPECT_EQ(c.position + c.copied, p) << c.position;
    for (uint32_t k = 0; k < c.copied; ++k) {
      const int f = int(c.position - 1000) + int(k);
      ASSERT_EQ(float(f * 2) * 0x1p-15f, out[0][k]);
      ASSERT_EQ(float(f * 2 + 1) * 0x1p-15f, out[1][k]);
    }
    // When everything was copied, index c.copied would be one past the end of the buffer.
    if (c.copied < c.wanted) {
      EXPECT_EQ(-9.0f, out[0][c.copied]);  // the rest is left alone
    }
  }
}

TEST_F(AudioCopyOut, ChannelMapPutsSpeakersInTheHostsOrder) {
  // Source frames L, R, C, LFE, BL, BR; the host's order is L, R, BL, BR, C, LFE.
  Configure(h, 6, 16, kSampleInt16, 6 * 2 * 8, 0x3F);
  blocks.queue.push_back(Int16Bytes({10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24, 25}));
  ASSERT_EQ(0, h.FillBuffer(0, &blocks, kStream));
  int64_t p = 0;
  uint32_t left, written;
  auto out = Copy(p, 2, &left, &written);
  ASSERT_EQ(2u, written);
  // Indexed by host channel, then frame: host channel 2 is BL, which is source channel 4, hence 14
  // and 24.
  const int expected[6][2] = {{10, 20}, {11, 21}, {14, 24}, {15, 25}, {12, 22}, {13, 23}};
  for (int c = 0; c < 6; ++c)
    for (int k = 0; k < 2; ++k) EXPECT_EQ(float(expected[c][k]) * 0x1p-15f, out[c][k]) << c;
}

TEST_F(AudioCopyOut, UnmappedChannelsAreSilent) {
  // The mask exceeds 3, so one source channel feeds six outputs. Only output 4, the host's centre,
  // has a source; the others must be written as 0, not left at -9.
  Configure(h, 1, 16, kSampleInt16, 64, 0x4);  // a centre channel alone
  ASSERT_EQ(6u, h.outputChannels);
  blocks.queue.push_back(Int16Bytes({100, 200, 300}));
  ASSERT_EQ(0, h.FillBuffer(0, &blocks, kStream));
  int64_t p = 0;
  uint32_t left, written;
  auto out = Copy(p, 3, &left, &written);
  ASSERT_EQ(3u, written);
  for (int c = 0; c < 6; ++c)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(c == 4 ? float((k + 1) * 100) * 0x1p-15f : 0.0f, out[c][k]) << c << "," << k;
}

TEST_F(AudioCopyOut, WritesFromWhereThePreviousCopyStopped) {
  Configure(h, 1, 16, kSampleInt16, 8);  // 4 frames a block
  std::vector<float> out(6, -9.0f);
  float* buffers[] = {out.data()};
  int64_t p = 0;
  uint32_t left = 6, written = 0;
  blocks.queue.push_back(Int16Bytes({1, 2, 3, 4}));
  blocks.queue.push_back(Int16Bytes({5, 6, 7, 8}));
  // The first copy takes all 4 frames, leaving p = 4, left = 2 and written = 4. The next fill
  // therefore starts at 4, and the second copy puts 5 and 6 at elements 4 and 5 although the
  // buffer pointers are unchanged.
  ASSERT_EQ(0, h.FillBuffer(p, &blocks, kStream));
  h.CopyOut(buffers, p, left, written);
  ASSERT_EQ(0, h.FillBuffer(p, &blocks, kStream));
  h.CopyOut(buffers, p, left, written);
  EXPECT_EQ(0u, left);
  EXPECT_EQ(6u, written);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(float(k + 1) * 0x1p-15f, out[k]);
}

TEST(AudioPosition, OnlyStartZeroRewinds) {
  AudioHandler h(6);
  Configure(h, 1, 16, kSampleInt16, 64);
  Blocks blocks;
  blocks.queue.push_back(Int16Bytes({1, 2, 3}));
  // The block covers frames 0 to 2, so the copy from 0 at the end of the test would find them if
  // the rewind did not discard the block.
  ASSERT_EQ(0, h.FillBuffer(0, &blocks, kStream));
  h.nextPosition = 48000;
  int64_t position = -1;
  // Any nonzero start, negative ones included, is replaced by the saved position, and false tells
  // the caller that no rewind is needed.
  for (int64_t requested : {int64_t(5000), int64_t(-3), int64_t(1)}) {
    EXPECT_FALSE(h.ResolvePosition(requested, position));
    EXPECT_EQ(48000, position);
  }
  EXPECT_TRUE(h.ResolvePosition(0, position));
  EXPECT_EQ(0, position);
  EXPECT_EQ(0, h.nextPosition);
  // The reader goes back to the start, so the block read before no longer follows it.
  std::vector<float> out(3, -9.0f);
  float* buffers[] = {out.data()};
  uint32_t left = 3, written = 0;
  h.CopyOut(buffers, position, left, written);
  EXPECT_EQ(0u, written);
}

}  // namespace
