// An index that disagrees with the data, in the file (its simple index, the packet size its file
// properties state) or in the frame index cache, is noticed and not used: every slot shows the
// undamaged file's picture, audio read anywhere is the undamaged file's, and a fetch decodes no
// more than the group of pictures its frame lies in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/index/frame_index.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/media/asf_layout.h"
#include "tests/media/media.h"

namespace {

namespace asf = testmedia::asf;
using Bytes = std::vector<uint8_t>;
using wmsdk::engine::FrameIndex;

// Slots fetched in random order, and audio blocks read at random positions.
constexpr int kSlots = 60;
constexpr int kAudioReads = 8;
constexpr uint32_t kAudioBlock = 2048;

uint64_t Hash(const Bytes& bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct Played {
  std::vector<uint64_t> pictures;         // by slot of `order`
  std::vector<std::vector<float>> audio;  // by read, the first channel
  int64_t frames = 0, audioFrames = 0;
  int64_t videoPackets = 0;  // packets given to decoders for the slots
  int64_t indexBuilds = 0;
};

// The slots of `order` and the audio at `at` through the host, on a fresh open.
Played Play(const std::string& path, const std::vector<int64_t>& order,
            const std::vector<int64_t>& at) {
  Played p;
  hostkit::Host host{&xImportEntry};
  hostkit::File file(path);
  EXPECT_EQ(host.Startup(), kImportDone);
  const int64_t builds = wmsdk::engine::GetStats().indexBuilds;
  if (host.Open(file) != kImportDone || host.FileInfo(file) != kImportDone) {
    ADD_FAILURE() << path << " does not open";
    host.Shutdown();
    return p;
  }
  p.indexBuilds = wmsdk::engine::GetStats().indexBuilds - builds;
  const uint32_t duration = file.info.videoDuration, scale = file.info.videoScale;
  p.frames = scale ? duration / scale : 0;
  p.audioFrames = file.info.audioFrames;
  const int64_t before = wmsdk::engine::GetStats().videoPackets;
  for (int64_t n : order) {
    const hostkit::FetchResult r = host.FetchFrame(file, std::min(n, p.frames - 1));
    EXPECT_EQ(r.result, kImportDone) << path << " slot " << n;
    p.pictures.push_back(r.frame ? Hash(r.frame->Upright()) : 0);
  }
  p.videoPackets = wmsdk::engine::GetStats().videoPackets - before;
  for (int64_t a : at) {
    const hostkit::AudioResult r =
        host.ReadAudio(file, std::min(a, p.audioFrames - kAudioBlock), kAudioBlock);
    EXPECT_EQ(r.result, kImportDone) << path << " audio at " << a;
    p.audio.push_back(r.channels.empty() ? std::vector<float>{} : r.channels[0]);
  }
  host.Close(file);
  host.Shutdown();
  return p;
}

// The most frames from one key frame to the next, in the undamaged file's index.
int64_t LongestGroup(const FrameIndex& index) {
  int64_t longest = 1, run = 0;
  for (const auto& f : index.frames) {
    run = f.key ? 1 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

struct Damage {
  const char* label;
  const char* what;
  // Changes the file's bytes (the index in the file, its header) ...
  std::function<void(Bytes&)> file;
  // ... or what the cache holds for it: null when the cache is left alone.
  std::function<void(FrameIndex&)> cache;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

// The simple index after the data object: where it is and its entry count.
size_t SimpleIndexAt(const Bytes& b) {
  const asf::Layout l = asf::Describe(b);
  asf::Field f{};
  EXPECT_TRUE(asf::FindField(l, "data object size", &f));
  return size_t(l.headerSize + asf::Get(b, f.at, 8));
}

void SetEntries(Bytes& b, const std::function<uint32_t(uint32_t)>& packet) {
  const size_t at = SimpleIndexAt(b);
  const uint32_t count = uint32_t(asf::Get(b, at + 52, 4));
  for (uint32_t i = 0; i < count; ++i)
    asf::Put(b, at + 56 + 6 * i, packet(uint32_t(asf::Get(b, at + 56 + 6 * i, 4))), 4);
}

void SetField(Bytes& b, const char* name, uint64_t value) {
  asf::Field f{};
  ASSERT_TRUE(asf::FindField(asf::Describe(b), name, &f)) << name;
  asf::Put(b, f.at, value, f.width);
}

class IndexDamage : public testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    testmedia::UseCache(testmedia::TempDir("index-damage-cache"));
    wmsdk::engine::ClearFrameIndexCache();
  }
};

TEST_P(IndexDamage, IsNotUsedAndTheUndamagedPicturesAndSoundCome) {
  const Damage& d = GetParam();
  const std::string dir = testmedia::TempDir("index-damage");
  const Bytes good = testmedia::ReadAll(testmedia::Generated(testmedia::kWmv2Wmav2));
  ASSERT_GT(SimpleIndexAt(good) + 56, 0u);
  const std::string undamaged = dir + "/undamaged.wmv", damaged = dir + "/damaged.wmv";
  testmedia::WriteAll(undamaged, good);
  Bytes bytes = good;
  if (d.file) d.file(bytes);
  testmedia::WriteAll(damaged, bytes);

  // Every slot in random order, then sound at random places.
  const auto index = wmsdk::engine::BuildFrameIndex(undamaged, 1, nullptr, nullptr);
  ASSERT_TRUE(index);
  const int64_t frames = int64_t(index->frames.size());
  std::vector<int64_t> order(size_t(std::min<int64_t>(frames, kSlots)));
  std::mt19937 random(5);
  for (auto& n : order) n = int64_t(random() % uint64_t(frames));
  std::vector<int64_t> at(kAudioReads);
  for (auto& a : at) a = int64_t(random() % 200'000);
  const Played want = Play(undamaged, order, at);

  if (d.cache) {
    // The damaged file's index, built and persisted by an open, then replaced by a damaged one
    // under a valid checksum; the next process finds only what is persisted.
    Play(damaged, {}, {});
    auto held = wmsdk::engine::FindFrameIndex(damaged, 1);
    ASSERT_TRUE(held);
    FrameIndex changed = *held;
    d.cache(changed);
    wmsdk::engine::PersistFrameIndex(damaged, changed);
    wmsdk::engine::ClearFrameIndexCache();
  }
  const Played got = Play(damaged, order, at);
  EXPECT_EQ(got.frames, want.frames) << d.what;
  EXPECT_EQ(got.audioFrames, want.audioFrames) << d.what;
  ASSERT_EQ(got.pictures.size(), want.pictures.size());
  for (size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(got.pictures[i], want.pictures[i]) << d.what << ": slot " << order[i];
  ASSERT_EQ(got.audio.size(), want.audio.size());
  for (size_t i = 0; i < at.size(); ++i)
    EXPECT_EQ(got.audio[i], want.audio[i]) << d.what << ": audio at " << at[i];
  if (d.cache) {
    EXPECT_EQ(got.indexBuilds, 1) << d.what << ": the damaged cache is not used";
  }
  // The cost, counted: a fetch decodes at most the group its frame lies in, and a frame more.
  const int64_t bound = int64_t(order.size()) * (LongestGroup(*index) + 1);
  EXPECT_LE(want.videoPackets, bound) << "undamaged";
  EXPECT_LE(got.videoPackets, bound) << d.what;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, IndexDamage,
    testing::Values(
        Damage{"Undamaged", "nothing changed", nullptr, nullptr},
        Damage{"SimpleIndexPastTheEnd", "the simple index's entries point past the file's end",
               [](Bytes& b) { SetEntries(b, [](uint32_t p) { return p + 100'000; }); }, nullptr},
        Damage{"SimpleIndexIntervalZero", "the simple index's interval is 0",
               [](Bytes& b) { asf::Put(b, SimpleIndexAt(b) + 40, 0, 8); }, nullptr},
        Damage{"SimpleIndexIntervalOne", "the simple index's interval is 100 ns",
               [](Bytes& b) { asf::Put(b, SimpleIndexAt(b) + 40, 1, 8); }, nullptr},
        Damage{"SimpleIndexIntervalHuge", "the simple index's interval is 2^62",
               [](Bytes& b) { asf::Put(b, SimpleIndexAt(b) + 40, uint64_t{1} << 62, 8); }, nullptr},
        Damage{"PacketSizeOneMore", "the file properties state packets a byte longer",
               [](Bytes& b) {
                 asf::Field f{};
                 ASSERT_TRUE(asf::FindField(asf::Describe(b), "minimum packet size", &f));
                 const uint64_t size = asf::Get(b, f.at, 4) + 1;
                 SetField(b, "minimum packet size", size);
                 SetField(b, "maximum packet size", size);
               },
               nullptr},
        Damage{"CachedTimesAllZero", "the cached index's frame times are all 0", nullptr,
               [](FrameIndex& i) {
                 for (auto& f : i.frames) f.time = 0;
               }},
        Damage{"CachedTimesScaled", "the cached index's frame times are doubled", nullptr,
               [](FrameIndex& i) {
                 for (auto& f : i.frames) f.time *= 2;
               }},
        Damage{"CachedOneEntry", "the cached index holds its first entry alone", nullptr,
               [](FrameIndex& i) { i.frames.resize(1); }}),
    [](const testing::TestParamInfo<Damage>& p) { return p.param.label; });

}  // namespace
