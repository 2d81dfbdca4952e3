// What a build of the plug-in gives for each media file, as text: the file information the host
// learns, a hash of every frame and a hash of all the audio. Builds for other systems (the
// Windows DLLs under Wine) are compared with the Linux build by comparing these lines, so no
// program of Linux has to run beside them.
//
//   plugin_bytes [--audio DIR] [--cache DIR] PLUGIN OUT.txt FILE_OR_FOLDER...
//
// --cache puts the frame index cache in DIR (XDG_CACHE_HOME, LOCALAPPDATA on Windows, which Wine
// would otherwise set from its own registry for a program started from Linux).
// --audio writes each file's samples to DIR/NAME.f32 (each block's channels in turn), for
// measuring how far two builds' audio lies apart where the hashes differ.
//
//   plugin_bytes compare A.txt A_AUDIO B.txt B_AUDIO
//
// compares two runs: every line must be equal, except that audio may differ by float rounding
// (2^-22) anywhere and by up to one 16-bit step (2^-15) in one sample in ten thousand, which the
// report measures. Exit
// status 0 when they agree so, 1 when not. Folders give their files
// (not their subfolders) in name order. Exit status 0 when every file was read to its end, 1 when
// the plug-in failed a request (the line says which), 2 for a bad command line.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"

namespace {

namespace fs = std::filesystem;

struct Hash {
  uint64_t h = 0xcbf29ce484222325ull;
  void Add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  std::string Hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
  }
};

// The program's own bytes of a path: UTF-8, or WTF-8 of a Windows name.
std::string Bytes(const fs::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

fs::path Path(const char* bytes) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(bytes)));
}

// One file: returns false when a request failed.
bool Describe(hostkit::Host& host, const fs::path& path, std::ostream& out,
              const fs::path& audioDir) {
  const std::string name = Bytes(path.filename());
  hostkit::File file(Bytes(path));
  const ImportResult opened = host.Open(file);
  if (opened != kImportDone) {
    out << name << " open " << opened << "\n";
    return true;  // a refusal is an answer too
  }
  bool ok = host.FileInfo(file) == kImportDone;
  const FileInfoRecord info = file.info;
  out << name << " info video " << int(info.hasVideo) << " " << info.width << "x" << info.height
      << " aspect " << info.pixelAspectX << ":" << info.pixelAspectY << " rate " << info.videoRate
      << "/" << info.videoScale << " duration " << info.videoDuration << " audio "
      << int(info.hasAudio) << " channels " << info.audioChannels << " rate "
      << info.audioSampleRate << " type " << info.audioSampleType << " frames " << info.audioFrames
      << "\n";
  if (ok && info.hasVideo && info.videoScale > 0) {
    const int64_t frames = int64_t(info.videoDuration) / info.videoScale;
    for (int64_t n = 0; n < frames; ++n) {
      hostkit::FetchResult got = host.FetchFrame(file, n);
      if (got.result != kImportDone || !got.frame) {
        out << name << " frame " << n << " result " << got.result << "\n";
        ok = false;
        break;
      }
      Hash h;
      const hostkit::Frame& f = *got.frame.get();
      for (int32_t y = 0; y < f.height(); ++y) h.Add(f.row(y), size_t(f.width()) * 4);
      out << name << " frame " << n << " " << f.width() << "x" << f.height() << " " << h.Hex()
          << "\n";
    }
  }
  if (ok && info.hasAudio && info.audioChannels > 0) {
    Hash h;
    std::ofstream samples;
    if (!audioDir.empty())
      samples.open(audioDir / (path.filename().u8string() + u8".f32"), std::ios::binary);
    constexpr uint32_t kBlock = 4096;
    for (int64_t at = 0; at < info.audioFrames;) {
      const auto n = uint32_t(std::min<int64_t>(kBlock, info.audioFrames - at));
      hostkit::AudioResult got = host.ReadAudio(file, at, n, int(info.audioChannels));
      if (got.result != kImportDone || got.overrun) {
        out << name << " audio at " << at << " result " << got.result << "\n";
        ok = false;
        break;
      }
      for (const auto& channel : got.channels) {
        h.Add(channel.data(), n * sizeof(float));
        if (samples.is_open())
          samples.write(reinterpret_cast<const char*>(channel.data()), n * sizeof(float));
      }
      at += n;
    }
    if (ok) out << name << " audio " << info.audioFrames << " " << h.Hex() << "\n";
  }
  host.Close(file);
  return ok;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<float> Samples(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

int Compare(char** argv) {
  const auto a = Lines(Path(argv[2])), b = Lines(Path(argv[4]));
  const fs::path aAudio = Path(argv[3]), bAudio = Path(argv[5]);
  bool agree = a.size() == b.size();
  if (!agree) std::printf("%zu lines against %zu\n", a.size(), b.size());
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    const size_t cut = a[i].find(" audio ");
    const bool audio = cut != std::string::npos && b[i].compare(0, cut + 7, a[i], 0, cut + 7) == 0;
    if (!audio) {
      std::printf("differ:\n  %s\n  %s\n", a[i].c_str(), b[i].c_str());
      agree = false;
      continue;
    }
    const std::string name = a[i].substr(0, cut) + ".f32";
    const auto x = Samples(aAudio / name), y = Samples(bAudio / name);
    size_t differ = 0, steps = 0;
    double largest = 0;
    for (size_t k = 0; k < std::min(x.size(), y.size()); ++k) {
      const double d = std::fabs(double(x[k]) - double(y[k]));
      if (d > 0) ++differ;
      if (d > 1.0 / (1 << 22)) ++steps;
      largest = std::max(largest, d);
    }
    const bool close =
        x.size() == y.size() && !x.empty() && largest <= 1.0 / 32768 && steps * 10000 <= x.size();
    std::printf(
        "%s: audio differs in %zu of %zu samples, by at most %.3g (%.4f of a 16-bit step)%s\n",
        a[i].substr(0, cut).c_str(), differ, x.size(), largest, largest * 32768,
        close ? "" : ": too far");
    agree = agree && close;
  }
  std::printf("%s\n", agree ? "the builds agree" : "the builds disagree");
  return agree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "compare") return Compare(argv);
  fs::path audioDir;
  while (argc > 2 && (std::string(argv[1]) == "--audio" || std::string(argv[1]) == "--cache")) {
    if (std::string(argv[1]) == "--audio") {
      audioDir = Path(argv[2]);
    } else {
#ifdef _WIN32
      _putenv_s("LOCALAPPDATA", argv[2]);
#else
      setenv("XDG_CACHE_HOME", argv[2], 1);
#endif
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) {
    std::fprintf(
        stderr,
        "usage: plugin_bytes [--audio DIR] [--cache DIR] PLUGIN OUT.txt FILE_OR_FOLDER...\n");
    return 2;
  }
  std::string error;
  auto plugin = hostkit::Plugin::Load(argv[1], &error);
  if (!plugin) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 3; i < argc; ++i) {
    const fs::path given = Path(argv[i]);
    if (!fs::is_directory(given)) {
      files.push_back(given);
      continue;
    }
    std::vector<fs::path> inside;
    for (const auto& entry : fs::directory_iterator(given))
      if (entry.is_regular_file()) inside.push_back(entry.path());
    std::sort(inside.begin(), inside.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    files.insert(files.end(), inside.begin(), inside.end());
  }
  std::ofstream out(Path(argv[2]), std::ios::binary);
  hostkit::Host host(plugin->entry());
  host.SetCacheByteLimit(size_t(64) << 20);
  host.Startup();
  bool ok = true;
  for (const fs::path& file : files) ok = Describe(host, file, out, audioDir) && ok;
  host.Shutdown();
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 2;
  }
  return ok ? 0 : 1;
}
