// The audio handler's configuration: channel counts, the speaker-mask channel map and the size of
// the one block of samples.
#include "audio/audio_handler.h"

#include <bit>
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

}  // namespace

AudioHandler::AudioHandler(uint32_t maxChannels) : maxOutputChannels(maxChannels) {}

AudioHandler::~AudioHandler() = default;

void AudioHandler::SetChannels(uint32_t source, uint32_t requested) {
  sourceChannels = source;
  outputChannels = requested < maxOutputChannels ? requested : maxOutputChannels;
  channelMap.resize(outputChannels);
  remapChannels = false;
  for (uint32_t i = 0; i < outputChannels; ++i)
    channelMap[i] = i < sourceChannels ? static_cast<int32_t>(i) : -1;
}

void AudioHandler::BuildChannelMap(uint32_t mask) {
  if (mask == 0) {
    SetChannels(sourceChannels, outputChannels);
    return;
  }
  for (int32_t& entry : channelMap) entry = -1;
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
