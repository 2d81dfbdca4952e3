// `audio`: the whole audio through kSelReadAudio, as a 32-bit float WAV.
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "tools/output.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

// The host's channel order, and where each of its channels goes in a WAV file: WAV orders
// speakers by their mask bit (front left, front right, centre, low frequency, back left,
// back right).
struct Speaker {
  int sndfileMap;
  // Used only to sort the channels; the value handed to libsndfile is sndfileMap.
  uint32_t maskBit;
};
// The index is the host's channel number, so the rows must keep this order. The table's size is
// also the largest channel count AudioOut accepts.
constexpr std::array<Speaker, 6> kHostSpeakers = {{
    {SF_CHANNEL_MAP_LEFT, 0x1},
    {SF_CHANNEL_MAP_RIGHT, 0x2},
    {SF_CHANNEL_MAP_REAR_LEFT, 0x10},
    {SF_CHANNEL_MAP_REAR_RIGHT, 0x20},
    {SF_CHANNEL_MAP_CENTER, 0x4},
    {SF_CHANNEL_MAP_LFE, 0x8},
}};

// For each WAV channel, the host channel that feeds it.
std::vector<int> WavOrder(int channels) {
  std::vector<int> order;
  for (int i = 0; i < channels; ++i) order.push_back(i);
  if (channels > 2) {
    // Six channels have the bits 1, 2, 10, 20, 4, 8 (hex) and come out as 0, 1, 4, 5, 2, 3. Mono
    // and stereo skip the sort. More channels than the table has rows would index past its end, so
    // the caller checks the count first.
    std::sort(order.begin(), order.end(), [](int a, int b) {
      return kHostSpeakers[size_t(a)].maskBit < kHostSpeakers[size_t(b)].maskBit;
    });
  }
  return order;
}

struct SndFile {
  SNDFILE* f = nullptr;
  // Closes the file when an exception leaves AudioOut early; the normal path closes it by hand and
  // clears f.
  ~SndFile() {
    if (f) sf_close(f);
  }
};

// libsndfile writes through the output file, so a failed write keeps its reason.
OutputFile& Out(void* user) { return *static_cast<OutputFile*>(user); }
SF_VIRTUAL_IO kThroughOutput = {
    [](void* u) -> sf_count_t { return Out(u).Size(); },
    [](sf_count_t offset, int whence, void* u) -> sf_count_t {
      return Out(u).Seek(offset, whence);
    },
    [](void*, sf_count_t, void*) -> sf_count_t { return 0; },  // a WAV is written, never read
    [](const void* data, sf_count_t n, void* u) -> sf_count_t {
      return Out(u).TryWrite(data, size_t(n));
    },
    [](void* u) -> sf_count_t { return Out(u).Seek(0, SEEK_CUR); },
};

}  // namespace

// Checks all the plug-in reports before it opens an output, then copies the audio block by block:
// interleaved in WAV order to the WAV file and, if asked for, in host order without a header to
// the raw file.
int AudioOut(const Options& options, const std::string& path, const std::string& wav,
             const std::string& raw, uint32_t block) {
  if (block < 1 || block > (1u << 20)) {
    throw Failure(kExitUsage, "--block must lie between 1 and 1048576 sample frames");
  }
  Session session(options);
  hostkit::File& file = session.Open(path);
  const auto audio = Audio(file);
  if (!audio) throw Failure(kExitPlugin, "\"" + path + "\" has no audio");
  const int channels = int(audio->channels);
  if (channels < 1 || channels > int(kHostSpeakers.size())) {
    throw Failure(kExitPlugin, "\"" + path + "\": the plug-in reported " +
                                   std::to_string(channels) + " audio channels");
  }
  const int rate = int(std::lround(audio->sampleRate));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(audio->sampleRate >= 1.0f && audio->sampleRate <= 1e6f)) {
    throw Failure(kExitPlugin, "\"" + path + "\": the plug-in reported a sample rate of " +
                                   std::to_string(audio->sampleRate));
  }
  if (audio->frames < 0) {
    throw Failure(kExitPlugin, "\"" + path + "\": the plug-in reported no audio length");
  }
  // A WAV file counts its bytes in 32 bits; a length from a damaged header can be anything.
  constexpr int64_t kMaxWavBytes = 0xFFFFFFFFll - 4096;
  // Dividing the limit keeps a huge frame count from overflowing a product. Six channels take 24
  // bytes a frame, so at most 178956799 frames pass; the 4096 bytes held back leave room for the
  // headers.
  if (audio->frames > kMaxWavBytes / (int64_t(channels) * 4)) {
    throw Failure(kExitPlugin, "\"" + path + "\": " + std::to_string(audio->frames) +
                                   " sample frames of " + std::to_string(channels) +
                                   " channels do not fit in a WAV file");
  }

  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  // Above two channels the speaker positions must travel with the file.
  info.format = (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_FLOAT;
  RefuseOutputsThatAreInputs(path, {wav, raw});
  OutputFile wavFile(wav);
  std::unique_ptr<OutputFile> rawOut;
  if (!raw.empty()) rawOut = std::make_unique<OutputFile>(raw);
  // Declared after wavFile so that it is destroyed first: closing can still write through that
  // file.
  SndFile out;
  out.f = sf_open_virtual(&kThroughOutput, SFM_WRITE, &info, &wavFile);
  if (out.f == nullptr) {
    throw Failure(kExitIo, "cannot write \"" + wav + "\": " + sf_strerror(nullptr));
  }
  const std::vector<int> order = WavOrder(channels);
  if (channels > 2) {
    std::vector<int> map;
    // Listed in WAV order, to match the samples as they are written below.
    for (int host : order) map.push_back(kHostSpeakers[size_t(host)].sndfileMap);
    if (!sf_command(out.f, SFC_SET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int)))) {
      throw Failure(kExitIo, "cannot write the speaker positions of \"" + wav + "\"");
    }
  }

  Progress progress("audio", audio->frames, options.progress);
  std::vector<float> hostOrder, wavOrder;
  for (int64_t pos = 0; pos < audio->frames;) {
    // The last block is cut to what is left: 100000 frames in blocks of 65536 are read as 65536
    // and 34464.
    const uint32_t n = uint32_t(std::min<int64_t>(block, audio->frames - pos));
    auto got = session.host().ReadAudio(file, pos, n, channels);
    if (got.result != kImportDone) {
      throw Failure(kExitPlugin, "audio at sample frame " + std::to_string(pos) + ": " +
                                     ResultMessage(Request::Audio, got.result));
    }
    if (got.overrun) {
      throw Failure(kExitPlugin, "the plug-in wrote past the audio buffers it was given");
    }
    hostOrder.resize(size_t(n) * size_t(channels));
    wavOrder.resize(hostOrder.size());
    // The plug-in's separate channel buffers are interleaved twice. With six channels, WAV channel
    // 2 (centre) takes host channel order[2] = 4.
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < channels; ++c) {
        hostOrder[size_t(i) * channels + c] = got.channels[size_t(c)][i];
        wavOrder[size_t(i) * channels + c] = got.channels[size_t(order[size_t(c)])][i];
      }
    }
    if (sf_writef_float(out.f, wavOrder.data(), n) != sf_count_t(n) || wavFile.failed()) {
      wavFile.Fail("cannot write");
    }
    if (rawOut) rawOut->Write(hostOrder.data(), hostOrder.size() * sizeof(float));
    pos += n;
    progress.Update(pos);
  }
  // Closing completes the header and can fail, which a destructor could not report. Clearing the
  // pointer keeps ~SndFile from closing it again.
  const int closed = sf_close(out.f);
  out.f = nullptr;
  if (closed != 0 || wavFile.failed()) wavFile.Fail("cannot finish");
  wavFile.Finish();
  if (rawOut) rawOut->Finish();
  // Both files are finished before either is committed. The second pointer is null when no raw
  // file was asked for.
  OutputFile::Commit({&wavFile, rawOut.get()});
  return kExitOk;
}

}  // namespace tool
