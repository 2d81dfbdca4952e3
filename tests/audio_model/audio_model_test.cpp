// The audio handler's configuration: channel counts, the speaker-mask channel map, block sizes.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_handler.h"

namespace {

using Tarnwick::AudioHandler;

TEST(AudioModel, ConstructionValues) {
  AudioHandler handler(6);
  EXPECT_EQ(handler.totalFrames, -1);
  EXPECT_EQ(handler.sourceChannels, 0u);
  EXPECT_EQ(handler.outputChannels, 0u);
  EXPECT_EQ(handler.bytesPerSample, 2u);
  EXPECT_EQ(handler.sampleType, 3u);
  EXPECT_EQ(handler.accessFlags, 0xFFFFFFFFu);
  EXPECT_EQ(handler.bufferFrames, 0xFFFFFFFFu);
  EXPECT_EQ(handler.bufferCapacity, 0xFFFFFFFFu);
  EXPECT_EQ(handler.bufferStart, -1);
  EXPECT_EQ(handler.nextPosition, -1);
  EXPECT_TRUE(handler.channelMap.empty());
  EXPECT_FALSE(handler.remapChannels);
  EXPECT_FALSE(handler.configured);
  EXPECT_EQ(handler.maxOutputChannels, 6u);
  EXPECT_TRUE(handler.rawBuffer.empty());
  EXPECT_TRUE(handler.sampleBuffer.empty());
  EXPECT_FALSE(handler.blockFilled);
}

// The channel set-up as the open makes it: extensible formats request six channels when the mask
// is above 3 and then build the map; formats without a mask only set the channels.
struct MapCase {
  const char* what;
  uint32_t channels;
  std::optional<uint32_t> mask;
  std::vector<int32_t> map;
  bool remap;
};

class ChannelMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(ChannelMap, Maps) {
  const MapCase& c = GetParam();
  AudioHandler handler(6);
  uint32_t requested = c.mask && *c.mask > 3 ? 6 : c.channels;
  handler.SetChannels(c.channels, requested);
  if (c.mask) handler.BuildChannelMap(*c.mask);
  EXPECT_EQ(handler.sourceChannels, c.channels);
  EXPECT_EQ(handler.outputChannels, c.map.size());
  EXPECT_EQ(handler.channelMap, c.map);
  EXPECT_EQ(handler.remapChannels, c.remap);
}

INSTANTIATE_TEST_SUITE_P(
    AudioModel, ChannelMap,
    ::testing::Values(
        MapCase{"5.1 back", 6, 0x3F, {0, 1, 4, 5, 2, 3}, true},
        MapCase{"stereo", 2, 0x3, {0, 1}, false},
        // Side surrounds feed the back channels when there is no back pair.
        MapCase{"5.1 side", 6, 0x60F, {0, 1, 4, 5, 2, 3}, true},
        MapCase{"side only", 2, 0x600, {-1, -1, 0, 1, -1, -1}, true},
        // 0x40 and 0x80 come before the side pair in the samples.
        MapCase{"7.1 wide", 8, 0x6CF, {0, 1, 6, 7, 2, 3}, true},
        MapCase{"back and side", 8, 0x63F, {0, 1, 4, 5, 2, 3}, true},
        MapCase{"centre only", 1, 0x4, {-1, -1, -1, -1, 0, -1}, true},
        MapCase{"quad", 4, 0x33, {0, 1, 2, 3, -1, -1}, true},
        MapCase{"3.0", 3, 0x7, {0, 1, -1, -1, 2, -1}, true},
        MapCase{"fewer channels than bits", 2, 0x3F, {0, 1, -1, -1, -1, -1}, true},
        // One channel named front right: its host channel lies beyond a one-entry map.
        MapCase{"mono on the right", 1, 0x2, {-1}, true},
        MapCase{"mono left and right", 1, 0x3, {0}, false},
        MapCase{"mask 0, eight channels", 8, 0x0, {0, 1, 2, 3, 4, 5}, false},
        MapCase{"integer PCM, eight channels", 8, std::nullopt, {0, 1, 2, 3, 4, 5}, false},
        MapCase{"integer PCM, mono", 1, std::nullopt, {0}, false}),
    [](const ::testing::TestParamInfo<MapCase>& param) {
      std::string name;
      for (const char* p = param.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Speakers without a host channel go into the nearest ones: a pair that shares a host channel
// is -3 dB each, a speaker between two host channels -3 dB into each; layouts that fit fold
// nothing.
TEST(AudioModel, SpeakersWithoutAHostChannelAreFoldedIn) {
  constexpr float g = 0.70710678f;
  struct Fold {
    int32_t source, delivered;
    float gain;
    bool operator==(const Fold&) const = default;
  };
  struct Case {
    const char* what;
    uint32_t channels, mask;
    std::vector<Fold> folds;
    std::vector<float> ownGain;  // empty: nothing folds
  } cases[] = {
      {"7.1", 8, 0x63F, {{6, 2, g}, {7, 3, g}}, {1, 1, g, g, 1, 1}},
      {"6.1", 7, 0x70F, {{4, 2, g}, {4, 3, g}}, {1, 1, 1, 1, 1, 1}},
      {"6.1 back", 7, 0x13F, {{6, 2, g}, {6, 3, g}}, {1, 1, 1, 1, 1, 1}},
      {"7.1 wide", 8, 0x6CF, {{4, 0, g}, {4, 4, g}, {5, 1, g}, {5, 4, g}}, {1, 1, 1, 1, 1, 1}},
      {"5.1 back", 6, 0x3F, {}, {}},
      {"5.1 side", 6, 0x60F, {}, {}},
      {"a back centre named past the channels", 4, 0x133, {}, {}},
  };
  for (const Case& c : cases) {
    AudioHandler handler(6);
    handler.SetChannels(c.channels, 6);
    handler.BuildChannelMap(c.mask);
    std::vector<Fold> folds;
    for (const auto& f : handler.foldIns) folds.push_back({f.source, f.delivered, f.gain});
    EXPECT_EQ(folds, c.folds) << c.what;
    EXPECT_EQ(handler.ownGain, c.ownGain) << c.what;
    handler.SetChannels(2, 2);  // a reopen with another format folds nothing
    EXPECT_TRUE(handler.foldIns.empty() && handler.ownGain.empty()) << c.what;
  }
}

TEST(AudioModel, SetChannelsStartsTheMapAfresh) {
  AudioHandler handler(6);
  handler.SetChannels(6, 6);
  handler.BuildChannelMap(0x3F);
  ASSERT_TRUE(handler.remapChannels);
  handler.SetChannels(2, 2);  // a reopen with another format
  EXPECT_EQ(handler.channelMap, (std::vector<int32_t>{0, 1}));
  EXPECT_FALSE(handler.remapChannels);
  // More requested than source channels: the extra ones are silent.
  handler.SetChannels(1, 3);
  EXPECT_EQ(handler.channelMap, (std::vector<int32_t>{0, -1, -1}));
}

TEST(AudioModel, SetBufferSize) {
  struct Case {
    uint32_t bytes, channels, bytesPerSample, frames, capacity;
  } cases[] = {
      {8192, 2, 2, 2048, 4096}, {1000, 6, 2, 83, 498},  // the last 4 bytes are never converted
      {6000, 2, 3, 1000, 2000}, {7, 2, 4, 0, 0},
      {4096, 0, 2, 0, 0},  // no channels set: nothing fits, and nothing divides by zero
  };
  for (const Case& c : cases) {
    AudioHandler handler(6);
    handler.SetChannels(c.channels, c.channels);
    handler.bytesPerSample = c.bytesPerSample;
    handler.blockFilled = true;
    handler.SetBufferSize(c.bytes);
    EXPECT_EQ(handler.rawBuffer.size(), c.bytes);
    EXPECT_EQ(handler.bufferFrames, c.frames) << c.bytes;
    EXPECT_EQ(handler.bufferCapacity, c.capacity) << c.bytes;
    EXPECT_EQ(handler.bufferStart, 0x7FFFFFFF);
    EXPECT_EQ(handler.nextPosition, -1);
    EXPECT_FALSE(handler.blockFilled) << "a resized block holds no samples";
  }
}

TEST(AudioModel, SetBufferSizeKeepsBytesAndZeroesNewOnes) {
  AudioHandler handler(6);
  handler.SetChannels(2, 2);
  handler.SetBufferSize(4);
  handler.rawBuffer = {1, 2, 3, 4};
  handler.SetBufferSize(8);
  EXPECT_EQ(handler.rawBuffer, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
  handler.SetBufferSize(2);
  EXPECT_EQ(handler.rawBuffer, (std::vector<uint8_t>{1, 2}));
}

}  // namespace
