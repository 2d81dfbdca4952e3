// The plug-in held to itself: for every corpus file, a checked-in record of what each frame slot
// and each second of audio must be (a hash each), made once on a known version of the decoder
// library. Every other frame-exact test compares our decode with FFmpeg's decode by the same
// library, so a library upgrade that moved both would pass them unseen; this one does not.
//
// On the library version a record was made with, every hash must match. On another version the
// test says where FFmpeg's output moved and is skipped, not passed: the record needs remaking
// (TARNWICK_GOLDEN_WRITE=DIR writes fresh records into DIR; see tests/golden/README.md).
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/media/media.h"

namespace {

namespace fs = std::filesystem;

uint64_t Fnv(const void* data, size_t size, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string Hex(uint64_t h) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string DecoderVersion() {
  const unsigned v = avcodec_version();
  return "libavcodec " + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." +
         std::to_string(v & 0xFF);
}

// A length no real file comes near (a fuzz find's stray stamp) is held to its first slots and
// seconds.
constexpr int64_t kMostSlots = 20'000;
constexpr int64_t kMostSeconds = 3'600;

// What the plug-in delivers for one file: its answer to the open, the picture of every frame
// slot in order, and per second of audio (sample rate sample frames, the last block shorter)
// one hash over every channel's floats.
struct Record {
  std::string decoder;
  int open = 0;
  int64_t slots = 0;
  std::vector<std::string> frames;
  int channels = 0;
  int64_t audioFrames = 0;
  std::vector<std::string> audio;

  std::string Text() const {
    std::ostringstream out;
    out << "decoder " << decoder << "\nopen " << open << "\nvideo " << slots << "\n";
    for (const auto& f : frames) out << f << "\n";
    out << "audio " << channels << " " << audioFrames << "\n";
    for (const auto& a : audio) out << a << "\n";
    return out.str();
  }
  static Record Parse(std::istream& in) {
    Record r;
    std::string word;
    in >> word >> std::ws;
    std::getline(in, r.decoder);
    in >> word >> r.open >> word >> r.slots;
    r.frames.resize(size_t(std::min(r.slots, kMostSlots)));
    for (auto& f : r.frames) in >> f;
    in >> word >> r.channels >> r.audioFrames;
    for (std::string h; in >> h;) r.audio.push_back(h);
    return r;
  }
};

Record Deliver(const std::string& path) {
  Record r;
  r.decoder = DecoderVersion();
  hostkit::Host host{&xImportEntry};
  host.SetCacheByteLimit(size_t(4) << 20);
  hostkit::File file(path);
  host.Startup();
  r.open = host.Open(file);
  if (r.open == kImportDone) r.open = host.FileInfo(file);
  if (r.open != kImportDone) {
    if (file.privateData) host.Close(file);
    host.Shutdown();
    return r;
  }
  std::vector<uint8_t> upright;
  if (file.info.hasVideo) {
    // The duration is in scale units: slots times the scale.
    r.slots = file.info.videoScale ? int64_t(file.info.videoDuration) / file.info.videoScale : 0;
    for (int64_t n = 0; n < std::min(r.slots, kMostSlots); ++n) {
      hostkit::FetchResult f = host.FetchFrame(file, n);
      if (f.result != kImportDone || !f.frame) {
        r.frames.push_back("fails-" + std::to_string(f.result));
        continue;
      }
      f.frame->Upright(upright);
      r.frames.push_back(Hex(Fnv(upright.data(), upright.size())));
    }
  }
  if (file.info.hasAudio) {
    r.channels = int(file.info.audioChannels);
    r.audioFrames = file.info.audioFrames;
    const int64_t second = std::max<int64_t>(1, std::llround(file.info.audioSampleRate));
    for (int64_t at = 0; at < std::min(r.audioFrames, second * kMostSeconds); at += second) {
      const auto count = uint32_t(std::min(second, r.audioFrames - at));
      hostkit::AudioResult a = host.ReadAudio(file, at, count);
      if (a.result != kImportDone) {
        r.audio.push_back("fails-" + std::to_string(a.result));
        continue;
      }
      uint64_t h = Fnv(nullptr, 0);
      for (const auto& channel : a.channels) h = Fnv(channel.data(), channel.size() * 4, h);
      r.audio.push_back(Hex(h));
    }
  }
  host.Close(file);
  host.Shutdown();
  return r;
}

// The slots (or seconds) where two lists differ, the first few by number and a count.
std::string Where(const std::vector<std::string>& want, const std::vector<std::string>& got,
                  const char* unit) {
  std::string at;
  size_t differ = 0;
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const bool same = i < want.size() && i < got.size() && want[i] == got[i];
    if (!same && ++differ <= 8) at += " " + std::to_string(i);
  }
  if (!differ) return "";
  return std::to_string(differ) + " " + unit + " of " + std::to_string(want.size()) + " differ (" +
         at.substr(1) + (differ > 8 ? " ..." : "") + ")";
}

fs::path RecordsDir() { return fs::path(TARNWICK_SOURCE_DIR) / "tests/golden/records"; }

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  const fs::path dir = fs::path(testmedia::Corpus(".")).lexically_normal();
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() != ".md")
      names.push_back(entry.path().lexically_relative(dir).generic_string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string RecordName(const std::string& file) {
  std::string n = file;
  for (char& c : n)
    if (c == '/') c = '_';
  return n + ".golden";
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, DeliversWhatItsRecordHolds) {
  setenv("XDG_CACHE_HOME", testmedia::TempDir("golden-cache").c_str(), 1);
  const std::string file = GetParam();
  const Record got = Deliver(testmedia::Corpus(file));
  if (const char* out = std::getenv("TARNWICK_GOLDEN_WRITE")) {
    fs::create_directories(out);
    std::ofstream(fs::path(out) / RecordName(file)) << got.Text();
    GTEST_SKIP() << "record written into " << out;
  }
  std::ifstream in(RecordsDir() / RecordName(file));
  ASSERT_TRUE(in) << file << " has no record in tests/golden/records: make one with "
                  << "TARNWICK_GOLDEN_WRITE (tests/golden/README.md)";
  const Record want = Record::Parse(in);
  std::vector<std::string> moved;
  if (want.open != got.open)
    moved.push_back("the open answers " + std::to_string(got.open) + ", the record " +
                    std::to_string(want.open));
  if (want.slots != got.slots)
    moved.push_back(std::to_string(got.slots) + " frame slots, the record " +
                    std::to_string(want.slots));
  if (want.channels != got.channels || want.audioFrames != got.audioFrames)
    moved.push_back("audio of " + std::to_string(got.channels) + " channels, " +
                    std::to_string(got.audioFrames) + " sample frames; the record " +
                    std::to_string(want.channels) + ", " + std::to_string(want.audioFrames));
  if (std::string w = Where(want.frames, got.frames, "frame slots"); !w.empty()) moved.push_back(w);
  if (std::string w = Where(want.audio, got.audio, "seconds of audio"); !w.empty())
    moved.push_back(w);
  std::string text;
  for (const auto& m : moved) text += "\n  " + m;
  if (want.decoder != got.decoder) {
    if (moved.empty()) return;  // another library, the same output
    GTEST_SKIP() << file << ": FFmpeg's output moved between " << want.decoder << " (the record) "
                 << "and " << got.decoder << " (this build):" << text
                 << "\nRemake the records on this version once the new output is checked.";
  }
  EXPECT_TRUE(moved.empty()) << file << " no longer delivers what its record holds, on the "
                             << "record's own " << want.decoder << ":" << text;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& p) {
  std::string n = p.param;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Golden);
INSTANTIATE_TEST_SUITE_P(Corpus, Golden, ::testing::ValuesIn(CorpusFiles()), TestName);

}  // namespace
