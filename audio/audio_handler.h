// The audio half of an importer object: what the reader's samples look like, how they map to the
// host's channels, and the one block of samples currently held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick {

class AudioHandler {
 public:
  // What the file information reports for audio whose output was never configured.
  static constexpr uint32_t kAccessFlagsUnset = 0xFFFFFFFFu;

  explicit AudioHandler(uint32_t maxOutputChannels);
  ~AudioHandler();
  AudioHandler(const AudioHandler&) = delete;
  AudioHandler& operator=(const AudioHandler&) = delete;

  // Set up for the reader's wave format: the samples' width and type, the channels and their
  // map, and `lengthHns` (100-ns units) as sample frames at the format's rate.
  void Configure(const WaveFormatExtensible& wave, uint64_t lengthHns);
  void SetChannels(uint32_t source, uint32_t requested);
  void BuildChannelMap(uint32_t mask);
  void SetBufferSize(uint32_t bytes);
  // Mixes the speakers of `mask` that the map leaves out into their nearest host channels.
  void FoldUnmapped(uint32_t mask);

  // True when the caller must rewind the reader to the beginning.
  bool ResolvePosition(int64_t requested, int64_t& position);
  void CopyOut(float** buffers, int64_t& position, uint32_t& remaining, uint32_t& written);
  // The block at `position`: the next sample of `stream` that `reader` gives, converted.
  int32_t FillBuffer(int64_t position, IWMSyncReader* reader, uint16_t stream);
  // A host's request: `wanted` frames into one buffer per delivered channel, from the start when
  // `start` is 0 (the reader rewound), else from where the last request ended; silence past the
  // end. An import result.
  int32_t Read(IWMSyncReader* reader, uint16_t stream, int64_t start, uint32_t wanted,
               float** buffers);

  int64_t totalFrames = -1;
  uint32_t sourceChannels = 0;
  uint32_t outputChannels = 0;
  uint32_t bytesPerSample = 2;
  uint32_t sampleType = kSampleInt16;
  uint32_t accessFlags = kAccessFlagsUnset;
  uint32_t bufferFrames = 0xFFFFFFFFu;
  uint32_t bufferCapacity = 0xFFFFFFFFu;
  int64_t bufferStart = -1;
  int64_t nextPosition = -1;
  std::vector<int32_t> channelMap;
  bool remapChannels = false;
  bool configured = false;  // the open set an output the handler converts
  uint32_t sampleRate = 0;  // sample frames a second, from the configuration
  uint32_t maxOutputChannels;
  std::vector<uint8_t> rawBuffer;
  std::vector<float> sampleBuffer;
  // Whether the block holds samples read by FillBuffer: CopyOut serves nothing else.
  bool blockFilled = false;
  // The blocks the last Read took whose samples the reader's decoder logged errors making: the
  // first sample frame of each, and what it logged.
  struct Damaged {
    int64_t position;
    std::string what;
  };
  std::vector<Damaged> damagedBlocks;

  // Source channels with no host channel of their own (7.1's second surround pair, a back
  // centre) are mixed into the nearest host channels, so the host's six carry all the sound.
  // Empty when every source channel has a host channel: the map alone is then in force.
  struct FoldIn {
    int32_t source;
    int32_t delivered;
    float gain;
  };
  std::vector<FoldIn> foldIns;
  std::vector<float> ownGain;  // per delivered channel, for its mapped source, while folding

 private:
  // The next sample's whole frames, into the raw buffer; 0 when there is none to take. What the
  // decoder logged making it goes into `errors`.
  uint32_t ReadBlock(IWMSyncReader* reader, uint16_t stream, std::string& errors);
};

}  // namespace Tarnwick
