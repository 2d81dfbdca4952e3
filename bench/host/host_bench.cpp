// Prints, for the 30 s generated file, in one run, as ratios against the `ffmpeg` program:
//  - every frame through the plug-in (kSelFetchFrames in order, in this process) against its
//    BGRA decode of the same stream;
//  - the same through the `tarnwick` program (`frames --raw`, frames turned upright) as a user
//    runs it;
//  - the whole audio through kSelReadAudio in blocks of 4096 against its float decode;
//  - 150 frames of a 720p WMV 8 file to PNG files (`frames --out`) against its PNG export of the
//    same frames: time and the size of the files.
// Each figure is the best of a few runs; only the ratios mean anything.
//
// `bench_host FILE...` instead plays each file through `tarnwick frames --raw /dev/null`, taking
// turns with the `ffmpeg` program's decode alone (the floor) and its BGRA decode, and prints the
// median of the pairs' wall-time ratios against the floor and the peak memory against the BGRA
// decode's.
//
// `bench_host --clips N FILE` opens FILE as N clips in this process, as a host's timeline does,
// shows one frame of each, and prints the memory each clip holds then and once idle, and the
// time of a frame asked of an idle clip against the same request of a warm one.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/hostkit.h"
#include "tests/media/media.h"

namespace {

using Clock = std::chrono::steady_clock;

double Best(int runs, const std::function<bool()>& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!work()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void Line(const char* what, double ours, double floor) {
  if (ours < 0) {
    std::printf("%-52s failed\n", what);
  } else {
    std::printf("%-52s %6.2f x the floor\n", what, ours / floor);
  }
}

uintmax_t FolderBytes(const std::string& dir) {
  uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) total += e.file_size();
  return total;
}

// A picture with grain, as filmed video has: flat test pictures flatter any PNG encoder.
std::string Make720p() {
  const std::string path =
      std::string(TARNWICK_BINARY_DIR) + "/media/bench-wmv2-1280x720-grain.wmv";
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testmedia::Run(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=30 "
        "-vf noise=alls=10:allf=t -c:v wmv2 -b:v 6000k -f asf '" +
        path + ".part' && mv '" + path + ".part' '" + path + "'");
  }
  return path;
}

struct Run {
  double seconds = -1;  // negative: the command did not run to a success
  double peakMiB = 0;
};

// One command, started directly (no shell), timed from outside with its own peak memory.
Run Measure(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  if (spawned != 0) return run;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peakMiB = double(usage.ru_maxrss) / 1024.0;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// The processors this process may run on: fewer than the machine's when it is pinned.
int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                     : int(std::thread::hardware_concurrency());
}

int PlayFiles(int count, char** files) {
  constexpr int kPairs = 9;
  for (int i = 0; i < count; ++i) {
    const std::string file = files[i];
    const std::vector<std::string> ours = {TARNWICK_TOOL, "--quiet", "frames",
                                           file,          "--raw",   "/dev/null"};
    const std::vector<std::string> floor = {"ffmpeg", "-nostdin", "-v", "error", "-i", file,
                                            "-map",   "0:v:0",    "-f", "null",  "-"};
    const std::vector<std::string> bgra = {
        "ffmpeg",    "-nostdin",    "-v", "error",    "-i",       file,   "-map", "0:v:0",
        "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "bgra", "-y",   "/dev/null"};
    Measure(ours);  // the index is built once, as a user's second look at a file finds it
    std::vector<double> toFloor;
    double ourPeak = 0, bgraPeak = 0;
    for (int pair = 0; pair < kPairs; ++pair) {  // in turn, so a busy machine loads all alike
      const Run a = Measure(ours), b = Measure(floor), c = Measure(bgra);
      if (a.seconds < 0 || b.seconds < 0 || c.seconds < 0) {
        std::printf("%s: failed\n", file.c_str());
        return 1;
      }
      toFloor.push_back(a.seconds / b.seconds);
      ourPeak = std::max(ourPeak, a.peakMiB);
      bgraPeak = std::max(bgraPeak, c.peakMiB);
    }
    std::sort(toFloor.begin(), toFloor.end());
    std::printf("%s (%d cores)\n", file.c_str(), Cores());
    std::printf("  `frames --raw` / ffmpeg decode only (the floor)  %.2f (%.2f-%.2f, %d pairs)\n",
                Median(toFloor), toFloor.front(), toFloor.back(), kPairs);
    std::printf("  peak memory / ffmpeg BGRA decode's               %.2f (%.0f / %.0f MiB)\n",
                ourPeak / bgraPeak, ourPeak, bgraPeak);
  }
  return 0;
}

}  // namespace

// Resident bytes of this process.
double ResidentMiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1 << 20) : 0;
}

// The plug-in of this build, or null (said on standard error).
std::unique_ptr<hostkit::Plugin> LoadPlugin() {
  std::string error;
  auto plugin = hostkit::Plugin::Load(TARNWICK_PLUGIN_PATH, &error);
  if (!plugin) std::fprintf(stderr, "%s\n", error.c_str());
  return plugin;
}

int Clips(int count, const std::string& file) {
  const auto plugin = LoadPlugin();
  if (!plugin) return 1;
  hostkit::Host host(plugin->entry());
  host.SetCacheByteLimit(1);  // one frame: the clips' own memory, not the host's frames
  host.Startup();
  std::vector<std::unique_ptr<hostkit::File>> clips;
  const double before = ResidentMiB();
  // Each request's time, summed over the clips.
  const auto fetchAll = [&](int64_t n) {
    const auto start = Clock::now();
    for (auto& c : clips)
      if (host.FetchFrame(*c, n).result != kImportDone) return -1.0;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (int i = 0; i < count; ++i) {
    clips.push_back(std::make_unique<hostkit::File>(file));
    if (host.Open(*clips.back()) != kImportDone || host.FileInfo(*clips.back()) != kImportDone) {
      std::printf("%s: failed to open\n", file.c_str());
      return 1;
    }
  }
  // Each round: a frame shown, then a frame elsewhere and the one after it on warm clips, then
  // the same requests, each on idle clips. Frames in the same place of their groups of 12 (and
  // of 25, 30, 60), so that each request decodes as much.
  const auto idleWait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3000)); };
  std::vector<double> jumps, nexts;
  double shown = 0, idle = 0;
  // Every request inside the file: one past its end shows the last frame, which a clip that
  // keeps it shows again without a decode.
  const hostkit::File& first = *clips.front();
  const int64_t frames =
      first.info.videoScale ? int64_t(first.info.videoDuration) / first.info.videoScale : 0;
  const int64_t groups = (frames - 242) / 12;
  if (groups < 1) {
    std::printf("%s: %lld frames, too short\n", file.c_str(), static_cast<long long>(frames));
    return 1;
  }
  for (int64_t round = 0; round < 4; ++round) {
    const int64_t base = 10 + 12 * (round * 30 % groups);
    if (fetchAll(base) < 0) return 1;
    if (round == 0) shown = ResidentMiB();
    const double warmJump = fetchAll(base + 120), warmNext = fetchAll(base + 121);
    idleWait();
    if (round == 0) idle = ResidentMiB();
    const double coldJump = fetchAll(base + 240);
    idleWait();
    const double coldNext = fetchAll(base + 241);
    if (warmJump < 0 || warmNext < 0 || coldJump < 0 || coldNext < 0) return 1;
    jumps.push_back(coldJump / warmJump);
    nexts.push_back(coldNext / warmNext);
  }
  for (auto& c : clips) host.Close(*c);
  host.Shutdown();
  std::sort(jumps.begin(), jumps.end());
  std::sort(nexts.begin(), nexts.end());
  std::printf("%s: %d clips\n", file.c_str(), count);
  std::printf("  memory a clip holds after one frame         %.1f MiB\n", (shown - before) / count);
  std::printf("  memory a clip holds once idle               %.1f MiB\n", (idle - before) / count);
  std::printf("  a frame elsewhere, idle clip / warm clip    %.2f (%.2f-%.2f, %zu rounds)\n",
              Median(jumps), jumps.front(), jumps.back(), jumps.size());
  std::printf("  the next frame, idle clip / warm clip       %.2f (%.2f-%.2f)\n", Median(nexts),
              nexts.front(), nexts.back());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--clips") return Clips(std::atoi(argv[2]), argv[3]);
  if (argc > 1) return PlayFiles(argc - 1, argv + 1);
  const std::string file = testmedia::Generated(testmedia::kLong30s);
  const std::string q = "'" + file + "'";
  const auto plugin = LoadPlugin();
  if (!plugin) return 1;
  hostkit::Host host(plugin->entry());
  host.SetCacheByteLimit(size_t(64) << 20);  // as the program keeps it
  host.Startup();
  constexpr int kRuns = 3;

  const double videoFloor = Best(kRuns, [&] {
    return testmedia::Run("ffmpeg -v error -i " + q +
                          " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt bgra -y "
                          "/dev/null") == 0;
  });
  int64_t frames = 0;
  const double fetch = Best(kRuns, [&] {
    hostkit::File f(file);
    if (host.Open(f) != kImportDone || host.FileInfo(f) != kImportDone) return false;
    frames = f.info.videoScale ? int64_t(f.info.videoDuration) / f.info.videoScale : 0;
    for (int64_t n = 0; n < frames; ++n) {
      if (host.FetchFrame(f, n).result != kImportDone) return false;
    }
    host.Close(f);
    return true;
  });
  const double program = Best(kRuns, [&] {
    return testmedia::Run(std::string(TARNWICK_TOOL) + " --quiet frames " + q +
                          " --raw /dev/null") == 0;
  });

  const double audioFloor = Best(kRuns, [&] {
    return testmedia::Run("ffmpeg -v error -i " + q + " -map 0:a:0 -f f32le -y /dev/null") == 0;
  });
  const double audio = Best(kRuns, [&] {
    hostkit::File f(file);
    if (host.Open(f) != kImportDone || host.FileInfo(f) != kImportDone) return false;
    const int64_t total = f.info.audioFrames;
    for (int64_t pos = 0; pos < total; pos += 4096) {
      const auto n = uint32_t(std::min<int64_t>(4096, total - pos));
      if (host.ReadAudio(f, pos, n).result != kImportDone) return false;
    }
    host.Close(f);
    return true;
  });
  host.Shutdown();

  const std::string hd = "'" + Make720p() + "'";
  const std::string dir = testmedia::TempDir("bench-png");
  const std::string theirs = dir + "/ffmpeg", ours = dir + "/tarnwick";
  auto fresh = [](const std::string& d) {
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
  };
  double pngFloor = 1e30, png = 1e30;
  for (int i = 0; i < kRuns; ++i) {  // in turn, so that a busy machine loads both alike
    fresh(theirs);
    pngFloor = std::min(pngFloor, Best(1, [&] {
                          return testmedia::Run("ffmpeg -v error -i " + hd +
                                                " -frames:v 150 -fps_mode passthrough " + theirs +
                                                "/f%04d.png") == 0;
                        }));
    fresh(ours);
    png = std::min(png, Best(1, [&] {
                     return testmedia::Run(std::string(TARNWICK_TOOL) + " --quiet frames " + hd +
                                           " --range 0-149 --out " + ours) == 0;
                   }));
  }
  const double pngSize = double(FolderBytes(ours)) / double(FolderBytes(theirs));

  std::printf("%s: %lld frames\n", testmedia::kLong30s, static_cast<long long>(frames));
  Line("frames through the plug-in vs ffmpeg BGRA decode", fetch, videoFloor);
  Line("`tarnwick frames --raw` vs ffmpeg BGRA decode", program, videoFloor);
  Line("audio through the plug-in vs ffmpeg float decode", audio, audioFloor);
  Line("150 frames of 720p to PNG vs ffmpeg's PNG export", png, pngFloor);
  std::printf("%-52s %6.2f x ffmpeg's (%u cores)\n", "  the size of the files", pngSize,
              std::thread::hardware_concurrency());
  return 0;
}
