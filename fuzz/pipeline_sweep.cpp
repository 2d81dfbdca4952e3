// A mutation sweep of the whole pipeline: each case is a seed file with a few structure-aware
// mutations (bit flips, truncations, header fields set to zero or huge values, objects duplicated
// or removed, garbage packets), run in a child process through the host and the plug-in's entry:
// start-up, open, file info, every frame slot and every audio sample frame the file reports (in
// order, within a limit that grows with the reported length), frames at the start, middle, end
// and past it, all the audio in blocks, release, reopen, close, shutdown. A child that crashes,
// trips a sanitizer, leaks, leaves engine objects alive, fails a slot or an audio block inside
// the reported length, cannot fetch that length in its limit ("too-long": a length the data does
// not support) or outlives the time limit is a failure: its input and its standard error are
// kept in the output folder.
//
//   pipeline_sweep [--cases N] [--seed S] [--timeout SEC] [--out DIR] [--keep-opened] SEED_FILE...
//   pipeline_sweep --replay [--set FIELD=VALUE]... FILE...
//                                         runs the pipeline in-process on each file (with header
//                                         fields set, by the names of tests/media/asf_layout.h)
//
// With no seed files it takes the corpus and a few generated files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/asf/packet.h"
#include "fuzz/pipeline_run.h"
#include "tests/media/asf_builder.h"
#include "tests/media/asf_layout.h"
#include "tests/media/media.h"

namespace {

namespace fs = std::filesystem;
namespace asf = testmedia::asf;

using Bytes = std::vector<uint8_t>;
using asf::Describe;
using asf::Field;
using asf::Get;
using asf::GuidAt;
using asf::Layout;
using asf::Put;

// Exit codes of a child beyond the sanitizers' own, by what the pipeline found.
constexpr int kExitProblem = 90;      // the host saw misuse, an overrun or objects left alive
constexpr int kExitUndelivered = 91;  // a frame or audio block inside the reported length failed
constexpr int kExitTooLong = 92;      // the reported length could not be fetched in its limit

int ExitFor(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return 0;
    case Verdict::kProblem:
      return kExitProblem;
    case Verdict::kUndelivered:
      return kExitUndelivered;
    case Verdict::kTooLong:
      return kExitTooLong;
  }
  return kExitProblem;
}

// The whole-file check ends well inside the case's time limit, so that a length the data does
// not support is told as such rather than as a hang.
double WholeFileCap(double timeout) { return timeout * 0.75; }

// ---- Mutations ----

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // Applies one to three mutations; returns what was done.
  std::string Mutate(Bytes& b) {
    std::string what;
    const int n = 1 + int(Below(3));
    for (int i = 0; i < n && !b.empty(); ++i) {
      if (!what.empty()) what += "; ";
      what += One(b);
    }
    return what;
  }

 private:
  uint64_t Below(uint64_t n) { return n ? rng_() % n : 0; }

  uint64_t Interesting(int width) {
    static const uint64_t kValues[] = {0,          1,          2,          3,
                                       7,          8,          24,         0x7F,
                                       0x80,       0xFF,       0x7FFF,     0x8000,
                                       0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                       0xFFFFFFFF, 1ull << 32, 1ull << 62, 0x7FFFFFFFFFFFFFFF,
                                       ~0ull};
    uint64_t v;
    switch (Below(4)) {
      case 0:
        v = rng_();
        break;
      case 1:
        v = Below(64);
        break;
      default:
        v = kValues[Below(std::size(kValues))];
    }
    return width == 8 ? v : v & ((1ull << (8 * width)) - 1);
  }

  std::string One(Bytes& b) {
    const Layout l = Describe(b);
    switch (Below(11)) {
      case 0:
      case 1:
      case 2:
        if (!l.fields.empty()) {
          const Field& f = l.fields[Below(l.fields.size())];
          const uint64_t old = Get(b, f.at, f.width);
          uint64_t v = Interesting(f.width);
          if (Below(4) == 0) v = old + Below(9) - 4;  // near its own value
          Put(b, f.at, v, f.width);
          return std::string(f.name) + " " + std::to_string(old) + " -> " + std::to_string(v);
        }
        [[fallthrough]];
      case 3: {
        // Bit flips, mostly in the header.
        const int flips = 1 + int(Below(16));
        const size_t span =
            l.headerSize && Below(3) ? std::min<size_t>(l.headerSize, b.size()) : b.size();
        for (int i = 0; i < flips; ++i) b[Below(span)] ^= uint8_t(1u << Below(8));
        return std::to_string(flips) + " bit flips in " + std::to_string(span) + " bytes";
      }
      case 4: {
        const size_t at = Below(3) == 0 && l.headerSize
                              ? Below(std::min<size_t>(l.headerSize + 64, b.size()))
                              : Below(b.size());
        b.resize(at);
        return "truncated at " + std::to_string(at);
      }
      case 5:
        if (l.objects.size() > 1) {
          // Remove or duplicate a header object, keeping the header's size and count true.
          const auto [at, size] = l.objects[Below(l.objects.size())];
          const GUID id = GuidAt(b, at);
          const bool remove = Below(2);
          if (remove) {
            b.erase(b.begin() + long(at), b.begin() + long(at + size));
          } else {
            Bytes copy(b.begin() + long(at), b.begin() + long(at + size));
            b.insert(b.begin() + long(at + size), copy.begin(), copy.end());
          }
          const int64_t delta = remove ? -int64_t(size) : int64_t(size);
          Put(b, 16, uint64_t(int64_t(l.headerSize) + delta), 8);
          Put(b, 24, Get(b, 24, 4) + (remove ? -1 : 1), 4);
          return std::string(remove ? "removed" : "duplicated") + " header object at " +
                 std::to_string(at) + " (" + GuidText(id) + ")";
        }
        [[fallthrough]];
      case 6:
      case 7:
        if (l.packets > 0) {
          const size_t k = Below(l.packets);
          uint8_t* p = b.data() + l.firstPacket + k * l.packetSize;
          switch (Below(7)) {
            case 5:
            case 6: {
              // A payload's presentation time or media object size, where the times drive
              // reordering, seeking and the placing of audio.
              std::vector<wmsdk::engine::AsfPayload> payloads;
              if (wmsdk::engine::ParseAsfPacket(p, l.packetSize, &payloads, nullptr) &&
                  !payloads.empty()) {
                const auto& pl = payloads[Below(payloads.size())];
                if (pl.replicatedSize >= 8) {
                  const size_t at = size_t(pl.replicated - b.data());
                  const bool time = Below(3) != 0;
                  const size_t field = at + (time ? 4 : 0);
                  const uint64_t old = Get(b, field, 4);
                  uint64_t v = Below(2) ? Interesting(4) : old + Below(4001) - 2000;
                  Put(b, field, v, 4);
                  return std::string(time ? "presentation time" : "media object size") +
                         " of stream " + std::to_string(pl.stream) + " in packet " +
                         std::to_string(k) + " " + std::to_string(old) + " -> " +
                         std::to_string(uint32_t(v));
                }
              }
              [[fallthrough]];
            }
            case 0:
              for (uint32_t i = 0; i < l.packetSize; ++i) p[i] = uint8_t(rng_());
              return "random packet " + std::to_string(k);
            case 1:
              std::memset(p, Below(2) ? 0xFF : 0, l.packetSize);
              return "filled packet " + std::to_string(k);
            case 2:
              for (int i = 0; i < 4; ++i)
                p[Below(std::min<uint32_t>(l.packetSize, 40))] = uint8_t(rng_());
              return "packet header bytes of packet " + std::to_string(k);
            case 3:
              if (l.packets > 1) {
                const size_t j = Below(l.packets);
                std::memcpy(p, b.data() + l.firstPacket + j * l.packetSize, l.packetSize);
                return "packet " + std::to_string(j) + " copied over " + std::to_string(k);
              }
              [[fallthrough]];
            default:
              for (int i = 0; i < 8; ++i) p[Below(l.packetSize)] ^= uint8_t(rng_());
              return "bytes of packet " + std::to_string(k);
          }
        }
        [[fallthrough]];
      case 10:
        if (l.packets > 0) return Retime(b, l);
        [[fallthrough]];
      case 8: {
        const size_t at = Below(b.size());
        const size_t n = std::min<size_t>(1 + Below(64), b.size() - at);
        for (size_t i = 0; i < n; ++i) b[at + i] = uint8_t(rng_());
        return std::to_string(n) + " random bytes at " + std::to_string(at);
      }
      default: {
        const size_t at = Below(b.size());
        const size_t n = 1 + Below(512);
        Bytes junk(n);
        for (auto& c : junk) c = uint8_t(rng_());
        b.insert(b.begin() + long(at), junk.begin(), junk.end());
        return std::to_string(n) + " bytes inserted at " + std::to_string(at);
      }
    }
  }

  // Every payload time of one stream rewritten at once: reversed, all equal, shuffled, or with a
  // jump from some packet on; what reordering, seeking and the placing of audio lean on.
  std::string Retime(Bytes& b, const Layout& l) {
    std::vector<size_t> at;  // offsets of the time fields
    std::vector<uint32_t> times;
    uint16_t stream = 0;
    for (size_t k = 0; k < l.packets; ++k) {
      const uint8_t* p = b.data() + l.firstPacket + k * l.packetSize;
      std::vector<wmsdk::engine::AsfPayload> payloads;
      if (!wmsdk::engine::ParseAsfPacket(p, l.packetSize, &payloads, nullptr)) continue;
      for (const auto& pl : payloads) {
        if (pl.replicatedSize < 8) continue;
        if (stream == 0) stream = pl.stream;
        if (pl.stream != stream || pl.offsetInObject != 0) continue;
        at.push_back(size_t(pl.replicated - b.data()) + 4);
        times.push_back(uint32_t(Get(b, at.back(), 4)));
      }
    }
    if (at.empty()) return "no payload times";
    const char* how;
    switch (Below(4)) {
      case 0:
        std::reverse(times.begin(), times.end());
        how = "reversed";
        break;
      case 1:
        std::fill(times.begin(), times.end(), times[Below(times.size())]);
        how = "made equal";
        break;
      case 2:
        std::shuffle(times.begin(), times.end(), rng_);
        how = "shuffled";
        break;
      default: {
        const size_t from = Below(times.size());
        const uint32_t jump = uint32_t(Interesting(4));
        for (size_t i = from; i < times.size(); ++i) times[i] += jump;
        how = "jumped";
      }
    }
    for (size_t i = 0; i < at.size(); ++i) Put(b, at[i], times[i], 4);
    return std::string("times of stream ") + std::to_string(stream) + " " + how;
  }

  static std::string GuidText(const GUID& g) {
    char s[16];
    std::snprintf(s, sizeof s, "%08X", g.Data1);
    return s;
  }

  std::mt19937_64 rng_;
};

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void WriteAll(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The open's answer, from the first line a child wrote.
std::string OpenAnswer(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  if (line.rfind("open: ", 0) != 0) return "?";
  std::string info;
  std::getline(in, info);
  return line.substr(6) + (info.rfind("video ", 0) == 0 ? " (" + info + ")" : "");
}

struct Outcome {
  std::string kind;  // "ok", "crash", "hang", "problem", "sanitizer"
  int status = 0;
  double seconds = 0;
};

Outcome RunChild(const std::string& input, const std::string& log, const std::string& cache,
                 double timeout) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    // exit, not _exit: the leak check runs
    std::exit(ExitFor(RunPipeline(input, true, WholeFileCap(timeout))));
  }
  Outcome out;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r == pid) break;
    if (out.seconds > timeout) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      out.kind = "hang";
      return out;
    }
    usleep(2000);
  }
  if (WIFSIGNALED(status)) {
    out.kind = "crash";
    out.status = WTERMSIG(status);
  } else {
    out.status = WEXITSTATUS(status);
    out.kind = out.status == 0                  ? "ok"
               : out.status == kExitProblem     ? "problem"
               : out.status == kExitUndelivered ? "undelivered"
               : out.status == kExitTooLong     ? "too-long"
                                                : "sanitizer";
  }
  return out;
}

std::vector<std::string> DefaultSeeds(const std::string& out) {
  std::vector<std::string> seeds;
  for (const char* name :
       {"elephant.asf", "asf.wma", "silence-1.wma", "lossless.wma", "CWE-835.wma"})
    seeds.push_back(testmedia::Corpus(name));
  for (const char* name :
       {testmedia::kWmv2Wmav2, testmedia::kWmv1OddHeight, testmedia::kMsmpeg4OddSize,
        testmedia::kWmav1, testmedia::kPcm6, testmedia::kPcm24, testmedia::kBframesDecodeOrder,
        testmedia::kWmav2Gap, testmedia::kWmv2LongGop})
    seeds.push_back(testmedia::Generated(name));
  testmedia::StreamExtras extras;
  extras.avgTimePerFrame = 400'000;
  extras.bitrate = 500'000;
  extras.aspectX = 4;
  extras.aspectY = 3;
  seeds.push_back(testmedia::WithExtras(testmedia::kWmv1OddHeight, extras));
  // Playlists: both forms, one in UTF-16, one naming itself (each case is "case.asx"), one naming
  // another playlist.
  const std::string media = testmedia::Generated(testmedia::kWmv2Wmav2);
  const std::pair<const char*, std::string> playlists[] = {
      {"xml.asx", "<ASX version=\"3.0\">\n <Entry><Ref href=\"" + media +
                      "\"/></Entry>\n <Entry><Ref href=\"http://example.invalid/a.wmv\"/></Entry>\n"
                      "</ASX>\n"},
      {"ini.asx", "[Reference]\r\nRef1=" + media + "\r\nRef2=mms://example.invalid/b.wmv\r\n"},
      {"self.asx", "<asx version=\"3.0\"><entry><ref href=\"case.asx\" /></entry></asx>"},
      {"nested.asx",
       "<asx version=\"3.0\"><entry><ref href=\"" + out + "/seeds/xml.asx\" /></entry></asx>"},
  };
  fs::create_directories(out + "/seeds");
  for (const auto& [name, text] : playlists) {
    const std::string path = out + "/seeds/" + name;
    WriteAll(path, Bytes(text.begin(), text.end()));
    seeds.push_back(path);
  }
  Bytes wide = {0xFF, 0xFE};
  for (char c : playlists[0].second) wide.insert(wide.end(), {uint8_t(c), 0});
  WriteAll(out + "/seeds/utf16.asx", wide);
  seeds.push_back(out + "/seeds/utf16.asx");
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t cases = 1000;
  uint64_t seed = 1;
  double timeout = 60;
  std::string out = "sweep-out";
  bool replay = false;
  bool keepOpened = false;  // keeps every input that opened, to feed other programs
  std::vector<std::string> seeds;
  std::vector<std::pair<std::string, uint64_t>> sets;  // header fields to set before a replay
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cases") {
      cases = std::stoll(value());
    } else if (a == "--seed") {
      seed = std::stoull(value());
    } else if (a == "--timeout") {
      timeout = std::stod(value());
    } else if (a == "--out") {
      out = value();
    } else if (a == "--keep-opened") {
      keepOpened = true;
    } else if (a == "--replay") {
      replay = true;
    } else if (a == "--set") {
      const std::string v = value();
      const size_t eq = v.find('=');
      sets.emplace_back(v.substr(0, eq),
                        eq == std::string::npos ? 0 : std::stoull(v.substr(eq + 1), nullptr, 0));
    } else {
      seeds.push_back(a);
    }
  }
  if (replay) {
    int failed = 0;
    for (std::string path : seeds) {
      std::fprintf(stderr, "== %s\n", path.c_str());
      if (!sets.empty()) {
        Bytes b = ReadAll(path);
        for (const auto& [name, v] : sets) {
          Field f{};
          if (!asf::FindField(Describe(b), name, &f)) {
            std::fprintf(stderr, "no field %s\n", name.c_str());
            return 2;
          }
          Put(b, f.at, v, f.width);
        }
        path = out + fs::path(path).extension().string();
        WriteAll(path, b);
      }
      if (RunPipeline(path, true, WholeFileCap(timeout)) != Verdict::kOk) ++failed;
    }
    return failed ? 1 : 0;
  }
  if (seeds.empty()) seeds = DefaultSeeds(fs::absolute(out).string());
  fs::create_directories(out + "/failures");
  fs::create_directories(out + "/cache");
  std::vector<Bytes> seedBytes;
  for (const auto& s : seeds) seedBytes.push_back(ReadAll(s));
  FILE* log = std::fopen((out + "/cases.log").c_str(), "a");
  std::setvbuf(log, nullptr, _IOLBF, 0);
  Mutator mutator(seed);
  int64_t failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < cases; ++i) {
    const size_t s = size_t(i) % seeds.size();
    Bytes b = seedBytes[s];
    const std::string what = mutator.Mutate(b);
    const std::string ext = fs::path(seeds[s]).extension().string();
    const std::string input = out + "/case" + ext;
    WriteAll(input, b);
    const Outcome o = RunChild(input, out + "/case.log", out + "/cache", timeout);
    std::fprintf(log, "%lld seed=%llu %s [%s] open=%s %s %d %.2fs\n", (long long)i,
                 (unsigned long long)seed, fs::path(seeds[s]).filename().c_str(), what.c_str(),
                 OpenAnswer(out + "/case.log").c_str(), o.kind.c_str(), o.status, o.seconds);
    if (keepOpened && o.kind == "ok" && OpenAnswer(out + "/case.log").rfind("0 ", 0) == 0) {
      fs::create_directories(out + "/opened");
      fs::copy_file(input, out + "/opened/" + std::to_string(i) + ext,
                    fs::copy_options::overwrite_existing);
    }
    if (o.kind != "ok") {
      ++failures;
      const std::string name =
          out + "/failures/" + std::to_string(seed) + "-" + std::to_string(i) + "-" + o.kind;
      fs::copy_file(input, name + ext, fs::copy_options::overwrite_existing);
      fs::copy_file(out + "/case.log", name + ".log", fs::copy_options::overwrite_existing);
      std::fprintf(stderr, "case %lld: %s (%d) on %s [%s]\n", (long long)i, o.kind.c_str(),
                   o.status, fs::path(seeds[s]).filename().c_str(), what.c_str());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%lld cases on %zu seeds in %.0f s: %lld failures\n", (long long)cases,
               seeds.size(), seconds, (long long)failures);
  std::fclose(log);
  return failures ? 1 : 0;
}
