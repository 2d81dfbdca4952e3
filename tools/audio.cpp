// `audio`: the whole audio through kSelReadAudio, as a 32-bit float WAV.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "audio/stream/stream_audio.h"
#include "tools/facts.h"
#include "tools/output.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");

// The host's channel order, and where each of its channels goes in a WAV file: WAV orders
// speakers by their mask bit (front left, front right, centre, low frequency, back left,
// back right).
constexpr std::array<uint32_t, 6> kHostSpeakerBits = {0x1, 0x2, 0x10, 0x20, 0x4, 0x8};

// For each WAV channel, the host channel that feeds it.
std::vector<int> WavOrder(int channels) {
  std::vector<int> order;
  for (int i = 0; i < channels; ++i) order.push_back(i);
  if (channels > 2) {
    std::sort(order.begin(), order.end(), [](int a, int b) {
      return kHostSpeakerBits[size_t(a)] < kHostSpeakerBits[size_t(b)];
    });
  }
  return order;
}

// The header of a 32-bit float WAV of `frames` sample frames, complete before the first sample:
// the length is known from the start, so the file needs no second pass and a pipe gets the same
// bytes as a file. One or two channels are IEEE float (format 3) with the empty extension and the
// fact chunk that a format other than PCM carries; more are WAVE_FORMAT_EXTENSIBLE, whose speaker
// mask places them.
std::vector<uint8_t> WavHeader(int channels, uint32_t rate, uint32_t frames) {
  std::vector<uint8_t> out;
  auto u16 = [&](uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto tag = [&](const char* four) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(four[i]));
  };
  const bool extensible = channels > 2;
  const uint32_t blockAlign = uint32_t(channels) * 4;
  const uint32_t dataBytes = frames * blockAlign;
  const uint32_t fmtBytes = extensible ? 40 : 18;
  tag("RIFF");
  u32(4 + (8 + fmtBytes) + (8 + 4) + (8 + dataBytes));
  tag("WAVE");
  tag("fmt ");
  u32(fmtBytes);
  u16(extensible ? 0xFFFE : 3);
  u16(uint32_t(channels));
  u32(rate);
  u32(rate * blockAlign);
  u16(blockAlign);
  u16(32);
  if (extensible) {
    u16(22);  // what follows
    u16(32);  // valid bits
    uint32_t mask = 0;
    for (int c = 0; c < channels; ++c) mask |= kHostSpeakerBits[size_t(c)];
    u32(mask);
    // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT: 00000003-0000-0010-8000-00AA00389B71.
    static constexpr uint8_t kFloat[16] = {3,    0, 0, 0,    0, 0,    0x10, 0,
                                           0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    for (uint8_t b : kFloat) out.push_back(b);
  } else {
    u16(0);
  }
  tag("fact");
  u32(4);
  u32(frames);
  tag("data");
  u32(dataBytes);
  return out;
}

// The number of the audio stream the user chose, by number or language; a Failure naming what
// the file has otherwise (a playlist's: its media file's). Without a header to read, a number
// goes to the reader as it is, which refuses one that is no audio stream.
uint16_t ChosenAudio(const std::string& path, const AudioChoice& choice) {
  const FileFacts facts = ReadFacts(path, false);
  const stream_choice::Chosen chosen =
      stream_choice::ChooseAudio(path, facts.described ? &facts.header : nullptr, facts.error,
                                 {choice.stream, choice.language});
  switch (chosen.outcome) {
    case stream_choice::Chosen::Outcome::kChosen:
      break;
    case stream_choice::Chosen::Outcome::kMalformed:
      throw Failure(kExitUsage, "--stream " + chosen.why);
    case stream_choice::Chosen::Outcome::kUnmet:
      throw Failure(kExitNoStream, chosen.why);
  }
  return chosen.number;
}

}  // namespace

int AudioOut(const Options& options, const std::string& path, const std::string& wav,
             const std::string& raw, uint32_t block, const AudioChoice& choice) {
  if (block < 1 || block > (1u << 20)) {
    throw Failure(kExitUsage, "--block must lie between 1 and 1048576 sample frames");
  }
  if (!choice.stream.empty() && !choice.language.empty())
    throw Failure(kExitUsage, "--stream and --language each choose the stream: give one");
  ReadWatch watch({wav, raw});  // before the open, which reads the playlists
  Session session(options);
  hostkit::File& file = session.Open(path);
  auto audio = Audio(file);
  // A stream of the user's choice: read through the reader as the plug-in reads its own, to the
  // length the plug-in would give it.
  std::unique_ptr<stream_audio::Reader> chosen;
  if (!choice.stream.empty() || !choice.language.empty()) {
    const uint16_t number = ChosenAudio(path, choice);
    stream_audio::Reader::Refusal refusal{};
    std::string error;
    const auto video = Video(file);
    const int64_t videoHns =
        video ? stream_audio::VideoLength(video->frames, video->rate, video->scale) : 0;
    chosen = stream_audio::Reader::Open(hostkit::PathToUtf16(path), number, video.has_value(),
                                        videoHns, &refusal, &error);
    if (!chosen) {
      const bool absent = refusal != stream_audio::Reader::Refusal::kUnreadable;
      throw Failure(absent ? kExitNoStream : kExitPlugin, "\"" + path + "\": " + error);
    }
    audio = AudioFacts{chosen->channels(), float(chosen->sampleRate()), kSampleFloat32,
                       chosen->frames()};
  }
  if (!audio) throw Failure(kExitPlugin, "\"" + path + "\" has no audio");
  const int channels = int(audio->channels);
  if (channels < 1 || channels > int(kHostSpeakerBits.size())) {
    throw Failure(kExitPlugin, "\"" + path + "\": the plug-in reported " +
                                   std::to_string(channels) + " audio channels");
  }
  const int rate = int(std::lround(audio->sampleRate));
  if (!(audio->sampleRate >= 1.0f && audio->sampleRate <= 1e6f)) {
    throw Failure(kExitPlugin, "\"" + path + "\": the plug-in reported a sample rate of " +
                                   std::to_string(audio->sampleRate));
  }
  if (audio->frames < 0) {
    throw Failure(kExitPlugin, "\"" + path + "\": the plug-in reported no audio length");
  }
  // A WAV file counts its bytes in 32 bits; a length from a damaged header can be anything.
  constexpr int64_t kMaxWavBytes = 0xFFFFFFFFll - 4096;
  if (audio->frames > kMaxWavBytes / (int64_t(channels) * 4)) {
    throw Failure(kExitPlugin, "\"" + path + "\": " + std::to_string(audio->frames) +
                                   " sample frames of " + std::to_string(channels) +
                                   " channels do not fit in a WAV file");
  }

  RefuseOutputsThatAreInputs(path, {wav, raw}, watch);
  OutputFile wavFile(wav);
  std::unique_ptr<OutputFile> rawOut;
  if (!raw.empty()) rawOut = std::make_unique<OutputFile>(raw);
  const std::vector<uint8_t> header = WavHeader(channels, uint32_t(rate), uint32_t(audio->frames));
  wavFile.Write(header.data(), header.size());
  const std::vector<int> order = WavOrder(channels);

  Progress progress("audio", audio->frames, options.progress);
  std::vector<float> hostOrder, wavOrder;
  hostkit::AudioResult got;
  for (int64_t pos = 0; pos < audio->frames;) {
    const uint32_t n = uint32_t(std::min<int64_t>(block, audio->frames - pos));
    if (chosen) {
      got.channels.assign(size_t(channels), std::vector<float>(n));
      std::vector<float*> buffers;
      for (auto& c : got.channels) buffers.push_back(c.data());
      if (!chosen->Read(n, buffers.data()))
        throw Failure(kExitPlugin, "audio at sample frame " + std::to_string(pos) +
                                       ": the reader gives no more samples of the stream");
      got.result = kImportDone;
    } else {
      got = session.host().ReadAudio(file, pos, n, channels);
    }
    if (got.result != kImportDone) {
      throw Failure(kExitPlugin, "audio at sample frame " + std::to_string(pos) + ": " +
                                     ResultMessage(Request::Audio, got.result));
    }
    if (got.overrun) {
      throw Failure(kExitPlugin, "the plug-in wrote past the audio buffers it was given");
    }
    hostOrder.resize(size_t(n) * size_t(channels));
    wavOrder.resize(hostOrder.size());
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < channels; ++c) {
        hostOrder[size_t(i) * channels + c] = got.channels[size_t(c)][i];
        wavOrder[size_t(i) * channels + c] = got.channels[size_t(order[size_t(c)])][i];
      }
    }
    wavFile.Write(wavOrder.data(), wavOrder.size() * sizeof(float));
    if (rawOut) rawOut->Write(hostOrder.data(), hostOrder.size() * sizeof(float));
    pos += n;
    progress.Update(pos);
  }
  wavFile.Finish();
  if (rawOut) rawOut->Finish();
  OutputFile::Commit({&wavFile, rawOut.get()});
  return kExitOk;
}

}  // namespace tool
