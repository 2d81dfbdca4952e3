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

// What Deliver reads: the pictures (every slot), the sound (every second), or both.
enum Parts { kPictures = 1, kSound = 2, kBoth = 3 };

Record Deliver(const std::string& path, int parts) {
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
  if (file.info.hasVideo && (parts & kPictures)) {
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
    for (int64_t at = 0; (parts & kSound) && at < std::min(r.audioFrames, second * kMostSeconds);
         at += second) {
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

class Golden : public ::testing::TestWithParam<std::string> {
 protected:
  // Delivers `parts` of the file and compares them with its record; in write mode delivers all
  // and writes the record (returning false: nothing to compare).
  bool Compare(int parts) {
    testmedia::UseCache(testmedia::TempDir("golden-cache"));
    file_ = GetParam();
    if (const char* out = std::getenv("TARNWICK_GOLDEN_WRITE")) {
      if (parts & kPictures) {
        fs::create_directories(out);
        std::ofstream(fs::path(out) / RecordName(file_))
            << Deliver(testmedia::Corpus(file_), kBoth).Text();
      }
      return false;
    }
    got_ = Deliver(testmedia::Corpus(file_), parts);
    std::ifstream in(RecordsDir() / RecordName(file_));
    if (!in) {
      ADD_FAILURE() << file_ << " has no record in tests/golden/records: make one with "
                    << "TARNWICK_GOLDEN_WRITE (tests/golden/README.md)";
      return false;
    }
    want_ = Record::Parse(in);
    if (want_.open != got_.open)
      moved_.push_back("the open answers " + std::to_string(got_.open) + ", the record " +
                       std::to_string(want_.open));
    return true;
  }

  // Judges the differences found: none on the record's own library version, any on another
  // (where the test is skipped, the record needing remaking).
  void Judge() {
    std::string text;
    for (const auto& m : moved_) text += "\n  " + m;
    if (want_.decoder != got_.decoder) {
      if (moved_.empty()) return;  // another library, the same output
      GTEST_SKIP() << file_ << ": FFmpeg's output moved between " << want_.decoder
                   << " (the record) and " << got_.decoder << " (this build):" << text
                   << "\nRemake the records on this version once the new output is checked.";
    }
    EXPECT_TRUE(moved_.empty()) << file_ << " no longer delivers what its record holds, on the "
                                << "record's own " << want_.decoder << ":" << text;
  }

  std::string file_;
  Record want_, got_;
  std::vector<std::string> moved_;
};

// The pictures of every slot, and the lengths of both streams.
TEST_P(Golden, DeliversThePicturesItsRecordHolds) {
  if (!Compare(kPictures)) GTEST_SKIP() << "record written";
  if (want_.slots != got_.slots)
    moved_.push_back(std::to_string(got_.slots) + " frame slots, the record " +
                     std::to_string(want_.slots));
  if (want_.channels != got_.channels || want_.audioFrames != got_.audioFrames)
    moved_.push_back("audio of " + std::to_string(got_.channels) + " channels, " +
                     std::to_string(got_.audioFrames) + " sample frames; the record " +
                     std::to_string(want_.channels) + ", " + std::to_string(want_.audioFrames));
  if (std::string w = Where(want_.frames, got_.frames, "frame slots"); !w.empty())
    moved_.push_back(w);
  Judge();
}

// Every second of the sound, to the bit.
class GoldenSound : public Golden {};

TEST_P(GoldenSound, DeliversTheSoundItsRecordHolds) {
  if (!Compare(kSound)) GTEST_SKIP() << "the pictures' test writes the record";
  if (std::string w = Where(want_.audio, got_.audio, "seconds of audio"); !w.empty())
    moved_.push_back(w);
  Judge();
}

std::string TestName(const ::testing::TestParamInfo<std::string>& p) {
  std::string n = p.param;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

// The files whose sound the Windows builds give otherwise: WMA Voice decodes with the C
// runtime's double cos, exp and pow, which round a last bit otherwise than glibc's (2 of 273,616
// samples one 16-bit step away); and on 32-bit x86 FFmpeg's MP3 decoder windows its samples in
// C, summing in another order than the SSE code it runs elsewhere (its inline assembly is left
// out there). The Windows tests compare their sound with the Linux build's within a step
// (scripts/test-windows.sh); their sound tests stand labelled linux-only.
bool SoundOtherwiseHere(const std::string& file) {
#if defined(_WIN32) && !defined(_WIN64)
  if (file.rfind("mp3-", 0) == 0) return true;
#endif
#ifdef _WIN32
  return file == "wmv2-160x112-wmavoice-8k.wmv";
#else
  (void)file;
  return false;
#endif
}

std::vector<std::string> SoundFiles() {
  std::vector<std::string> files;
  for (const auto& f : CorpusFiles())
    if (!SoundOtherwiseHere(f)) files.push_back(f);
  return files;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Golden);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenSound);
INSTANTIATE_TEST_SUITE_P(Corpus, Golden, ::testing::ValuesIn(CorpusFiles()), TestName);
INSTANTIATE_TEST_SUITE_P(Corpus, GoldenSound, ::testing::ValuesIn(SoundFiles()), TestName);

}  // namespace
