// Every 1 KiB cut of a real file and of a generated one with audio: each cut that opens delivers
// every slot it counts, in sequential, random and reverse order, and its audio to the length it
// reports. Shards of cuts run as tests of their own, so that they run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/media/media.h"

namespace {

constexpr size_t kStep = 1024;
constexpr int kShards = 8;

// Two seconds of small pictures and sound, a key frame a second: many cuts, each cheap.
std::string SmallFileWithAudio() {
  const std::string path = testmedia::TempDir("cut-sweep-source") + "/small.wmv";
  try {
    return testmedia::MadeBy(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
        "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=2 -map 0:v -map 1:a "
        "-c:v wmv2 -g 25 -b:v 200k -c:a wmav2 -b:a 32k -f asf {out}",
        path);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return "";
  }
}

enum class Source { kElephant, kGenerated };

struct Shard {
  Source source;
  int index;
};

std::string Name(const testing::TestParamInfo<Shard>& p) {
  return std::string(p.param.source == Source::kElephant ? "Elephant" : "Generated") +
         std::to_string(p.param.index);
}

class CutSweep : public testing::TestWithParam<Shard> {};

// One cut: what it counts, it delivers. Failures name the cut, the order and the slot.
void Sweep(const std::vector<uint8_t>& whole, size_t cut, const std::string& dir, int* opened) {
  const std::string path = dir + "/cut-" + std::to_string(cut) + ".asf";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(whole.data()), std::streamsize(cut));
  hostkit::Host host{&xImportEntry};
  ASSERT_EQ(host.Startup(), kImportDone);
  hostkit::File file(path);
  if (host.Open(file) == kImportDone) {
    ++*opened;
    ASSERT_EQ(host.FileInfo(file), kImportDone) << cut;
    if (file.info.hasVideo) {
      const uint32_t duration = file.info.videoDuration, scale = file.info.videoScale;
      const int64_t frames = scale ? duration / scale : 0;
      ASSERT_GT(frames, 0) << cut;
      std::vector<int64_t> sequential(size_t(frames), 0);
      std::iota(sequential.begin(), sequential.end(), 0);
      std::vector<int64_t> random = sequential;
      std::shuffle(random.begin(), random.end(), std::mt19937(unsigned(cut)));
      const std::vector<int64_t> reverse(sequential.rbegin(), sequential.rend());
      const std::pair<const char*, const std::vector<int64_t>*> orders[] = {
          {"sequential", &sequential}, {"random", &random}, {"reverse", &reverse}};
      for (const auto& [order, slots] : orders)
        for (int64_t n : *slots) {
          const ImportResult r = host.FetchFrame(file, n).result;
          ASSERT_EQ(r, kImportDone)
              << "cut at " << cut << ", " << order << ": frame " << n << " of " << frames;
        }
    }
    if (file.info.hasAudio) {
      const int64_t length = file.info.audioFrames;
      ASSERT_GT(length, 0) << cut;
      for (int64_t at = 0; at < length; at += 8192) {
        const auto n = uint32_t(std::min<int64_t>(8192, length - at));
        ASSERT_EQ(host.ReadAudio(file, at, n).result, kImportDone)
            << "cut at " << cut << ": audio at " << at << " of " << length;
      }
    }
    EXPECT_EQ(host.Close(file), kImportDone);
  }
  EXPECT_EQ(host.Shutdown(), kImportDone);
  EXPECT_TRUE(host.Problems().empty()) << cut;
  std::remove(path.c_str());
}

TEST_P(CutSweep, EverySlotOfEveryCutThatOpensIsDelivered) {
  const Shard s = GetParam();
  const std::string source =
      s.source == Source::kElephant ? testmedia::Corpus("elephant.asf") : SmallFileWithAudio();
  ASSERT_FALSE(source.empty());
  const std::vector<uint8_t> whole = testmedia::ReadAll(source);
  ASSERT_GT(whole.size(), kStep * kShards);
  const std::string dir = testmedia::TempDir("cut-sweep");
  int opened = 0, cuts = 0;
  for (size_t cut = kStep * size_t(s.index + 1); cut < whole.size(); cut += kStep * kShards) {
    ++cuts;
    Sweep(whole, cut, dir, &opened);
    if (HasFatalFailure()) return;
  }
  // Only a cut inside the first packets may fail to open.
  EXPECT_GE(opened, cuts - 2);
  const auto stats = wmsdk::engine::GetStats();
  EXPECT_EQ(stats.liveReaders, 0);
  EXPECT_EQ(stats.liveSamples, 0);
}

std::vector<Shard> Shards() {
  std::vector<Shard> v;
  for (Source source : {Source::kElephant, Source::kGenerated})
    for (int i = 0; i < kShards; ++i) v.push_back({source, i});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutSweep, testing::ValuesIn(Shards()), Name);

}  // namespace
