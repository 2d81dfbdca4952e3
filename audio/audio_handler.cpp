// The audio handler's configuration: channel counts, the speaker-mask channel map and the size of
// the one block of samples.
#include "audio/audio_handler.h"

#include <bit>
#include <cmath>
#include <cstddef>

namespace Tarnwick {
namespace {

// Speaker bits of the extensible wave format and the host channel each feeds. The host's order
// is left, right, back left, back right, centre, low frequency.
struct Speaker {
  uint32_t bit;
  int32_t delivered;
};
constexpr Speaker kSpeakers[] = {
    {0x1, 0}, {0x2, 1}, {0x4, 4}, {0x8, 5}, {0x10, 2}, {0x20, 3},
};
// Side surrounds stand in for the back pair when a file has no back pair (5.1 with side
// speakers is common).
constexpr uint32_t kBackPair = 0x10 | 0x20;
constexpr Speaker kSidePair[] = {{0x200, 2}, {0x400, 3}};

// Where a speaker without a host channel goes: into one host channel, which then shares it
// with that channel's own speaker (each at -3 dB for two, as in the usual 7.1 to 5.1 fold), or
// between two host channels, -3 dB into each (a back centre into both surrounds).
struct Fold {
  uint32_t bit;
  int32_t into[2];  // host channels; -1 for none
};
constexpr Fold kFolds[] = {
    {0x40, {0, 4}},      // front left of centre: front left and centre
    {0x80, {1, 4}},      // front right of centre: front right and centre
    {0x100, {2, 3}},     // back centre: both surrounds
    {0x200, {2, -1}},    // side left, beside a back pair: back left
    {0x400, {3, -1}},    // side right: back right
    {0x800, {0, 1}},     // top centre: the front pair
    {0x1000, {0, -1}},   // top front left
    {0x2000, {4, -1}},   // top front centre
    {0x4000, {1, -1}},   // top front right
    {0x8000, {2, -1}},   // top back left
    {0x10000, {2, 3}},   // top back centre
    {0x20000, {3, -1}},  // top back right
};
constexpr float kMinus3dB = 0.70710678f;  // 1 / sqrt(2)

}  // namespace

AudioHandler::AudioHandler(uint32_t maxChannels) : maxOutputChannels(maxChannels) {}

AudioHandler::~AudioHandler() = default;

void AudioHandler::Configure(const WaveFormatExtensible& wave, uint64_t lengthHns) {
  const uint16_t channels = wave.Format.nChannels;
  const uint32_t rate = wave.Format.nSamplesPerSec;
  bytesPerSample = wave.Format.wBitsPerSample / 8u;
  accessFlags = kAudioAccessFlags;
  totalFrames = static_cast<int64_t>(lengthHns * rate / wmsdk::kHnsPerSecond);
  auto integerRule = [&] {
    static constexpr uint32_t kTypes[] = {kSampleUInt8, kSampleInt16, kSampleInt24, kSampleInt32};
    if (bytesPerSample >= 1 && bytesPerSample <= 4) sampleType = kTypes[bytesPerSample - 1];
  };
  auto floatRule = [&] {
    if (bytesPerSample == 4) sampleType = kSampleFloat32;
    if (bytesPerSample == 8) sampleType = kSampleFloat64;
  };
  switch (wave.Format.wFormatTag) {
    case WAVE_FORMAT_PCM:
      SetChannels(channels, channels);
      integerRule();
      break;
    case WAVE_FORMAT_EXTENSIBLE:
      // Speakers beyond the front pair land in fixed host slots: all six must exist.
      SetChannels(channels, wave.dwChannelMask > 3 ? kMaxAudioChannels : channels);
      BuildChannelMap(wave.dwChannelMask);
      if (wave.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) floatRule();
      if (wave.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) integerRule();
      break;
    case WAVE_FORMAT_IEEE_FLOAT:
      SetChannels(channels, channels);
      floatRule();
      break;
    default:
      break;
  }
  sampleRate = rate;
  configured = true;
}

void AudioHandler::SetChannels(uint32_t source, uint32_t requested) {
  sourceChannels = source;
  outputChannels = requested < maxOutputChannels ? requested : maxOutputChannels;
  channelMap.resize(outputChannels);
  remapChannels = false;
  for (uint32_t i = 0; i < outputChannels; ++i)
    channelMap[i] = i < sourceChannels ? static_cast<int32_t>(i) : -1;
  foldIns.clear();
  ownGain.clear();
}

void AudioHandler::BuildChannelMap(uint32_t mask) {
  if (mask == 0) {
    SetChannels(sourceChannels, outputChannels);
    return;
  }
  for (int32_t& entry : channelMap) entry = -1;
  foldIns.clear();
  ownGain.clear();
  // Source channels appear in the order of their bits: a speaker's channel is its bit's rank
  // among all the bits set. A channel that does not exist, or whose host channel lies beyond the
  // map, is not delivered.
  auto place = [&](const Speaker& speaker) {
    if (!(mask & speaker.bit)) return;
    const auto source = static_cast<uint32_t>(std::popcount(mask & (speaker.bit - 1)));
    if (source >= sourceChannels) return;
    if (static_cast<std::size_t>(speaker.delivered) >= channelMap.size()) return;
    channelMap[speaker.delivered] = static_cast<int32_t>(source);
  };
  for (const Speaker& speaker : kSpeakers) place(speaker);
  if (!(mask & kBackPair))
    for (const Speaker& speaker : kSidePair) place(speaker);
  for (std::size_t i = 0; i < channelMap.size(); ++i)
    if (channelMap[i] != static_cast<int32_t>(i)) remapChannels = true;
  FoldUnmapped(mask);
}

void AudioHandler::FoldUnmapped(uint32_t mask) {
  const auto mapped = [&](int32_t source) {
    for (int32_t entry : channelMap)
      if (entry == source) return true;
    return false;
  };
  std::vector<uint32_t> sharing(channelMap.size(), 0);  // speakers sharing a host channel
  for (const Fold& fold : kFolds) {
    if (!(mask & fold.bit)) continue;
    const auto source = static_cast<int32_t>(std::popcount(mask & (fold.bit - 1)));
    if (source >= static_cast<int32_t>(sourceChannels) || mapped(source)) continue;
    const bool split = fold.into[1] >= 0;
    for (int32_t into : fold.into) {
      if (into < 0 || static_cast<std::size_t>(into) >= channelMap.size()) continue;
      foldIns.push_back({source, into, split ? kMinus3dB : 1.0f});
      if (!split) ++sharing[static_cast<std::size_t>(into)];
    }
  }
  if (foldIns.empty()) return;
  // A host channel that takes whole speakers besides its own shares it out evenly in power.
  ownGain.assign(channelMap.size(), 1.0f);
  for (std::size_t c = 0; c < channelMap.size(); ++c) {
    if (!sharing[c]) continue;
    const uint32_t speakers = sharing[c] + (channelMap[c] >= 0 ? 1 : 0);
    const float gain = speakers == 2 ? kMinus3dB : 1.0f / std::sqrt(float(speakers));
    ownGain[c] = gain;
    for (FoldIn& in : foldIns)
      if (in.delivered == static_cast<int32_t>(c) && in.gain == 1.0f) in.gain = gain;
  }
  remapChannels = true;
}

void AudioHandler::SetBufferSize(uint32_t bytes) {
  rawBuffer.resize(bytes);
  const uint32_t frameBytes = sourceChannels * bytesPerSample;
  const uint32_t frames = frameBytes ? bytes / frameBytes : 0;
  bufferFrames = frames;
  bufferCapacity = frames * sourceChannels;
  bufferStart = 0x7FFFFFFF;
  nextPosition = -1;
  blockFilled = false;
}

}  // namespace Tarnwick
