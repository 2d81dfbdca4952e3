// A file's length is what its data supports: one stray stamp is not its end, a cut file counts
// only frames it holds whole, a live capture is measured from its data, and a file without
// media data fails the open. Engine and plug-in together, through the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/asf/packet.h"
#include "engine/demux/stamps.h"
#include "engine/engine.h"
#include "engine/index/frame_index.h"
#include "engine/utf16_path.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/media/asf_layout.h"
#include "tests/media/media.h"

namespace {

namespace asf = testmedia::asf;
using wmsdk::engine::BelievedStamps;
using wmsdk::engine::Stamp;

constexpr int64_t kSecond = 10'000'000;

// ---- The rule, on stamps alone ----

struct StampCase {
  const char* label;
  std::vector<Stamp> stamps;  // times in tenths of a second, below
  int64_t stated;
  std::vector<int> unbelieved;  // indexes
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.label; }

// Stream 1 every 0.1 s from 0 for `count` stamps.
std::vector<Stamp> Run(int count, int stream = 1, int64_t from = 0, int64_t step = kSecond / 10) {
  std::vector<Stamp> v;
  for (int i = 0; i < count; ++i) v.push_back({stream, from + i * step, from + i * step});
  return v;
}
std::vector<Stamp> With(std::vector<Stamp> v, size_t at, int64_t time) {
  v[at].time = v[at].end = time;
  return v;
}
std::vector<Stamp> Then(std::vector<Stamp> a, const std::vector<Stamp>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Audio and video interleaved, video running `ahead` of the audio in file order.
std::vector<Stamp> Interleaved(int count, int64_t ahead) {
  std::vector<Stamp> v;
  for (int i = 0; i < count; ++i) {
    v.push_back({1, i * kSecond / 10, i * kSecond / 10});
    v.push_back({2, ahead + i * kSecond / 10, ahead + i * kSecond / 10});
  }
  return v;
}

class Stamps : public testing::TestWithParam<StampCase> {};

TEST_P(Stamps, OnlyStampsThatAgreeWithTheirNeighboursAreBelieved) {
  const StampCase& c = GetParam();
  const std::vector<bool> believed = BelievedStamps(c.stamps, c.stated, 0);
  ASSERT_EQ(believed.size(), c.stamps.size());
  for (size_t i = 0; i < believed.size(); ++i) {
    const bool stray =
        std::find(c.unbelieved.begin(), c.unbelieved.end(), int(i)) != c.unbelieved.end();
    EXPECT_EQ(believed[i], !stray) << "stamp " << i << " at " << c.stamps[i].time;
  }
}

constexpr int64_t kFarAhead = 1'459'642 * kSecond;

INSTANTIATE_TEST_SUITE_P(
    Rule, Stamps,
    testing::Values(
        StampCase{"OneFarAheadInTheMiddle", With(Run(30), 12, kFarAhead), 0, {12}},
        StampCase{"OneFarAheadAtTheEnd", With(Run(30), 29, kFarAhead), 0, {29}},
        StampCase{"OneFarAheadAtTheStart", With(Run(30), 0, kFarAhead), 0, {0}},
        StampCase{"TwoInARow", With(With(Run(30), 10, kFarAhead), 11, kFarAhead + 1), 0, {10, 11}},
        StampCase{"BeyondTheStatedDuration", With(Run(30), 29, 60 * kSecond), 5 * kSecond, {29}},
        StampCase{"WithinTheStatedDuration", With(Run(30), 29, 60 * kSecond), 90 * kSecond, {}},
        // Every stream going on from a later time is a gap in the presentation, not a stray...
        StampCase{"AJumpTheDataCarriesOn", Then(Run(200), Run(20, 1, 35 * kSecond)), 0, {}},
        // ...as long as the data before it lasts: minutes of nothing after two seconds of data
        // are a damaged run, however well it agrees with itself.
        StampCase{"AJumpFarLongerThanTheDataBefore",
                  Then(Run(20), Run(20, 1, 500 * kSecond)),
                  0,
                  {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
        // Past a stated length, a run of stamps jumped together agrees only with itself.
        StampCase{"AJumpPastTheStatedDuration",
                  Then(Run(20), Run(20, 1, 500 * kSecond)),
                  3 * kSecond,
                  {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
        // A picture every three seconds may jump half a minute.
        StampCase{
            "ASparseStream", Then(Run(10, 1, 0, 3 * kSecond), Run(1, 1, 60 * kSecond)), 0, {}},
        StampCase{"StreamsRunningApart", Interleaved(20, 8 * kSecond), 0, {}},
        StampCase{"OneStampAlone", Run(1, 1, kFarAhead), 0, {}},
        StampCase{"OneStampAloneFarPastTheStatedDuration", Run(1, 1, kFarAhead), 5 * kSecond, {0}}),
    [](const testing::TestParamInfo<StampCase>& p) { return p.param.label; });

TEST(Stamps, StreamsFurtherApartThanTheMinimumNeedThePreroll) {
  // Ten audio stamps a second, one video stamp each second, sent 25 s ahead of its time.
  std::vector<Stamp> stamps;
  for (int second = 0; second < 20; ++second) {
    for (int i = 0; i < 10; ++i) {
      const int64_t t = second * kSecond + i * kSecond / 10;
      stamps.push_back({1, t, t});
    }
    stamps.push_back({2, (second + 25) * kSecond, (second + 25) * kSecond});
  }
  const auto without = BelievedStamps(stamps, 0, 0);
  EXPECT_NE(std::count(without.begin(), without.end(), false), 0);
  const auto with = BelievedStamps(stamps, 0, 25 * kSecond);
  EXPECT_EQ(std::count(with.begin(), with.end(), false), 0);
}

// ---- Files ----

std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = testmedia::TempDir("lengths") + "/" + name;
  testmedia::WriteAll(path, bytes);
  return path;
}

void SetField(std::vector<uint8_t>& bytes, const char* name, uint64_t value) {
  asf::Field f{};
  ASSERT_TRUE(asf::FindField(asf::Describe(bytes), name, &f)) << name;
  asf::Put(bytes, f.at, value, f.width);
}

// The data packets of an ASF file of fixed packet size.
struct PacketLayout {
  size_t first = 0;
  uint32_t size = 0;
  size_t count = 0;
};
PacketLayout Packets(const std::vector<uint8_t>& bytes) {
  wmsdk::engine::AsfHeader header;
  std::string error;
  PacketLayout l;
  int64_t first = 0;
  if (wmsdk::engine::ParseAsfHeader(bytes.data(), bytes.size(), &header, &error) !=
          wmsdk::engine::AsfParse::kOk ||
      !wmsdk::engine::AsfPacketLayout(header, &first, &l.size))
    return l;
  l.first = size_t(first);
  l.count = (bytes.size() - l.first) / l.size;
  return l;
}

// Where the stamp of each fragment of `stream` lies, with the ordinal of its media object (in
// file order).
struct StampAt {
  size_t object;
  size_t at;
};
std::vector<StampAt> StampsOf(const std::vector<uint8_t>& bytes, uint16_t stream) {
  const PacketLayout l = Packets(bytes);
  std::vector<StampAt> stamps;
  std::vector<uint32_t> objects;
  std::vector<wmsdk::engine::AsfPayload> payloads;
  for (size_t i = 0; i < l.count; ++i) {
    const uint8_t* packet = bytes.data() + l.first + i * l.size;
    if (!wmsdk::engine::ParseAsfPacket(packet, l.size, &payloads, nullptr)) continue;
    for (const auto& p : payloads) {
      if (p.stream != stream || p.replicatedSize < 8) continue;
      if (p.offsetInObject == 0 || objects.empty() || objects.back() != p.mediaObject)
        objects.push_back(p.mediaObject);
      stamps.push_back({objects.size() - 1, size_t(p.replicated - bytes.data()) + 4});
    }
  }
  return stamps;
}

// Stamps media object `nth` of `stream` (in file order; counted from the end when negative)
// `ms` in every fragment of it. False when there is no such object.
bool Restamp(std::vector<uint8_t>& bytes, uint16_t stream, int nth, uint32_t ms) {
  const std::vector<StampAt> stamps = StampsOf(bytes, stream);
  const int objects = stamps.empty() ? 0 : int(stamps.back().object) + 1;
  const int index = nth < 0 ? objects + nth : nth;
  if (index < 0 || index >= objects) return false;
  for (const auto& s : stamps)
    if (s.object == size_t(index)) asf::Put(bytes, s.at, ms, 4);
  return true;
}

// Moves the stamps of `stream` from its media object `from` on `ms` later, as a damaged stream's
// are when they jump and carry on from there.
void Jump(std::vector<uint8_t>& bytes, uint16_t stream, int from, uint32_t ms) {
  for (const auto& s : StampsOf(bytes, stream))
    if (s.object >= size_t(from)) asf::Put(bytes, s.at, uint32_t(asf::Get(bytes, s.at, 4) + ms), 4);
}

int CountObjects(const std::vector<uint8_t>& bytes, uint16_t stream) {
  const PacketLayout l = Packets(bytes);
  int count = 0;
  std::vector<wmsdk::engine::AsfPayload> payloads;
  for (size_t i = 0; i < l.count; ++i)
    if (wmsdk::engine::ParseAsfPacket(bytes.data() + l.first + i * l.size, l.size, &payloads,
                                      nullptr))
      for (const auto& p : payloads) count += p.stream == stream && p.offsetInObject == 0;
  return count;
}

// What the engine's reader answers to Open.
HRESULT ReaderOpen(const std::string& path) {
  IWMSyncReader* reader = nullptr;
  if (FAILED(wmsdk::engine::CreateSyncReader(&reader))) return E_FAIL;
  const HRESULT hr = reader->Open(wmsdk::engine::Utf16FromPath(path).c_str());
  if (SUCCEEDED(hr)) reader->Close();
  reader->Release();
  return hr;
}

struct Opened {
  ImportResult result = kImportUnsupported;
  bool hasVideo = false, hasAudio = false;
  int64_t frames = 0;       // video slots
  int64_t audioFrames = 0;  // sample frames
  double rate = 0;          // audio sample rate
};

class Lengths : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host.Startup(), kImportDone); }
  void TearDown() override {
    EXPECT_EQ(host.Shutdown(), kImportDone);
    EXPECT_TRUE(host.Problems().empty());
    const auto stats = wmsdk::engine::GetStats();
    EXPECT_EQ(stats.liveReaders, 0);
    EXPECT_EQ(stats.liveSamples, 0);
  }

  // Opens `path`, reads what it holds, fetches its last slot and its audio's last block, closes.
  Opened Play(const std::string& path) {
    Opened o;
    hostkit::File file(path);
    o.result = host.Open(file);
    if (o.result != kImportDone) return o;
    EXPECT_EQ(host.FileInfo(file), kImportDone);
    o.hasVideo = file.info.hasVideo;
    o.hasAudio = file.info.hasAudio;
    if (o.hasVideo) {
      const uint32_t duration = file.info.videoDuration, scale = file.info.videoScale;
      o.frames = scale ? duration / scale : 0;
      EXPECT_EQ(host.FetchFrame(file, o.frames - 1).result, kImportDone) << path;
    }
    if (o.hasAudio) {
      o.audioFrames = file.info.audioFrames;
      o.rate = file.info.audioSampleRate;
      const int64_t at = std::max<int64_t>(0, o.audioFrames - 1024);
      EXPECT_EQ(host.ReadAudio(file, at, uint32_t(o.audioFrames - at)).result, kImportDone) << path;
    }
    EXPECT_EQ(host.Close(file), kImportDone);
    return o;
  }

  // `got` plays the streams `want` plays, for as long within two frames fewer or `more` frames
  // more, and within `seconds` of its audio.
  void ExpectLengthOf(const std::string& want, const std::string& got, int64_t more,
                      double seconds) {
    const Opened w = Play(want), g = Play(got);
    ASSERT_EQ(w.result, kImportDone);
    ASSERT_EQ(g.result, kImportDone);
    EXPECT_EQ(g.hasVideo, w.hasVideo);
    EXPECT_EQ(g.hasAudio, w.hasAudio);
    EXPECT_LE(g.frames, w.frames + more);
    EXPECT_GE(g.frames, w.frames - 2);
    EXPECT_NEAR(double(g.audioFrames), double(w.audioFrames), w.rate * seconds + 1);
  }

  hostkit::Host host{&xImportEntry};
};

// ---- One stray stamp ----

struct StrayCase {
  const char* label;
  const char* file;
  bool video;   // the stray is a video payload (else audio)
  int nth;      // which media object of the stream
  bool stated;  // the header states a play duration
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.label; }

class StrayStamp : public Lengths, public testing::WithParamInterface<StrayCase> {};

// The stray's stream: the first of its kind in the stream properties, numbered as FFmpeg's
// muxer numbers them (1, 2, ... in order).
uint16_t StreamNumber(const std::string& path, bool video) {
  for (const auto& s : testmedia::Probe(path))
    if (s.codecType == (video ? "video" : "audio")) return uint16_t(s.index + 1);
  return 0;
}

TEST_P(StrayStamp, IsNotTheFilesEnd) {
  const StrayCase& c = GetParam();
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Generated(c.file));
  if (!c.stated) SetField(bytes, "play duration", 0);
  const std::string reference = WriteFile("reference.wmv", bytes);
  const uint16_t stream = StreamNumber(reference, c.video);
  ASSERT_NE(stream, 0);
  const int objects = CountObjects(bytes, stream);
  ASSERT_GT(objects, 10);
  ASSERT_TRUE(Restamp(bytes, stream, c.nth < 0 ? c.nth : objects * c.nth / 100, 1'459'642'691u));
  const std::string stray = WriteFile("stray.wmv", bytes);

  // The length its other stamps give: a stray last frame takes its own slot at most.
  ExpectLengthOf(reference, stray, 0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StrayStamp,
    testing::Values(
        StrayCase{"VideoInTheMiddle", testmedia::kWmv2Wmav2, true, 50, true},
        StrayCase{"VideoNearTheEnd", testmedia::kWmv2Wmav2, true, -3, true},
        StrayCase{"VideoLast", testmedia::kWmv2Wmav2, true, -1, true},
        StrayCase{"VideoNearTheEndNoStatedDuration", testmedia::kWmv2Wmav2, true, -3, false},
        StrayCase{"AudioNearTheEnd", testmedia::kWmav2, false, -3, true},
        StrayCase{"AudioNearTheEndNoStatedDuration", testmedia::kWmav2, false, -3, false}),
    [](const testing::TestParamInfo<StrayCase>& p) { return p.param.label; });

// ---- Damaged timing: a stream's stamps jumped, a preroll past the data ----

struct DamageCase {
  const char* label;
  const char* file;
  void (*damage)(std::vector<uint8_t>& bytes, uint16_t video, uint16_t audio);
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

class DamagedTiming : public Lengths, public testing::WithParamInterface<DamageCase> {};

// A damaged file reports the length its data has (what the same file undamaged reports), and its
// last slot and last audio are delivered.
TEST_P(DamagedTiming, ReportsTheLengthItsDataHas) {
  const DamageCase& c = GetParam();
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Generated(c.file));
  const std::string reference = WriteFile("reference.wmv", bytes);
  c.damage(bytes, StreamNumber(reference, true), StreamNumber(reference, false));
  const std::string damaged = WriteFile("damaged.wmv", bytes);

  ExpectLengthOf(reference, damaged, 1, 0.2);
}

constexpr uint32_t kDaysOfJump = 2'147'483'647u / 1000 * 1000;  // about 24.8 days in ms

void JumpVideo(std::vector<uint8_t>& b, uint16_t video, uint16_t) {
  Jump(b, video, CountObjects(b, video) / 3, kDaysOfJump);
}
void JumpAudio(std::vector<uint8_t>& b, uint16_t, uint16_t audio) {
  Jump(b, audio, CountObjects(b, audio) / 3, kDaysOfJump);
}
void PrerollPastThePlayDuration(std::vector<uint8_t>& b, uint16_t, uint16_t) {
  SetField(b, "preroll", 65'535);
}
void PrerollAbsurd(std::vector<uint8_t>& b, uint16_t, uint16_t) {
  SetField(b, "preroll", 17'216'594'349'187'064'644ull);
}
// With no length stated, a run jumped days ahead agrees with itself: the sweep's most common
// too-long find (0, 25 or 65,535 stated, or a preroll past the play duration).
void JumpAudioNoStatedLength(std::vector<uint8_t>& b, uint16_t v, uint16_t audio) {
  SetField(b, "play duration", 0);
  JumpAudio(b, v, audio);
}
void JumpVideoNoStatedLength(std::vector<uint8_t>& b, uint16_t video, uint16_t a) {
  SetField(b, "play duration", 0);
  JumpVideo(b, video, a);
}
// One packet size field damaged: the data could not be walked, nor the absurd preroll checked, so
// the stamps counted from weeks in.
void MinimumPacketSizeAndPrerollDamaged(std::vector<uint8_t>& b, uint16_t, uint16_t) {
  SetField(b, "minimum packet size", 289'082'197);
  SetField(b, "preroll", 9'064'169'569'916'507'585ull);
}
// The first packet's header damaged (the bytes a sweep find changed: its stamp becomes 3.7 hours)
// and random bytes inserted inside it, so that no packet after it parses where the packet size
// puts it: the one stamp that does is no start.
void BytesInsertedAfterAGarbageFirstStamp(std::vector<uint8_t>& b, uint16_t, uint16_t) {
  const PacketLayout l = Packets(b);
  for (auto [at, value] : {std::pair{9, 0xFC}, {10, 0xB3}, {19, 0xDF}, {24, 0xCB}})
    b[l.first + size_t(at)] = uint8_t(value);
  std::mt19937 random(7);
  std::vector<uint8_t> junk(232);
  for (auto& c : junk) c = uint8_t(random());
  b.insert(b.begin() + long(l.first + l.size / 2), junk.begin(), junk.end());
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedTiming,
    testing::Values(DamageCase{"VideoStampsJumped", testmedia::kWmv2Video25, JumpVideo},
                    DamageCase{"VideoStampsJumpedBesideAudio", testmedia::kWmv2Wmav2, JumpVideo},
                    DamageCase{"AudioStampsJumped", testmedia::kWmav2, JumpAudio},
                    DamageCase{"PrerollPastThePlayDuration", testmedia::kWmv2Video25,
                               PrerollPastThePlayDuration},
                    DamageCase{"PrerollAbsurd", testmedia::kWmv2Wmav2, PrerollAbsurd},
                    DamageCase{"PrerollAbsurdAudioOnly", testmedia::kWmav2, PrerollAbsurd},
                    DamageCase{"AudioStampsJumpedNoStatedLength", testmedia::kWmav2,
                               JumpAudioNoStatedLength},
                    DamageCase{"VideoStampsJumpedNoStatedLength", testmedia::kWmv2Video25,
                               JumpVideoNoStatedLength},
                    DamageCase{"MinimumPacketSizeAndPrerollDamaged", testmedia::kWmav1,
                               MinimumPacketSizeAndPrerollDamaged},
                    DamageCase{"BytesInsertedAfterAGarbageFirstStamp", testmedia::kWmv1OddHeight,
                               BytesInsertedAfterAGarbageFirstStamp}),
    [](const testing::TestParamInfo<DamageCase>& p) { return p.param.label; });

// A stray audio stamp in the middle loses nothing: the decoded sound goes on where it was.
TEST_F(Lengths, StrayAudioStampKeepsTheSoundInPlace) {
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Generated(testmedia::kWmav2));
  const std::string reference = WriteFile("reference.wma", bytes);
  const int objects = CountObjects(bytes, 1);
  ASSERT_TRUE(Restamp(bytes, 1, objects / 2, 1'459'642'691u));
  const std::string stray = WriteFile("stray.wma", bytes);
  auto readAll = [&](const std::string& path) {
    hostkit::File file(path);
    EXPECT_EQ(host.Open(file), kImportDone);
    EXPECT_EQ(host.FileInfo(file), kImportDone);
    std::vector<float> samples;
    for (int64_t at = 0; at < file.info.audioFrames; at += 4096) {
      const auto n = uint32_t(std::min<int64_t>(4096, file.info.audioFrames - at));
      const hostkit::AudioResult a = host.ReadAudio(file, at, n);
      EXPECT_EQ(a.result, kImportDone);
      samples.insert(samples.end(), a.channels.at(0).begin(), a.channels.at(0).end());
    }
    EXPECT_EQ(host.Close(file), kImportDone);
    return samples;
  };
  const std::vector<float> want = readAll(reference), got = readAll(stray);
  ASSERT_EQ(got.size(), want.size());
  // The stray packet's own samples may differ (the decoder places them from its neighbours);
  // everything else is the reference's, sample for sample.
  size_t differ = 0;
  for (size_t i = 0; i < want.size(); ++i) differ += got[i] != want[i];
  EXPECT_LT(differ, want.size() / objects + 2048);
}

// The two fuzzed files: their length is what their data holds, and a run over all their slots
// ends in seconds.
TEST_F(Lengths, FoundFilesReportTheLengthTheirDataHas) {
  for (const char* name : {"found/hang-frames-21M.wmv", "found/hang-frames-55k.wmv"}) {
    const Opened o = Play(testmedia::Corpus(name));
    ASSERT_EQ(o.result, kImportDone) << name;
    ASSERT_TRUE(o.hasVideo);
    EXPECT_LT(o.frames, 30 * 20) << name;  // about 27 s at under 20 frames a second
    EXPECT_GT(o.frames, 25 * 10) << name;
    EXPECT_LT(o.audioFrames / o.rate, 28.5) << name;
  }
}

// ---- Lengths a header states that the data does not hold ----

struct HeaderDamage {
  const char* label;
  const char* file;  // corpus
  const char* field;
  uint64_t value;
};

void PrintTo(const HeaderDamage& c, std::ostream* os) { *os << c.label; }

class HeaderDamages : public Lengths, public testing::WithParamInterface<HeaderDamage> {};

// A stream's length is what its own packets hold: a play duration of none, 100 ns or centuries,
// or a data object stated to run to the end of all files, leaves the file as long as it is.
TEST_P(HeaderDamages, LeaveTheLengthItsPacketsHold) {
  const HeaderDamage& c = GetParam();
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Corpus(c.file));
  SetField(bytes, c.field, c.value);
  ExpectLengthOf(testmedia::Corpus(c.file), WriteFile(std::string(c.label) + ".wma", bytes), 0,
                 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderDamages,
    testing::Values(
        HeaderDamage{"CutDataObjectOfAllSizes", "asf.wma", "data object size", ~uint64_t{0}},
        HeaderDamage{"PlayDurationZero", "silence-1.wma", "play duration", 0},
        HeaderDamage{"PlayDurationOne", "silence-1.wma", "play duration", 1},
        HeaderDamage{"PlayDurationCenturies", "silence-1.wma", "play duration", uint64_t{1} << 62},
        HeaderDamage{"PlayDurationZeroBesideAnImage", "mp3-in-asf-with-jfif-image-stream.wma",
                     "play duration", 0}),
    [](const testing::TestParamInfo<HeaderDamage>& p) { return p.param.label; });

// Sample frames FFmpeg decodes from the first audio stream of `path`.
int64_t DecodedFrames(const std::string& path, int channels) {
  const std::string out = testmedia::AnswerOf(
      path, "ffmpeg -nostdin -v error -i {in} -map 0:a:0 -f f32le - | wc -c > {out}");
  return std::stoll(out) / 4 / channels;
}

// A cut file holds no more sound than the whole file, however its other streams are stamped;
// and audio without video holds all that its whole packets decode to.
TEST_F(Lengths, CutSoundIsWhatItsWholePacketsHold) {
  const std::string image = testmedia::Corpus("mp3-in-asf-with-jfif-image-stream.wma");
  const std::vector<uint8_t> whole = testmedia::ReadAll(image);
  const Opened w = Play(image);
  for (int percent : {30, 50, 70, 90}) {
    const std::string cut =
        WriteFile("image-" + std::to_string(percent) + ".wma",
                  {whole.begin(), whole.begin() + long(whole.size()) * percent / 100});
    const Opened c = Play(cut);
    ASSERT_EQ(c.result, kImportDone) << percent;
    EXPECT_LE(c.audioFrames, w.audioFrames) << percent << "%";
    EXPECT_GE(c.audioFrames, DecodedFrames(cut, 2) - int64_t(c.rate / 10)) << percent << "%";
  }
  // WMA Pro, whose objects run over packets: cut after a whole packet, as long as FFmpeg decodes
  // the cut file (a packet cut partway holds a part of an object, which is not delivered).
  const std::string pro = testmedia::TempDir("lengths") + "/wmapro.wma";
  const std::string wmapro =
      testmedia::AnswerOf(testmedia::Corpus("wvc1-480x272-bframes-wmapro-stereo.wmv"),
                          "ffmpeg -nostdin -v error -y -i {in} -map 0:a -c copy -f asf {out}");
  testmedia::WriteAll(pro, std::vector<uint8_t>(wmapro.begin(), wmapro.end()));
  const std::vector<uint8_t> proBytes = testmedia::ReadAll(pro);
  const PacketLayout l = Packets(proBytes);
  ASSERT_GT(l.count, 100u);
  for (size_t packets : {size_t{9}, size_t{30}, l.count * 7 / 10}) {
    const auto end = proBytes.begin() + long(l.first + packets * l.size);
    const std::string cut =
        WriteFile("wmapro-" + std::to_string(packets) + ".wma", {proBytes.begin(), end});
    const Opened c = Play(cut);
    ASSERT_EQ(c.result, kImportDone) << packets;
    const int64_t decoded = DecodedFrames(cut, 2);
    EXPECT_GE(c.audioFrames, decoded) << packets << " packets";
    EXPECT_LE(c.audioFrames, decoded + int64_t(c.rate / 2)) << packets << " packets";
  }
}

// ---- Sound beside video ----

// From its media object `from` on, each object of `stream` takes the stamp of the one as far
// from the end as it is from `from`: stamps that run back.
void Reverse(std::vector<uint8_t>& bytes, uint16_t stream, size_t from = 0) {
  const std::vector<StampAt> stamps = StampsOf(bytes, stream);
  std::vector<uint32_t> times;  // by object
  for (const auto& s : stamps)
    if (s.object == times.size()) times.push_back(uint32_t(asf::Get(bytes, s.at, 4)));
  for (const auto& s : stamps)
    if (s.object >= from) asf::Put(bytes, s.at, times[times.size() - 1 - (s.object - from)], 4);
}

// Reads every sample frame the open counts, in order, in blocks: whether all of them come.
bool DeliversAllItsAudio(hostkit::Host& host, const std::string& path) {
  hostkit::File file(path);
  bool all = host.Open(file) == kImportDone && host.FileInfo(file) == kImportDone;
  for (int64_t at = 0; all && at < file.info.audioFrames; at += 65536) {
    const auto n = uint32_t(std::min<int64_t>(65536, file.info.audioFrames - at));
    all = host.ReadAudio(file, at, n).result == kImportDone;
  }
  if (file.privateData) {
    EXPECT_EQ(host.Close(file), kImportDone);
  }
  return all;
}

struct BesideVideo {
  const char* label;
  int videoSeconds, audioSeconds;
  bool videoRunsBack = false;  // the video's last 12 s reversed: the last packets' stamps run back
};

void PrintTo(const BesideVideo& c, std::ostream* os) { *os << c.label; }

class SoundBesideVideo : public Lengths, public testing::WithParamInterface<BesideVideo> {};

// Audio beside video lasts what its own packets hold: no silence after its last packet up to the
// last picture, and none of it cut at the last picture.
TEST_P(SoundBesideVideo, LastsWhatItsOwnPacketsHold) {
  const BesideVideo& c = GetParam();
  const std::string path = testmedia::TempDir("lengths") + "/" + c.label + ".wmv";
  testmedia::MadeBy(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25:duration=" +
          std::to_string(c.videoSeconds) +
          " -f lavfi -i sine=frequency=440:sample_rate=22050:duration=" +
          std::to_string(c.audioSeconds) + " -c:v wmv2 -c:a wmav2 -b:a 64k -f asf {out}",
      path);
  if (c.videoRunsBack) {
    std::vector<uint8_t> bytes = testmedia::ReadAll(path);
    const uint16_t video = StreamNumber(path, true);
    Reverse(bytes, video, size_t(CountObjects(bytes, video) - 12 * 25));
    testmedia::WriteAll(path, bytes);
  }
  const Opened o = Play(path);
  ASSERT_EQ(o.result, kImportDone);
  ASSERT_TRUE(o.hasVideo && o.hasAudio);
  if (!c.videoRunsBack) {
    EXPECT_EQ(o.frames, c.videoSeconds * 25 + 1);
  }
  const int64_t decoded = DecodedFrames(path, 1);
  EXPECT_GE(o.audioFrames, decoded);
  EXPECT_LE(o.audioFrames, decoded + int64_t(o.rate / 10));
  EXPECT_TRUE(DeliversAllItsAudio(host, path));
}

INSTANTIATE_TEST_SUITE_P(
    Files, SoundBesideVideo,
    // Where the sound ends long before the video, the last packets
    // hold none of it: its end is looked for further back.
    testing::Values(BesideVideo{"EndingFirst", 3, 1}, BesideVideo{"EndingLast", 1, 3},
                    BesideVideo{"EndingLongBefore", 30, 5},
                    BesideVideo{"EndingLongBeforeVideoRunningBack", 30, 5, true}),
    [](const testing::TestParamInfo<BesideVideo>& p) { return p.param.label; });

// Video stamps that jump a minute and carry on (a sweep find of elephant.asf) leave the sound
// its own length, all of it delivered: it does not follow the video's last stamp.
TEST_F(Lengths, SoundBesideJumpedVideoKeepsItsOwnLength) {
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Corpus("elephant.asf"));
  const Opened want = Play(testmedia::Corpus("elephant.asf"));
  Jump(bytes, 2, CountObjects(bytes, 2) / 3, 65'536);
  const std::string jumped = WriteFile("jumped.asf", bytes);
  const Opened got = Play(jumped);
  ASSERT_EQ(got.result, kImportDone);
  EXPECT_EQ(got.audioFrames, want.audioFrames);
  EXPECT_TRUE(DeliversAllItsAudio(host, jumped));
}

// Video stamps that run back, whole and cut: FFmpeg would take those more than a minute before the
// first as wrapped past 2^32 ms, 49.7 days on (a sweep find: 21,474,836 slots for 95 s; 1,930
// for 1,434 here); where no length is stated, the sound's stamps were judged by the video's
// beside them, which run back (a sweep find: 21.9 s of its 80 s). Each keeps the length its data
// has, and its sound, all delivered.
TEST_F(Lengths, VideoStampsRunningBackLeaveTheLengthAndTheSound) {
  const std::string name = "wmv3-320x240-15fps-wmav2-mono16k-95s.wmv";
  const std::vector<uint8_t> whole = testmedia::ReadAll(testmedia::Corpus(name));
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(whole.size() * 88 / 100));
  // Cut, and stating a length too large to be one: the stamps alone say where it ends.
  std::vector<uint8_t> unstated = cut;
  SetField(unstated, "play duration", 13'284'284'681'631'678'531ull);
  int made = 0;
  for (const auto& [label, bytes] :
       {std::pair{"whole", whole}, std::pair{"cut", cut}, std::pair{"cut, no length", unstated}}) {
    const std::string base = "case" + std::to_string(made++);
    const std::string reference = WriteFile(base + "-reference.wmv", bytes);
    std::vector<uint8_t> damaged = bytes;
    Reverse(damaged, StreamNumber(reference, true));
    const std::string path = WriteFile(base + "-reversed.wmv", damaged);
    const Opened want = Play(reference), got = Play(path);
    ASSERT_EQ(got.result, kImportDone) << label;
    ASSERT_TRUE(got.hasVideo && got.hasAudio) << label;
    EXPECT_LE(got.frames, want.frames + 2) << label;
    EXPECT_NEAR(double(got.audioFrames), double(want.audioFrames), want.rate / 2) << label;
    EXPECT_TRUE(DeliversAllItsAudio(host, path)) << label;
  }
}

// The corpus's WMA Pro 7.1 stream with every 5 of its objects made one, as an encoder that
// packs more into an object writes them: objects of 1.3 to 1.9 s, the sound of objects of one
// size as uneven as their stamps, and a cut file's last object lasting over a second. Cut after
// each whole object, the length holds all that FFmpeg decodes, to within a frame.
TEST_F(Lengths, CutSoundHoldsWhatItsLastLongObjectDecodesTo) {
  constexpr size_t kJoined = 5;
  std::vector<uint8_t> bytes =
      testmedia::ReadAll(testmedia::Corpus("wmapro9-cbr-96k-7.1-24bit.wma"));
  const PacketLayout l = Packets(bytes);
  ASSERT_GT(l.count, 3 * kJoined);
  std::vector<wmsdk::engine::AsfPayload> payloads;
  std::string error;
  uint32_t objectBytes = 0;
  int64_t stamp = 0;
  for (size_t k = 0; k < l.count; ++k) {
    uint8_t* packet = bytes.data() + l.first + k * l.size;
    ASSERT_TRUE(wmsdk::engine::ParseAsfPacket(packet, l.size, &payloads, &error)) << error;
    // One whole object a packet; its header's object number (a byte) and offset (four) lie
    // before its replicated data's length.
    ASSERT_EQ(payloads.size(), 1u);
    const wmsdk::engine::AsfPayload& p = payloads[0];
    ASSERT_TRUE(p.offsetInObject == 0 && p.objectSize == p.dataSize && p.replicatedSize >= 8);
    const size_t replicated = size_t(p.replicated - bytes.data());
    ASSERT_EQ(asf::Get(bytes, replicated - 5, 4), 0u);
    ASSERT_EQ(bytes[replicated - 6], uint8_t(p.mediaObject));
    if (k % kJoined == 0) {
      objectBytes = uint32_t(std::min(kJoined, l.count - k)) * p.dataSize;
      stamp = p.presentationMs;
    }
    bytes[replicated - 6] = uint8_t(k / kJoined);
    asf::Put(bytes, replicated - 5, (k % kJoined) * p.dataSize, 4);
    asf::Put(bytes, replicated, objectBytes, 4);
    asf::Put(bytes, replicated + 4, uint64_t(stamp), 4);
  }
  for (size_t objects : {size_t{2}, size_t{3}, size_t{4}}) {
    const std::vector<uint8_t> cut(bytes.begin(),
                                   bytes.begin() + long(l.first + objects * kJoined * l.size));
    const std::string path = WriteFile("wmapro-joined-" + std::to_string(objects) + ".wma", cut);
    const Opened c = Play(path);
    ASSERT_EQ(c.result, kImportDone) << objects;
    const int64_t decoded = DecodedFrames(path, 8);
    EXPECT_GE(c.audioFrames, decoded) << objects << " objects";
    EXPECT_LE(c.audioFrames, decoded + 4096) << objects << " objects";  // a frame at 96 kHz
  }
}

// MP3 whose stamps run behind its samples (a muxer that rounds each frame's time down): the
// decoded samples follow on by their count, and the length holds them all, not the stamps' end.
TEST_F(Lengths, SoundWhoseStampsRunSlowHoldsAllItsSamples) {
  const std::string path = testmedia::Generated(testmedia::kMp3SlowStamps);
  const Opened o = Play(path);
  ASSERT_EQ(o.result, kImportDone);
  EXPECT_EQ(o.audioFrames, DecodedFrames(path, 1));
}

// The same, with its stamps jumped days ahead from a third in and carrying on from there (a sweep
// find on the corpus's MP3 file: 31 days of sound): a jump past the end the data supports is no
// gap to fill with silence, and the samples go on.
TEST_F(Lengths, SoundReadByItsSamplesWithStampsJumpedKeepsItsLength) {
  const std::string path = testmedia::Generated(testmedia::kMp3SlowStamps);
  std::vector<uint8_t> bytes = testmedia::ReadAll(path);
  const uint16_t audio = StreamNumber(path, false);
  Jump(bytes, audio, CountObjects(bytes, audio) / 3, kDaysOfJump);
  const Opened o = Play(WriteFile("jumped.asf", bytes));
  ASSERT_EQ(o.result, kImportDone);
  EXPECT_NEAR(double(o.audioFrames), double(DecodedFrames(path, 1)), o.rate / 10);
}

// A cut file whose one whole media object is stamped weeks past its stated length (a sweep find:
// the corpus's 0.1 s file cut after its first packets, its sound's stamps jumped: 48 days of
// sound): the stated length stands, and the sound is what the file holds.
TEST_F(Lengths, ACutFilesOneObjectStampedWeeksInIsNoLength) {
  const std::string name = "wmv2-640x356-wmav2-lavf56-0.1s.asf";
  const Opened want = Play(testmedia::Corpus(name));
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Corpus(name));
  const uint16_t audio = StreamNumber(testmedia::Corpus(name), false);
  Jump(bytes, audio, 0, kDaysOfJump);
  bytes.resize(11434);
  const std::string path = WriteFile("cut-jumped.asf", bytes);
  const Opened got = Play(path);
  ASSERT_EQ(got.result, kImportDone);
  ASSERT_TRUE(got.hasAudio);
  EXPECT_GT(got.audioFrames, 0);
  EXPECT_LE(got.audioFrames, want.audioFrames);
  EXPECT_TRUE(DeliversAllItsAudio(host, path));
}

// A 7 KB file whose one picture is stamped twelve days in holds one picture, not millions.
TEST_F(Lengths, AFirstStampFarPastTheStartIsWhereTheDataStarts) {
  const Opened o = Play(testmedia::Corpus("found/too-long-3.3M-frames.wmv"));
  ASSERT_EQ(o.result, kImportDone);
  EXPECT_EQ(o.frames, 1);
}

// ---- Cut files ----

// The last media object is cut partway: it is not counted, and every slot counted is delivered.
TEST_F(Lengths, CutElephantCountsOnlyWholeFrames) {
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Corpus("elephant.asf"));
  bytes.resize(139'264);
  const std::string path = WriteFile("cut.asf", bytes);
  hostkit::File file(path);
  ASSERT_EQ(host.Open(file), kImportDone);
  ASSERT_EQ(host.FileInfo(file), kImportDone);
  const uint32_t duration = file.info.videoDuration, scale = file.info.videoScale;
  const int64_t frames = duration / scale;
  // The last whole frame is stamped 26.733 s (the one stamped 26.799 s is cut): 377 slots at
  // the file's rate of about 14 frames a second.
  EXPECT_EQ(frames, 377);
  for (int64_t n = frames - 1; n >= frames - 8; --n)
    EXPECT_EQ(host.FetchFrame(file, n).result, kImportDone) << "frame " << n;
  EXPECT_EQ(host.Close(file), kImportDone);
  // The index the open built counts the whole frames alone.
  const auto index = wmsdk::engine::FindFrameIndex(path, 2);
  ASSERT_TRUE(index);
  ASSERT_FALSE(index->frames.empty());
  EXPECT_EQ(index->frames.back().time, 267'330'000);
}

// ---- Live captures and files without data ----

// A capture from a live broadcast states no length and no data size: it is measured from its
// data, also when it ends inside a packet, as an interrupted capture does.
TEST_F(Lengths, LiveCaptureIsMeasuredFromItsData) {
  std::vector<uint8_t> bytes = testmedia::ReadAll(testmedia::Generated(testmedia::kWmav2));
  const Opened want = Play(WriteFile("reference.wma", bytes));
  asf::Field flags{};
  ASSERT_TRUE(asf::FindField(asf::Describe(bytes), "file flags", &flags));
  SetField(bytes, "file flags", (asf::Get(bytes, flags.at, 4) | 0x1) & ~uint64_t{0x2});
  SetField(bytes, "play duration", 0);
  SetField(bytes, "send duration", 0);
  SetField(bytes, "file size", 0);
  SetField(bytes, "data packet count", 0xFFFFFFFF);
  SetField(bytes, "data object size", 0);
  SetField(bytes, "data object packet count", 0xFFFFFFFF);
  const Opened live = Play(WriteFile("live.wma", bytes));
  ASSERT_EQ(live.result, kImportDone);
  ASSERT_TRUE(live.hasAudio);
  EXPECT_NEAR(double(live.audioFrames), double(want.audioFrames), want.rate / 10);

  const PacketLayout l = Packets(bytes);
  bytes.resize(bytes.size() - l.size * 3 / 2);
  const Opened cut = Play(WriteFile("cut.wma", bytes));
  ASSERT_EQ(cut.result, kImportDone);
  EXPECT_LT(cut.audioFrames, live.audioFrames);
  EXPECT_GT(cut.audioFrames, live.audioFrames - 3 * want.rate / 2);
}

// The header of a file followed by a data object holding `packets` of its packets.
std::vector<uint8_t> WithPackets(std::vector<uint8_t> bytes, size_t packets) {
  const PacketLayout l = Packets(bytes);
  bytes.resize(l.first + packets * l.size);
  SetField(bytes, "data object size", 50 + packets * l.size);
  SetField(bytes, "data object packet count", packets);
  SetField(bytes, "data packet count", packets);
  SetField(bytes, "file size", bytes.size());
  return bytes;
}

TEST_F(Lengths, AFileWithoutMediaDataFailsTheOpen) {
  const std::vector<uint8_t> whole = testmedia::ReadAll(testmedia::Generated(testmedia::kWmav2));
  const std::string empty = WriteFile("header-only.wma", WithPackets(whole, 0));
  EXPECT_TRUE(FAILED(ReaderOpen(empty)));
  EXPECT_NE(com::TakeErrorDescription().find(u"its data holds no packets"), std::u16string::npos);
  hostkit::File file(empty);
  EXPECT_NE(host.Open(file), kImportDone);
  EXPECT_EQ(file.privateData, nullptr);

  // A few packets open for what they hold, not for the 3 s the header states.
  const Opened few = Play(WriteFile("few.wma", WithPackets(whole, 2)));
  ASSERT_EQ(few.result, kImportDone);
  EXPECT_GT(few.audioFrames, 0);
  EXPECT_LT(few.audioFrames, few.rate);
}

}  // namespace
