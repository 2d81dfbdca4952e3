// An index that disagrees with the data, in the file (its simple index, the packet size its file
// properties state) or in the frame index cache, is noticed and not used: every slot shows the
// undamaged file's picture, audio read anywhere is the undamaged file's, and a fetch decodes no
// more than the group of pictures its frame lies in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// Each case with a cache folder of its own, empty, and nothing held in the process.
template <class Param>
class WithFreshCache : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    testmedia::UseCache(testmedia::TempDir("index-damage-cache"));
    wmsdk::engine::ClearFrameIndexCache();
  }
};

class IndexDamage : public WithFreshCache<Damage> {};

// The damaged file played as the undamaged one: its length, every picture and block of sound,
// and a cost within `bound` packets given to decoders.
void ExpectAsUndamaged(const Played& want, const Played& got, const std::vector<int64_t>& order,
                       const std::vector<int64_t>& at, int64_t bound, const std::string& what) {
  EXPECT_EQ(got.frames, want.frames) << what;
  EXPECT_EQ(got.audioFrames, want.audioFrames) << what;
  ASSERT_EQ(got.pictures.size(), want.pictures.size()) << what;
  for (size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(got.pictures[i], want.pictures[i]) << what << ": slot " << order[i];
  ASSERT_EQ(got.audio.size(), want.audio.size()) << what;
  for (size_t i = 0; i < at.size(); ++i)
    EXPECT_EQ(got.audio[i], want.audio[i]) << what << ": audio at " << at[i];
  EXPECT_LE(got.videoPackets, bound) << what;
}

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
  // The cost, counted: a fetch decodes at most the group its frame lies in, and a frame more.
  const int64_t bound = int64_t(order.size()) * (LongestGroup(*index) + 1);
  EXPECT_LE(want.videoPackets, bound) << "undamaged";
  ExpectAsUndamaged(want, got, order, at, bound, d.what);
  if (d.cache) {
    EXPECT_EQ(got.indexBuilds, 1) << d.what << ": the damaged cache is not used";
  }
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

// ---- The same damages drawn at random, on real files ----

// The objects after the data object: where the simple index is, if there is one.
size_t FindSimpleIndex(const Bytes& b) {
  static const uint8_t kSimpleIndex[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                           0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
  for (size_t at = SimpleIndexAt(b); at + 56 <= b.size();) {
    if (std::equal(kSimpleIndex, kSimpleIndex + 16, b.begin() + long(at))) return at;
    const uint64_t size = asf::Get(b, at + 16, 8);
    if (size < 24 || size > b.size() - at) break;
    at += size_t(size);
  }
  return 0;
}

struct Drawn {
  const char* label;
  const char* file;  // corpus
  int seed;
  bool cache;  // a damage of the cached index, else of the file's
};

void PrintTo(const Drawn& d, std::ostream* os) { *os << d.file << " seed " << d.seed; }

// One damage of the file's index or packet size, or of the cached index, drawn by `random`;
// says what it did.
std::string DamageFile(Bytes& b, std::mt19937& random) {
  const size_t at = FindSimpleIndex(b);
  const uint32_t count = at ? uint32_t(asf::Get(b, at + 52, 4)) : 0;
  auto entry = [&](uint32_t i) { return at + 56 + 6 * size_t(i); };
  const int kind = count > 0 ? int(random() % 6) : 5;
  switch (kind) {
    case 0: {
      const uint32_t by = 1 + random() % 1'000'000;
      for (uint32_t i = 0; i < count; ++i)
        asf::Put(b, entry(i), uint32_t(asf::Get(b, entry(i), 4)) + by, 4);
      return "simple index entries moved " + std::to_string(by) + " packets on";
    }
    case 1:
      for (uint32_t i = 0; i < count; ++i) asf::Put(b, entry(i), random() % (2 * count + 1), 4);
      return "simple index entries set at random";
    case 2: {
      std::vector<uint32_t> packets;
      for (uint32_t i = 0; i < count; ++i) packets.push_back(uint32_t(asf::Get(b, entry(i), 4)));
      std::shuffle(packets.begin(), packets.end(), random);
      for (uint32_t i = 0; i < count; ++i) asf::Put(b, entry(i), packets[i], 4);
      return "simple index entries shuffled";
    }
    case 3: {
      const uint64_t values[] = {0, 1, 9'999, 10'000'000ull * 3600, uint64_t{1} << 62, ~0ull};
      const uint64_t v = values[random() % std::size(values)];
      asf::Put(b, at + 40, v, 8);
      return "simple index interval " + std::to_string(v);
    }
    case 4: {
      const uint32_t v = random() % 2 ? count * 2 : 1 + random() % count;
      asf::Put(b, at + 52, v, 4);
      return "simple index count " + std::to_string(v) + " of " + std::to_string(count);
    }
    default: {
      asf::Field f{};
      EXPECT_TRUE(asf::FindField(asf::Describe(b), "minimum packet size", &f));
      const int by = int(random() % 17) - 8;
      const uint64_t size = asf::Get(b, f.at, 4) + uint64_t(by == 0 ? 1 : by);
      SetField(b, "minimum packet size", size);
      SetField(b, "maximum packet size", size);
      return "packet size " + std::to_string(size);
    }
  }
}

std::string DamageCache(FrameIndex& index, std::mt19937& random) {
  auto& frames = index.frames;
  switch (random() % 5) {
    case 0: {
      const int64_t factors[] = {0, 2, 3, -1};
      const int64_t k = factors[random() % std::size(factors)];
      for (auto& f : frames) f.time *= k;
      return "cached times times " + std::to_string(k);
    }
    case 1: {
      std::vector<int64_t> times;
      for (const auto& f : frames) times.push_back(f.time);
      std::shuffle(times.begin(), times.end(), random);
      for (size_t i = 0; i < frames.size(); ++i) frames[i].time = times[i];
      return "cached times shuffled";
    }
    case 2: {
      const size_t keep = 1 + random() % frames.size();
      frames.resize(keep);
      return "cached index cut to " + std::to_string(keep) + " entries";
    }
    case 3: {
      int flipped = 0;
      for (auto& f : frames)
        if (random() % 4 == 0) f.key = !f.key, ++flipped;
      return "cached key flags flipped on " + std::to_string(flipped) + " entries";
    }
    default: {
      const int64_t by = int64_t(random() % 100'000) - 50'000;
      for (auto& f : frames) f.packetOffset += by;
      return "cached packet offsets moved " + std::to_string(by) + " bytes";
    }
  }
}

class IndexDamageDrawn : public WithFreshCache<Drawn> {};

TEST_P(IndexDamageDrawn, IsNotUsedAndTheUndamagedPicturesAndSoundCome) {
  const Drawn& d = GetParam();
  const std::string dir = testmedia::TempDir("index-damage-drawn");
  const Bytes good = testmedia::ReadAll(testmedia::Corpus(d.file));
  const std::string undamaged = dir + "/undamaged.wmv", damaged = dir + "/damaged.wmv";
  testmedia::WriteAll(undamaged, good);
  std::mt19937 random(unsigned(d.seed));
  Bytes bytes = good;
  const std::string what = d.cache ? std::string() : DamageFile(bytes, random);
  testmedia::WriteAll(damaged, bytes);

  // The video stream's index, as the open builds it.
  Play(undamaged, {}, {});
  uint16_t stream = 0;
  std::shared_ptr<const FrameIndex> index;
  for (uint16_t s = 1; s < 128 && !index; ++s)
    if ((index = wmsdk::engine::FindFrameIndex(undamaged, s))) stream = s;
  ASSERT_TRUE(index) << d.file;
  const int64_t frames = int64_t(index->frames.size());
  std::vector<int64_t> order(size_t(std::min<int64_t>(frames, kSlots)));
  for (auto& n : order) n = int64_t(random() % uint64_t(frames));
  std::vector<int64_t> at(kAudioReads);
  for (auto& a : at) a = int64_t(random() % 200'000);
  const Played want = Play(undamaged, order, at);

  std::string says = what;
  if (d.cache) {
    Play(damaged, {}, {});
    auto held = wmsdk::engine::FindFrameIndex(damaged, stream);
    ASSERT_TRUE(held);
    FrameIndex changed = *held;
    says = DamageCache(changed, random);
    wmsdk::engine::PersistFrameIndex(damaged, changed);
    wmsdk::engine::ClearFrameIndexCache();
  }
  RecordProperty("damage", says);
  const Played got = Play(damaged, order, at);
  const int64_t bound = int64_t(order.size()) * (LongestGroup(*index) + 1);
  ExpectAsUndamaged(want, got, order, at, std::max(bound, want.videoPackets), says);
}

// Each indexed real video file, with a damage of its file's index and one of its cache for each
// seed. TARNWICK_INDEX_SWEEP=N draws N seeds from 81 on instead of 4 (a longer sweep).
std::vector<Drawn> DrawnCases() {
  int seeds = 4;
  if (const char* n = std::getenv("TARNWICK_INDEX_SWEEP")) seeds = std::max(1, std::atoi(n));
  std::vector<Drawn> cases;
  const std::pair<const char*, const char*> files[] = {
      {"Wmv7", "wmv1-208x160-vfr-par40x39-moviemaker.wmv"},
      {"Wmv8", "wmv2-320x240-x8intra-wmav2-16k-35s.wmv"},
      {"Wmv9", "wmv3-320x240-15fps-wmav2-mono16k-95s.wmv"},
      {"Wmv9Sparse", "wmv3-640x480-sparse-frames-every-3s.wmv"},
      {"Vc1BFrames", "wvc1-480x272-bframes-wmapro-stereo.wmv"},
      {"Elephant", "elephant.asf"}};
  for (const auto& [label, file] : files)
    for (int seed = 81; seed < 81 + seeds; ++seed)
      for (bool cache : {false, true}) cases.push_back({label, file, seed, cache});
  // Found by a longer sweep: a packet size 8 bytes short lands in the first packet's padding,
  // whose zeros read as a packet header of no fields followed by the next packet's first byte.
  cases.push_back({"Wmv9SparseFound", files[3].second, 116, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexDamageDrawn, testing::ValuesIn(DrawnCases()),
                         [](const testing::TestParamInfo<Drawn>& p) {
                           return std::string(p.param.label) + "_" + std::to_string(p.param.seed) +
                                  (p.param.cache ? "_Cache" : "_File");
                         });

}  // namespace
