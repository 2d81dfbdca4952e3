// FillFileInfo writes the listed bytes and no others.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "importer/tarnwick.h"
#include "tests/support/scripted_reader.h"

namespace {

// Fills a record with a known pattern, lets FillFileInfo write into it and checks each byte, both
// those it should set and those it should leave. The fixture gives the object video and audio
// settings but no reader; a test hands one over with Give, and that decides which group of fields
// is expected. Fill returns the record as raw bytes, and ExpectOnly compares them with a map from
// offset to value. The pattern differs from zero, so a field written as 0 can be told from one
// never written.
constexpr uint8_t kUntouched = 0xCC;

class FileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = std::make_unique<scripted::Harness>(scripted::VideoAndAudio());
    object.video.width = 320;
    object.video.height = 240;
    object.video.aspectX = 10;
    object.video.aspectY = 11;
    object.video.rate = {2500, 100};
    object.video.frameCount = 50;
    object.audio.handler.outputChannels = 6;
    object.audio.handler.sampleType = kSampleInt16;
    // Needs more than 32 bits, so a total cut to its low half would show.
    object.audio.handler.totalFrames = 0x123456789A;
    object.audio.handler.accessFlags = 1;
    object.audio.sampleRate = 44100.0f;
  }
  // The readers are let go before the harness they were created under.
  void TearDown() override {
    object.video.reader.Reset();
    object.audio.reader.Reset();
    harness.reset();
  }
  void Give(com::ComPtr<IWMSyncReader>& reader) {
    ASSERT_EQ(S_OK, WMCreateSyncReader(nullptr, 0, reader.ReleaseAndGetAddressOf()));
  }

  // The record after the fill, every byte first set to kUntouched.
  std::vector<uint8_t> Fill() {
    std::vector<uint8_t> bytes(sizeof(FileInfoRecord), kUntouched);
    FileInfoRecord record;
    // Copying the pattern over the whole record covers any bytes between its fields as well.
    std::memcpy(&record, bytes.data(), bytes.size());
    EXPECT_EQ(kImportDone, object.FillFileInfo(0, &record));
    std::memcpy(bytes.data(), &record, bytes.size());
    return bytes;
  }

  std::unique_ptr<scripted::Harness> harness;
  Tarnwick::Tarnwick object;
};

// Offset -> expected little-endian bytes; everything else must stay untouched.
using Bytes = std::map<size_t, std::vector<uint8_t>>;

// Low byte first: 320 is 0x140 and gives 40 01 00 00 in hex.
std::vector<uint8_t> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Marks the bytes the map covers, then requires the pattern in all others. The offsets must lie
// inside the record, as they are not checked here.
void ExpectOnly(const std::vector<uint8_t>& record, const Bytes& expected) {
  std::vector<bool> written(record.size(), false);
  for (const auto& [offset, value] : expected)
    for (size_t i = 0; i < value.size(); ++i) {
      EXPECT_EQ(value[i], record[offset + i]) << "byte " << offset + i;
      written[offset + i] = true;
    }
  for (size_t i = 0; i < record.size(); ++i) {
    if (!written[i]) {
      EXPECT_EQ(kUntouched, record[i]) << "byte " << i << " was written";
    }
  }
}

// Only rate, scale and duration vary between callers; the rest follows from the fixture's settings
// or is constant. The zero entries matter: those bytes must be written, not skipped.
Bytes VideoBytes(uint32_t rate, uint32_t scale, uint32_t duration) {
  return {{0, {1}},
          {2, Le32(320)},
          {6, Le32(240)},
          {12, {32, 0}},
          {14, {0x20, 0x57, 0x41, 0x52}},
          {22, {6}},
          {31, {0}},
          {32, {0}},
          {34, Le32(10)},
          {38, Le32(11)},
          {54, Le32(1)},
          {162, Le32(rate)},
          {166, Le32(scale)},
          {170, Le32(duration)},
          {offsetof(FileInfoRecord, videoFlag206), {0}}};
}

TEST_F(FileInfoTest, VideoOnlyWritesTheVideoFields) {
  Give(object.video.reader);
  // 50 frames at scale 100 last 5000.
  ExpectOnly(Fill(), VideoBytes(2500, 100, 5000));
}

TEST_F(FileInfoTest, AudioOnlyWritesTheAudioFields) {
  Give(object.audio.reader);
  uint8_t rate[4];
  const float r = 44100.0f;
  // The float is compared by its bytes, so no rounding or conversion comes in.
  std::memcpy(rate, &r, 4);
  ExpectOnly(Fill(), {{1, {1}},
                      {174, Le32(6)},
                      {178, {rate[0], rate[1], rate[2], rate[3]}},
                      {182, Le32(kSampleInt16)},
                      {186, {0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0, 0}},
                      {194, Le32(1)}});
}

// Even without a reader the fill must answer kImportDone, which Fill checks.
TEST_F(FileInfoTest, WithoutReadersNothingIsWritten) { ExpectOnly(Fill(), {}); }

TEST_F(FileInfoTest, RateScaleAndDuration) {
  // The rate the open settled is reported as it stands; the duration is counted in its scale.
  struct Case {
    Tarnwick::geometry::FrameRate frameRate;
    int32_t frameCount;
    // Duration is frameCount x scale, so 30 frames at 1001 give 30030. 2145338 x 1001 = 2147483338
    // still fits below 2^31; one frame more would give 2147484339, so the duration stays at
    // 2147483338. Likewise 21474837 frames at scale 100 stop at 2147483600, a whole number of
    // frames, not at the limit itself.
    uint32_t rate, scale, duration;
  } cases[] = {
      {{2500, 100}, 50, 2500, 100, 5000},
      {{30000, 1001}, 30, 30000, 1001, 30030},
      {{24000, 1001}, 10, 24000, 1001, 10010},
      {{60000, 1001}, 10, 60000, 1001, 10010},
      {{2998, 100}, 30, 2998, 100, 3000},
      {{3000, 100}, 10, 3000, 100, 1000},
      {{30000, 1001}, 2145338, 30000, 1001, 2145338u * 1001},
      // Past what 32 bits hold: the last whole frame below 2^31.
      {{30000, 1001}, 2145339, 30000, 1001, 2147483647u / 1001 * 1001},
      {{2500, 100}, 21474837, 2500, 100, 2147483600},
      {{2500, 100}, 0, 2500, 100, 0},
  };
  // One reader serves all cases, since each Fill starts from a freshly patterned record.
  Give(object.video.reader);
  for (const Case& c : cases) {
    object.video.rate = c.frameRate;
    object.video.frameCount = c.frameCount;
    ExpectOnly(Fill(), VideoBytes(c.rate, c.scale, c.duration));
  }
}

}  // namespace
