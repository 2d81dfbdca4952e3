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

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "engine/utf16_path.h"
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

// The floor of a frame-exact seek, straight on FFmpeg: seek the demuxer to the key frame, decode
// up to the frame at `target` (100-ns units) and convert that one frame to BGRA.
class DirectSeek {
 public:
  explicit DirectSeek(const std::string& path) {
    avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
    avformat_find_stream_info(format_, nullptr);
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (int(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = format_->streams[stream_];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    decoder_ = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder_, st->codecpar);
    decoder_->thread_count = 1;
    avcodec_open2(decoder_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    bgra_.resize(size_t(st->codecpar->width) * st->codecpar->height * 4);
  }
  ~DirectSeek() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
  }
  void Frame(uint64_t key, uint64_t target) {
    AVStream* st = format_->streams[stream_];
    const AVRational hns{1, 10'000'000};
    av_seek_frame(format_, stream_, av_rescale_q(int64_t(key), hns, st->time_base),
                  AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(decoder_);
    while (av_read_frame(format_, packet_) >= 0) {
      const bool ours = packet_->stream_index == stream_;
      if (ours) avcodec_send_packet(decoder_, packet_);
      av_packet_unref(packet_);
      if (ours && avcodec_receive_frame(decoder_, frame_) == 0) {
        const int64_t t = av_rescale_q(frame_->best_effort_timestamp, st->time_base, hns);
        if (t + 5000 >= int64_t(target)) break;
        av_frame_unref(frame_);
      }
    }
    sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, AVPixelFormat(frame_->format),
                                frame_->width, frame_->height, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {bgra_.data()};
    int stride[4] = {frame_->width * 4};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, stride);
    av_frame_unref(frame_);
  }

 private:
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  SwsContext* sws_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = 0;
  std::vector<uint8_t> bgra_;
};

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
  double seekTotal = 0, floorTotal = 0, directTotal = 0;
  DirectSeek direct(path);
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
    directTotal += Best(3, [&] { direct.Frame(frames[key].time, frames[target].time); });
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
  std::printf("seek, SetRange + frame / FFmpeg's seek, decode, one conversion: %.3f\n",
              seekTotal / directTotal);
  std::printf("sequential audio decode, engine / ffmpeg to float:       %.3f\n",
              engineAudio / ffmpegAudio);
  std::printf("resident memory, after the whole file / after 50 frames:  %.3f\n",
              early ? static_cast<double>(late) / static_cast<double>(early) : 0.0);
  return 0;
}
