// Damaged data and a stated format the data does not hold: every frame a file counts is
// delivered, in any order, and what the file still holds whole is what an undamaged copy gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/asf/header.h"
#include "engine/asf/packet.h"
#include "engine/engine.h"
#include "engine/utf16_path.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/media/asf_layout.h"
#include "tests/media/media.h"

namespace {

namespace asf = testmedia::asf;
using wmsdk::engine::AsfPayload;

std::string WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = testmedia::TempDir("damaged-data") + "/" + name;
  testmedia::WriteAll(path, bytes);
  return path;
}

// What the plug-in delivers of a file, one fresh open per order of frame requests.
struct Delivered {
  bool opened = false;
  bool hasVideo = false, hasAudio = false;
  int64_t frames = 0;
  uint32_t rate = 0, scale = 0;                // frames a second: rate / scale
  std::vector<std::vector<uint8_t>> pictures;  // upright, by slot, from the sequential order
};

enum class Order { kSequential, kRandom, kReverse };

// Fails the test on any slot that is not delivered, or that differs between orders, and on audio
// that is not delivered to the length reported.
Delivered DeliverAll(const std::string& path) {
  Delivered d;
  for (Order order : {Order::kSequential, Order::kRandom, Order::kReverse}) {
    hostkit::Host host{&xImportEntry};
    EXPECT_EQ(host.Startup(), kImportDone);
    hostkit::File file(path);
    d.opened = host.Open(file) == kImportDone;
    if (!d.opened) {
      EXPECT_EQ(host.Shutdown(), kImportDone);
      return d;
    }
    EXPECT_EQ(host.FileInfo(file), kImportDone);
    d.hasVideo = file.info.hasVideo;
    d.hasAudio = file.info.hasAudio;
    if (d.hasVideo) {
      d.rate = file.info.videoRate;
      d.scale = file.info.videoScale;
      d.frames = d.scale ? file.info.videoDuration / d.scale : 0;
      EXPECT_GT(d.frames, 0);
      std::vector<int64_t> slots(size_t(d.frames));
      std::iota(slots.begin(), slots.end(), 0);
      if (order == Order::kRandom) std::shuffle(slots.begin(), slots.end(), std::mt19937(7));
      if (order == Order::kReverse) std::reverse(slots.begin(), slots.end());
      if (order == Order::kSequential) d.pictures.resize(slots.size());
      for (int64_t n : slots) {
        const hostkit::FetchResult r = host.FetchFrame(file, n);
        EXPECT_EQ(r.result, kImportDone)
            << "frame " << n << " of " << d.frames << ", order " << int(order);
        if (r.result != kImportDone || !r.frame) continue;
        auto& picture = d.pictures[size_t(n)];
        if (order == Order::kSequential)
          picture = r.frame->Upright();
        else
          EXPECT_TRUE(picture == r.frame->Upright())
              << "frame " << n << " differs from the sequential one, order " << int(order);
      }
    }
    if (d.hasAudio && order == Order::kSequential) {
      const int64_t length = file.info.audioFrames;
      EXPECT_GT(length, 0);
      for (int64_t at = 0; at < length; at += 8192) {
        const auto n = uint32_t(std::min<int64_t>(8192, length - at));
        if (host.ReadAudio(file, at, n).result != kImportDone) {
          ADD_FAILURE() << "audio at " << at << " of " << length;
          break;
        }
      }
    }
    EXPECT_EQ(host.Close(file), kImportDone);
    EXPECT_EQ(host.Shutdown(), kImportDone);
    EXPECT_TRUE(host.Problems().empty());
  }
  return d;
}

// The video objects a run of packets holds a part of, as times after the preroll (ms), and the
// first key frame that begins after the run: what a loss of the run can touch.
struct Touched {
  int64_t first = INT64_MAX;
  int64_t recovered = INT64_MAX;  // INT64_MAX: no key frame follows
};

wmsdk::engine::AsfHeader HeaderOf(const std::vector<uint8_t>& bytes) {
  wmsdk::engine::AsfHeader header;
  std::string error;
  EXPECT_EQ(wmsdk::engine::ParseAsfHeader(bytes.data(), bytes.size(), &header, &error),
            wmsdk::engine::AsfParse::kOk)
      << error;
  return header;
}

Touched TouchedBy(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
  const wmsdk::engine::AsfHeader header = HeaderOf(bytes);
  std::string error;
  const asf::Layout l = asf::Describe(bytes);
  const int64_t preroll = int64_t(header.prerollMs);
  Touched t;
  std::vector<AsfPayload> payloads;
  for (size_t k = from; k < l.packets; ++k) {
    EXPECT_TRUE(wmsdk::engine::ParseAsfPacket(bytes.data() + l.firstPacket + k * l.packetSize,
                                              l.packetSize, &payloads, &error))
        << error;
    for (const AsfPayload& p : payloads) {
      const wmsdk::engine::AsfStream* s = header.Stream(p.stream);
      if (!s || !(s->type == asf::kVideoStream)) continue;
      if (k <= to) {
        t.first = std::min(t.first, p.presentationMs - preroll);
      } else if (p.key && p.offsetInObject == 0) {
        t.recovered = p.presentationMs - preroll;
        return t;
      }
    }
  }
  return t;
}

struct Damage {
  const char* label;
  const char* source;  // a generated file, repacked without error-correction data
  int firstPacket;     // counted from the end when negative
  int packets;
  enum Kind { kLengths, kRandomBytes } kind;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

class DamagedPackets : public testing::TestWithParam<Damage> {};

// A packet the demuxer cannot read loses what it holds: reading goes on at the next one.
TEST_P(DamagedPackets, LoseOnlyWhatTheyHold) {
  const Damage& c = GetParam();
  // Packets without error-correction data, as the hand builder makes them: FFmpeg's demuxer
  // finds no sync bytes in them to step over a damaged one by itself.
  const std::string intact =
      testmedia::WithExtras(c.source, {.avgTimePerFrame = 0, .bitrate = 100'000});
  const std::vector<uint8_t> whole = testmedia::ReadAll(intact);
  const asf::Layout l = asf::Describe(whole);
  ASSERT_GT(l.packets, 20u);
  const size_t from = c.firstPacket >= 0 ? size_t(c.firstPacket) : l.packets + c.firstPacket;
  const size_t to = from + size_t(c.packets) - 1;
  std::vector<uint8_t> bytes = whole;
  std::mt19937 random{unsigned(from)};
  for (size_t k = from; k <= to; ++k) {
    const size_t at = l.firstPacket + k * l.packetSize;
    if (c.kind == Damage::kLengths) {
      asf::Put(bytes, at + 2, 0x00180C80, 4);  // the packet's length, past the packet
      asf::Put(bytes, at + 25, 0x84000A, 4);   // its payload's replicated length
    } else {
      for (size_t i = 0; i < l.packetSize; ++i) bytes[at + i] = uint8_t(random());
    }
  }
  const Delivered good = DeliverAll(intact);
  const Delivered damaged = DeliverAll(WriteBytes(std::string(c.label) + ".wmv", bytes));
  ASSERT_TRUE(good.opened && damaged.opened);
  EXPECT_EQ(damaged.hasAudio, good.hasAudio);
  // A loss at the data's end shortens it by what the lost packets held.
  if (to + 1 < l.packets)
    ASSERT_EQ(damaged.frames, good.frames);
  else
    ASSERT_LE(damaged.frames, good.frames);
  // Frames shown before the loss, and from the first key frame after it, are the undamaged
  // file's.
  const Touched t = TouchedBy(whole, from, to);
  ASSERT_LT(t.first, INT64_MAX);
  for (int64_t n = 0; n < damaged.frames; ++n) {
    const int64_t ms = n * 1000 * good.scale / good.rate;
    if (ms >= t.first && ms < t.recovered) continue;
    EXPECT_TRUE(damaged.pictures[size_t(n)] == good.pictures[size_t(n)]) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPackets,
    testing::Values(
        Damage{"LengthsPastThePacket", testmedia::kWmv1OddHeight, 12, 1, Damage::kLengths},
        Damage{"RandomBytes", testmedia::kWmv1OddHeight, 13, 1, Damage::kRandomBytes},
        Damage{"TwoPacketsInARow", testmedia::kWmv1OddHeight, 12, 2, Damage::kRandomBytes},
        Damage{"TheLastPacket", testmedia::kWmv1OddHeight, -1, 1, Damage::kLengths},
        Damage{"InAFileWithSound", testmedia::kWmv2Wmav2, 40, 1, Damage::kLengths}),
    [](const testing::TestParamInfo<Damage>& p) { return p.param.label; });

// The packets of `bytes` from `first` on, `count` of them, as a file of their own: the header
// states their number and size, its preroll is their earliest stamp (so they start at 0) and its
// play duration runs to their last video object and a frame spacing after it.
std::vector<uint8_t> KeepPackets(const std::vector<uint8_t>& bytes, size_t first, size_t count) {
  const asf::Layout l = asf::Describe(bytes);
  const wmsdk::engine::AsfHeader header = HeaderOf(bytes);
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + ptrdiff_t(l.firstPacket));
  const auto from = bytes.begin() + ptrdiff_t(l.firstPacket + first * l.packetSize);
  out.insert(out.end(), from, from + ptrdiff_t(count * l.packetSize));
  int64_t earliest = INT64_MAX, last = 0, step = 0;
  std::vector<AsfPayload> payloads;
  std::string error;
  for (size_t k = 0; k < count; ++k) {
    EXPECT_TRUE(wmsdk::engine::ParseAsfPacket(out.data() + l.firstPacket + k * l.packetSize,
                                              l.packetSize, &payloads, &error))
        << error;
    for (const AsfPayload& p : payloads) {
      if (p.offsetInObject != 0) continue;
      earliest = std::min(earliest, p.presentationMs);
      const wmsdk::engine::AsfStream* s = header.Stream(p.stream);
      if (s && s->type == asf::kVideoStream && p.presentationMs > last)
        step = p.presentationMs - std::exchange(last, p.presentationMs);
    }
  }
  const int64_t play = (last - earliest + step) * 10'000;
  for (auto [name, value] : std::initializer_list<std::pair<const char*, uint64_t>>{
           {"file size", out.size()},
           {"data packet count", count},
           {"data object packet count", count},
           {"data object size", 50 + count * l.packetSize},
           {"preroll", uint64_t(earliest)},
           {"play duration", uint64_t(play + earliest * 10'000)},
           {"send duration", uint64_t(play)}}) {
    asf::Field f{};
    EXPECT_TRUE(asf::FindField(l, name, &f)) << name;
    asf::Put(out, f.at, value, f.width);
  }
  return out;
}

struct DamagedKey {
  const char* label;
  const char* source;
  bool corpus;
  int64_t keyMs;  // the key frame whose object is cut, after the preroll
  // Where `source` is long, the stretch that makes the fixture: from the packet where the key
  // frame stamped so begins (after the preroll), this many packets. 0: the whole file.
  int64_t fromKeyMs = 0;
  size_t packets = 0;
};

void PrintTo(const DamagedKey& c, std::ostream* os) { *os << c.label; }

class DamagedKeyFrame : public testing::TestWithParam<DamagedKey> {};

// A key frame whose media object is cut to its first fragment, as a capture that lost the rest
// stores it: FFmpeg's decoder meets the end of the picture early and conceals the rest from the
// picture before it. A seek that lands on it has no picture before; the frame and those that
// lean on it must still be what playing through shows, for a decoder that reorders too.
TEST_P(DamagedKeyFrame, ShowsWhatPlaybackShowsInEveryOrder) {
  const DamagedKey& c = GetParam();
  std::vector<uint8_t> bytes =
      testmedia::ReadAll(c.corpus ? testmedia::Corpus(c.source) : testmedia::Generated(c.source));
  size_t stretch = 0;  // the packet after the one where the stretch begins
  if (c.packets) {
    const wmsdk::engine::AsfHeader header = HeaderOf(bytes);
    std::string error;
    const asf::Layout l = asf::Describe(bytes);
    std::vector<AsfPayload> payloads;
    for (size_t k = 0; k < l.packets && stretch == 0; ++k) {
      const uint8_t* packet = bytes.data() + l.firstPacket + k * l.packetSize;
      ASSERT_TRUE(wmsdk::engine::ParseAsfPacket(packet, l.packetSize, &payloads, &error)) << error;
      for (const AsfPayload& p : payloads)
        if (p.key && p.offsetInObject == 0 &&
            p.presentationMs == int64_t(header.prerollMs) + c.fromKeyMs)
          stretch = k + 1;
    }
    ASSERT_GT(stretch, 0u) << "no key frame at " << c.fromKeyMs << " ms";
  }
  bytes = testmedia::CutKeyFrame(std::move(bytes), c.keyMs);
  if (c.packets) bytes = KeepPackets(bytes, stretch - 1, c.packets);
  const std::string path = WriteBytes(std::string(c.label) + ".wmv", bytes);
  const std::string log = testmedia::AnswerOf(
      path, "ffmpeg -nostdin -v error -i {in} -map 0:v -f null - > {out} 2>&1; true");
  ASSERT_FALSE(log.empty()) << "the key frame decodes whole";

  const Delivered d = DeliverAll(path);  // every order against sequential playback
  ASSERT_TRUE(d.opened && d.hasVideo);
  // Each slot shows FFmpeg's picture on screen at its start: the last stamped no more than a
  // millisecond after it (one without a time follows the one before by their spacing), the first
  // before the first.
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  ASSERT_GE(truth.frames.size(), 2u);
  std::vector<int64_t> times = truth.timesHns;
  for (size_t i = 2; i < times.size(); ++i)
    if (times[i] < 0) times[i] = 2 * times[i - 1] - times[i - 2];
  for (int64_t n = 0; n < d.frames; ++n) {
    const int64_t start = n * 10'000'000 * d.scale / d.rate;
    size_t shown = 0;
    while (shown + 1 < times.size() && times[shown + 1] <= start + 10'000) ++shown;
    EXPECT_TRUE(d.pictures[size_t(n)] == truth.frames[shown])
        << "frame " << n << " is not FFmpeg's picture " << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedKeyFrame,
    testing::Values(
        // A key frame each second, in 512-byte packets: a key frame spans many.
        DamagedKey{"Wmv8", testmedia::kWmv2SmallPackets, false, 1000},
        // VC-1 with B-frames: the key frame of 7.120 s (spanning two packets) cut to its first,
        // after an undamaged one at 7.053 s, and 1.8 s of the pictures that lean on it.
        DamagedKey{"Vc1WithBFrames", "wvc1-480x272-bframes-wmapro-stereo.wmv", true, 7120, 7053,
                   14}),
    [](const testing::TestParamInfo<DamagedKey>& p) { return p.param.label; });

struct RepeatedRun {
  const char* label;
  // The video objects repeated, by their times after the preroll (ms): from `fromMs` up to
  // `toMs`, a key frame among them; inserted before the object of `beforeMs`, their stamps moved
  // `shiftMs` on.
  int64_t fromMs, toMs, beforeMs, shiftMs;
};

void PrintTo(const RepeatedRun& c, std::ostream* os) { *os << c.label; }

class RepeatedRuns : public testing::TestWithParam<RepeatedRun> {};

// A run of packets repeated later in the file, stamped back (as a damaged capture or a fuzzed
// file holds one): a picture stamped no later than one before it has no slot of its own, so each
// slot shows FFmpeg's picture on screen there by the stamps that run on, in every order; a seek
// never lands on the run's key frame, whose pictures lean on what playback decoded before.
TEST_P(RepeatedRuns, ShowThePicturesOfTheStampsThatRunOn) {
  const RepeatedRun& c = GetParam();
  const std::string intact =
      testmedia::WithExtras(testmedia::kWmv2Video25, {.avgTimePerFrame = 0, .bitrate = 100'000});
  std::vector<uint8_t> bytes = testmedia::ReadAll(intact);
  const wmsdk::engine::AsfHeader header = HeaderOf(bytes);
  const asf::Layout l = asf::Describe(bytes);
  const int64_t preroll = int64_t(header.prerollMs);
  std::string error;
  std::vector<AsfPayload> payloads;
  // The packets where the objects of those times begin (one fragment a packet).
  size_t from = 0, to = 0, before = 0;
  for (size_t k = 0; k < l.packets; ++k) {
    ASSERT_TRUE(wmsdk::engine::ParseAsfPacket(bytes.data() + l.firstPacket + k * l.packetSize,
                                              l.packetSize, &payloads, &error))
        << error;
    for (const AsfPayload& p : payloads) {
      if (p.offsetInObject != 0) continue;
      const int64_t ms = p.presentationMs - preroll;
      if (ms == c.fromMs) from = k;
      if (ms == c.toMs) to = k;
      if (ms == c.beforeMs) before = k;
    }
  }
  ASSERT_TRUE(from < to && to <= before) << from << " " << to << " " << before;
  const auto packet = [&](size_t k) {
    return bytes.begin() + ptrdiff_t(l.firstPacket + k * l.packetSize);
  };
  std::vector<uint8_t> run(packet(from), packet(to));
  bool key = false;
  size_t objects = 0;
  for (size_t k = 0; k < to - from; ++k) {
    ASSERT_TRUE(wmsdk::engine::ParseAsfPacket(run.data() + k * l.packetSize, l.packetSize,
                                              &payloads, &error))
        << error;
    for (const AsfPayload& p : payloads) {
      key |= p.key;
      objects += p.offsetInObject == 0;
      const size_t at = size_t(p.replicated - run.data()) + 4;
      ASSERT_GE(p.replicatedSize, 8u);
      asf::Put(run, at, asf::Get(run, at, 4) + uint64_t(c.shiftMs), 4);
    }
  }
  ASSERT_TRUE(key) << "no key frame in the run";
  bytes.insert(packet(before), run.begin(), run.end());
  const uint64_t count = l.packets + (to - from);
  for (auto [name, value] : std::initializer_list<std::pair<const char*, uint64_t>>{
           {"file size", bytes.size()},
           {"data packet count", count},
           {"data object packet count", count},
           {"data object size", 50 + count * l.packetSize}}) {
    asf::Field f{};
    ASSERT_TRUE(asf::FindField(l, name, &f)) << name;
    asf::Put(bytes, f.at, value, f.width);
  }
  const std::string path = WriteBytes(std::string(c.label) + ".wmv", bytes);

  const Delivered good = DeliverAll(intact);
  const Delivered d = DeliverAll(path);  // every order against sequential playback
  ASSERT_TRUE(d.opened && d.hasVideo);
  EXPECT_EQ(d.frames, good.frames);  // the stamps' length
  // FFmpeg's pictures by the stamps that run on: those stamped no later than one before drop out.
  const testmedia::DecodedVideo truth = testmedia::DecodeVideo(path);
  std::vector<size_t> kept;
  for (size_t i = 0; i < truth.frames.size(); ++i)
    if (kept.empty() || truth.timesHns[i] > truth.timesHns[kept.back()]) kept.push_back(i);
  ASSERT_EQ(truth.frames.size() - kept.size(), objects);
  for (int64_t n = 0; n < d.frames; ++n) {
    const int64_t start = n * 10'000'000 * d.scale / d.rate;
    size_t shown = 0;
    while (shown + 1 < kept.size() && truth.timesHns[kept[shown + 1]] <= start + 10'000) ++shown;
    EXPECT_TRUE(d.pictures[size_t(n)] == truth.frames[kept[shown]])
        << "frame " << n << " is not FFmpeg's picture " << kept[shown];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedRuns,
    testing::Values(
        // As the corpus's fuzz find holds one: the copies keep their stamps, and the run's key
        // frame the stamp of the key frame it copies.
        RepeatedRun{"AsTheyWere", 800, 1160, 1640, 0},
        // Stamped apart from the pictures they copy: the run's key frame (0.98 s) is the latest
        // stamped at or before the slot of 1.0 s, and no landing for it.
        RepeatedRun{"StampedApart", 800, 1160, 1640, 20}),
    [](const testing::TestParamInfo<RepeatedRun>& p) { return p.param.label; });

struct Restamped {
  const char* label;
  enum { kReversed, kEqual } stamps;  // of the video objects; equal: as the last
};

void PrintTo(const Restamped& c, std::ostream* os) { *os << c.label; }

class RestampedVideo : public testing::TestWithParam<Restamped> {};

// Video stamps that run back, or never move on: the pictures stamped no later than one before have
// no slot of their own, while the open counts slots to the latest stamp by the first stamps'
// spacing; each slot it counts is delivered, alike in every order.
TEST_P(RestampedVideo, DeliversEverySlotItCounts) {
  const Restamped& c = GetParam();
  const std::string path = testmedia::MadeBy(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25:duration=4 -c:v wmv2 "
      "-g 10 -an -f asf {out}",
      testmedia::TempDir("damaged-data") + "/" + c.label + "-made.wmv");
  std::vector<uint8_t> bytes = testmedia::ReadAll(path);
  const asf::Layout l = asf::Describe(bytes);
  std::string error;
  std::vector<AsfPayload> payloads;
  std::vector<std::pair<size_t, uint32_t>> stamps;  // where each payload's stamp is, its object
  std::vector<uint32_t> times;                      // by object
  for (size_t k = 0; k < l.packets; ++k) {
    const uint8_t* packet = bytes.data() + l.firstPacket + k * l.packetSize;
    ASSERT_TRUE(wmsdk::engine::ParseAsfPacket(packet, l.packetSize, &payloads, &error)) << error;
    for (const AsfPayload& p : payloads) {
      ASSERT_GE(p.replicatedSize, 8u);
      const size_t at = size_t(p.replicated - bytes.data()) + 4;
      if (p.offsetInObject == 0) times.push_back(uint32_t(asf::Get(bytes, at, 4)));
      stamps.emplace_back(at, uint32_t(times.size() - 1));
    }
  }
  ASSERT_GT(times.size(), 90u);
  // Two stamps out of the run, as fuzzed files hold them: each makes a step of 290 ms among the
  // first stamps, so the open counts slots by a spacing far wider than the pictures'.
  std::vector<uint32_t> moved = times;
  if (c.stamps == Restamped::kReversed) {
    std::reverse(moved.begin(), moved.end());
    for (size_t k : {10, 20}) moved[k] = moved[k - 1] + 290;
  } else {
    std::fill(moved.begin(), moved.end(), times.back());
    for (size_t k : {10, 20}) moved[k] = times.back() - 290;
  }
  for (const auto& [at, object] : stamps) asf::Put(bytes, at, moved[object], 4);
  const Delivered d = DeliverAll(WriteBytes(std::string(c.label) + ".wmv", bytes));
  ASSERT_TRUE(d.opened && d.hasVideo);
  EXPECT_GE(d.frames, 1);
}

// Where the stamp of each object of elephant.asf's video (stream 2) is, in file order.
std::vector<size_t> VideoStampsOf(const std::vector<uint8_t>& bytes) {
  const asf::Layout l = asf::Describe(bytes);
  std::string error;
  std::vector<AsfPayload> payloads;
  std::vector<size_t> at;
  for (size_t k = 0; k < l.packets; ++k) {
    const uint8_t* packet = bytes.data() + l.firstPacket + k * l.packetSize;
    if (!wmsdk::engine::ParseAsfPacket(packet, l.packetSize, &payloads, &error)) continue;
    for (const AsfPayload& p : payloads)
      if (p.stream == 2 && p.replicatedSize >= 8 && p.offsetInObject == 0)
        at.push_back(size_t(p.replicated - bytes.data()) + 4);
  }
  return at;
}

// A real file's video stamps run back or stand still (the first fragment's stamp of each video
// object rewritten, as a damaged copy holds them): the open counts slots past the latest stamp
// by the first stamps' wide spacing, and a seek to such a slot shows what reading on shows.
TEST_P(RestampedVideo, DeliversEverySlotOfARealFile) {
  const Restamped& c = GetParam();
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Corpus("elephant.asf"));
  const std::vector<size_t> at = VideoStampsOf(bytes);
  ASSERT_GT(at.size(), 100u);
  std::vector<uint32_t> times;
  for (size_t a : at) times.push_back(uint32_t(asf::Get(bytes, a, 4)));
  if (c.stamps == Restamped::kReversed)
    std::reverse(times.begin(), times.end());
  else
    std::fill(times.begin(), times.end(), times[times.size() / 2]);
  for (size_t i = 0; i < at.size(); ++i) asf::Put(bytes, at[i], times[i], 4);
  const Delivered d = DeliverAll(WriteBytes(std::string("elephant-") + c.label + ".asf", bytes));
  ASSERT_TRUE(d.opened && d.hasVideo);
  EXPECT_GE(d.frames, 1);
}

// A real file's video stamps shuffled, one of them three days in, under its stated 27.7 s: the
// last second's read meets the stray stamp, yet the open counts the slots the stated length
// holds, not three days of them, and delivers each in every order.
TEST(StrayVideoStamp, FarPastTheStatedLengthCountsNoSlots) {
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Corpus("elephant.asf"));
  const std::vector<size_t> at = VideoStampsOf(bytes);
  ASSERT_GT(at.size(), 100u);
  std::vector<uint32_t> times;
  for (size_t a : at) times.push_back(uint32_t(asf::Get(bytes, a, 4)));
  std::shuffle(times.begin(), times.end(), std::mt19937(5));
  times[times.size() / 2] = 3u * 86'400'000u;  // milliseconds
  for (size_t i = 0; i < at.size(); ++i) asf::Put(bytes, at[i], times[i], 4);
  const std::string path = WriteBytes("elephant-stray-stamp.asf", bytes);
  {
    hostkit::Host host{&xImportEntry};
    ASSERT_EQ(host.Startup(), kImportDone);
    hostkit::File file(path);
    ASSERT_EQ(host.Open(file), kImportDone);
    ASSERT_EQ(host.FileInfo(file), kImportDone);
    ASSERT_TRUE(file.info.hasVideo);
    const double seconds = double(file.info.videoDuration) / double(file.info.videoRate);
    // Slots as wide as the shuffled first stamps' spacing may end past 27.7 s, but not days on.
    EXPECT_GT(seconds, 25.0);
    ASSERT_LT(seconds, 60.0) << "slots counted to the stray stamp";
    EXPECT_EQ(host.Shutdown(), kImportDone);
  }
  const Delivered d = DeliverAll(path);
  ASSERT_TRUE(d.opened && d.hasVideo);
}

INSTANTIATE_TEST_SUITE_P(Cases, RestampedVideo,
                         testing::Values(Restamped{"Reversed", Restamped::kReversed},
                                         Restamped{"Equal", Restamped::kEqual}),
                         [](const testing::TestParamInfo<Restamped>& p) { return p.param.label; });

struct StatedFormat {
  const char* label;
  const char* source;
  uint32_t compression;  // what the bitmap header is made to state; 0 with a profile: as it is
  bool withSound;
  const char* says = "its video cannot be decoded";  // words of the reason, for a file that fails
  bool corpus = false;                               // `source` is a corpus file
  int profile = -1;   // the WMV 9 profile the sequence header is made to state
  uint32_t size = 0;  // the width and height every size field is made to state (0: as they are)
  bool oldInterlaced = false;  // the sequence header's "old interlaced" bit (its third) set
};

void PrintTo(const StatedFormat& c, std::ostream* os) { *os << c.label; }

class StatedFormats : public testing::TestWithParam<StatedFormat> {};

// A header that states a video format its packets do not hold: no picture would ever decode, so
// the file opens as the sound it holds, or fails saying why, in place of counting frames that
// every request fails.
TEST_P(StatedFormats, VideoThatGivesNoPictureIsNotCounted) {
  const StatedFormat& c = GetParam();
  std::vector<uint8_t> bytes =
      testmedia::ReadAll(c.corpus ? testmedia::Corpus(c.source) : testmedia::Generated(c.source));
  asf::Field field{};
  ASSERT_TRUE(asf::FindField(asf::Describe(bytes), "bitmap compression", &field));
  // The sequence header follows the 40-byte bitmap header, whose compression is at 16.
  uint8_t& first = bytes.at(field.at + 24);
  if (c.profile >= 0)
    first = uint8_t((first & 0x3F) | (c.profile << 6));
  else if (c.oldInterlaced)
    first |= 0x20;
  else
    asf::Put(bytes, field.at, c.compression, 4);
  for (const char* name :
       {"video encoded width", "video encoded height", "bitmap width", "bitmap height"})
    if (c.size && asf::FindField(asf::Describe(bytes), name, &field))
      asf::Put(bytes, field.at, c.size, 4);
  const std::string path = WriteBytes(std::string(c.label) + ".wmv", bytes);

  com::ComPtr<IWMSyncReader> reader;
  ASSERT_EQ(wmsdk::engine::CreateSyncReader(reader.ReleaseAndGetAddressOf()), S_OK);
  const HRESULT hr = reader->Open(wmsdk::engine::Utf16FromPath(path).c_str());
  const std::u16string reason = com::TakeErrorDescription();
  const Delivered d = DeliverAll(path);
  if (c.withSound) {
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(d.opened);
    EXPECT_FALSE(d.hasVideo);
    EXPECT_TRUE(d.hasAudio);
  } else {
    EXPECT_EQ(hr, NS_E_INVALID_DATA);
    const std::u16string says(c.says, c.says + std::char_traits<char>::length(c.says));
    EXPECT_NE(reason.find(says), std::u16string::npos) << std::string(reason.begin(), reason.end());
    EXPECT_FALSE(d.opened);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatedFormats,
    testing::Values(
        StatedFormat{"UncompressedOverWmv8", testmedia::kWmv2Video25, 0, false},
        StatedFormat{"MotionJpegOverWmv8", testmedia::kWmv2Video25, 0x47504A4D, false},
        StatedFormat{"UncompressedOverWmv8WithSound", testmedia::kWmv2Wmav2, 0, true},
        StatedFormat{"CodecWithoutDecoder", testmedia::kWmv2Video25, 0x395A5958, false,
                     "it is 320x240 in the codec 'XYZ9'"},
        StatedFormat{"CodecWithoutDecoderWithSound", testmedia::kWmv2Wmav2, 0x395A5958, true},
        // FFmpeg refuses the size and says 0x0: the reason names the header's.
        StatedFormat{"Wmv7Stating16384Square", testmedia::kWmv1OddHeight, 0x31564D57, false,
                     "its header states Windows Media Video 7 16384x16384", false, -1, 16384},
        StatedFormat{"Wmv9ComplexProfileWithSound", "wmv3-640x480-sparse-frames-every-3s.wmv", 0,
                     true, "", true, 2},
        StatedFormat{"Wmv9ComplexProfile", testmedia::kWmv3VideoOnly, 0, false,
                     "it is Windows Media Video 9 320x240 in the Complex profile", false, 2},
        // FFmpeg's decoder refuses to open on it ("Old interlaced mode is not supported").
        StatedFormat{"Wmv9OldInterlaced", testmedia::kWmv3VideoOnly, 0, false,
                     "it is Windows Media Video 9 320x240 in the old interlaced mode", false, -1, 0,
                     true},
        StatedFormat{"Wmv9OldInterlacedWithSound", "wmv3-320x240-15fps-wmav2-mono16k-95s.wmv", 0,
                     true, "", true, -1, 0, true}),
    [](const testing::TestParamInfo<StatedFormat>& p) { return p.param.label; });

}  // namespace
