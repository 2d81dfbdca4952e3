// Prints, for the 30 s generated file, in one run:
//  - sequential decoding to RGB32 through the engine against the `ffmpeg` program's BGRA decode;
//  - a frame-exact seek (SetRange, then the frame) against reading on from the key frame at or
//    before the target to the target (what the seek has to do at the least);
//  - sequential decoding of the audio to float against the `ffmpeg` program's float decode.
// Each figure is the best of a few runs; only the ratios mean anything.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/wmsdk/engine/utf16_path.h"
#include "platform/wmsdk/wmsdk.h"
#include "tests/media/media.h"

namespace {

using com::ComPtr;
using Clock = std::chrono::steady_clock;

double Best(int runs, const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

ComPtr<IWMSyncReader> Open(const std::string& path) {
  ComPtr<IWMSyncReader> reader;
  if (FAILED(WMCreateSyncReader(nullptr, 0, reader.ReleaseAndGetAddressOf())) ||
      FAILED(reader->Open(wmsdk::engine::Utf16FromPath(path).c_str()))) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return reader;
}

// Stream number and output of the first stream of `major`.
std::pair<uint16_t, uint32_t> StreamOf(IWMSyncReader* reader, const GUID& major) {
  uint32_t outputs = 0;
  reader->GetOutputCount(&outputs);
  ComPtr<IWMProfile> profile;
  reader->QueryInterface(IID_IWMProfile, profile.ReleaseAndGetVoidAddressOf());
  for (uint32_t i = 0; i < outputs; ++i) {
    ComPtr<IWMStreamConfig> config;
    profile->GetStream(i, config.ReleaseAndGetAddressOf());
    uint16_t number = 0;
    config->GetStreamNumber(&number);
    uint32_t output = 0;
    reader->GetOutputNumberForStream(number, &output);
    ComPtr<IWMOutputMediaProps> props;
    reader->GetOutputProps(output, props.ReleaseAndGetAddressOf());
    GUID type{};
    props->GetType(&type);
    if (type == major) return {number, output};
  }
  std::fprintf(stderr, "no such stream\n");
  std::exit(1);
}

void Choose(IWMSyncReader* reader, uint32_t output, const GUID& subtype) {
  uint32_t count = 0;
  reader->GetOutputFormatCount(output, &count);
  for (uint32_t i = 0; i < count; ++i) {
    ComPtr<IWMOutputMediaProps> props;
    reader->GetOutputFormat(output, i, props.ReleaseAndGetAddressOf());
    uint32_t size = 0;
    props->GetMediaType(nullptr, &size);
    std::vector<uint64_t> bytes(size / 8 + 1);
    auto* type = reinterpret_cast<WMMediaType*>(bytes.data());
    props->GetMediaType(type, &size);
    if (type->subtype == subtype) {
      reader->SetOutputProps(output, props.Get());
      return;
    }
  }
}

struct Frame {
  uint64_t time;
  bool key;
};

// Reads samples of `stream` until `count` were read or the stream ends; answers their times.
std::vector<Frame> Read(IWMSyncReader* reader, uint16_t stream, size_t count = SIZE_MAX) {
  std::vector<Frame> frames;
  while (frames.size() < count) {
    ComPtr<INSSBuffer> sample;
    uint64_t time = 0, duration = 0;
    uint32_t flags = 0, output = 0;
    uint16_t number = 0;
    if (FAILED(reader->GetNextSample(stream, sample.ReleaseAndGetAddressOf(), &time, &duration,
                                     &flags, &output, &number)))
      break;
    frames.push_back({time, (flags & WM_SF_CLEANPOINT) != 0});
  }
  return frames;
}

// Resident memory of this process, in kB.
long ResidentKb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

}  // namespace

int main() {
  const std::string path = testmedia::Generated(testmedia::kLong30s);
  const std::string quoted = "'" + path + "'";

  // Sequential video.
  const double ffmpegVideo = Best(3, [&] {
    testmedia::Run("ffmpeg -nostdin -v error -i " + quoted +
                   " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt bgra -y /dev/null");
  });
  size_t frameCount = 0;
  const double engineVideo = Best(3, [&] {
    auto reader = Open(path);
    const auto [stream, output] = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    Choose(reader.Get(), output, WMMEDIASUBTYPE_RGB32);
    frameCount = Read(reader.Get(), stream).size();
  });

  // Seeks: each target against reading on from its key frame.
  auto reader = Open(path);
  const auto [video, videoOutput] = StreamOf(reader.Get(), WMMEDIATYPE_Video);
  Choose(reader.Get(), videoOutput, WMMEDIASUBTYPE_RGB32);
  const std::vector<Frame> frames = Read(reader.Get(), video);
  std::mt19937 random(5);
  std::vector<size_t> targets;
  for (int i = 0; i < 60; ++i) targets.push_back(random() % frames.size());
  double seekTotal = 0, floorTotal = 0;
  for (size_t target : targets) {
    size_t key = target;
    while (key > 0 && !frames[key].key) --key;
    seekTotal += Best(3, [&] {
      reader->SetRange(frames[target].time, 0);
      Read(reader.Get(), video, 1);
    });
    floorTotal += Best(3, [&] {
      reader->SetRange(frames[key].time, 0);
      Read(reader.Get(), video, target - key + 1);
    });
  }

  // Memory stays flat however long the file: resident size after all frames against after 50.
  long early = 0, late = 0;
  {
    auto r = Open(path);
    const auto [stream, output] = StreamOf(r.Get(), WMMEDIATYPE_Video);
    Choose(r.Get(), output, WMMEDIASUBTYPE_RGB32);
    Read(r.Get(), stream, 50);
    early = ResidentKb();
    Read(r.Get(), stream);
    late = ResidentKb();
  }

  // Sequential audio, to float.
  const double ffmpegAudio = Best(3, [&] {
    testmedia::Run("ffmpeg -nostdin -v error -i " + quoted + " -map 0:a:0 -f f32le -y /dev/null");
  });
  const double engineAudio = Best(3, [&] {
    auto r = Open(path);
    const auto [stream, output] = StreamOf(r.Get(), WMMEDIATYPE_Audio);
    Choose(r.Get(), output, WMMEDIASUBTYPE_IEEE_FLOAT);
    Read(r.Get(), stream);
  });

  std::printf("file: %s (%zu video frames)\n", path.c_str(), frameCount);
  std::printf("sequential video decode, engine / ffmpeg to BGRA:         %.3f  (goal <= 1.1)\n",
              engineVideo / ffmpegVideo);
  std::printf("seek, SetRange + frame / read on from the key frame:     %.3f  (goal <= 1.2)\n",
              seekTotal / floorTotal);
  std::printf("sequential audio decode, engine / ffmpeg to float:       %.3f\n",
              engineAudio / ffmpegAudio);
  std::printf("resident memory, after the whole file / after 50 frames:  %.3f\n",
              early ? static_cast<double>(late) / static_cast<double>(early) : 0.0);
  return 0;
}
