// The audio handler's block: reading one block from the reader, converting it to floats,
// copying frames of it out through the channel map, and where a request starts.
#include <algorithm>
#include <cstring>

#include "audio/audio_handler.h"
#include "host/host.h"
#include "importer/reader_calls.h"

namespace Tarnwick {
namespace {

// One element of the reader's samples as a float in -1.0 .. +1.0. The scale factors are powers
// of two, so every integer format converts exactly or to the nearest float.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float FromUInt8(const uint8_t* p) { return float(int(p[0]) - 128) * 0x1p-7f; }
float FromInt16(const uint8_t* p) { return float(Load<int16_t>(p)) * 0x1p-15f; }
float FromInt24(const uint8_t* p) {
  const uint32_t word = uint32_t(p[2]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 8;
  return float(int32_t(word)) * 0x1p-31f;
}
float FromInt32(const uint8_t* p) { return float(Load<int32_t>(p)) * 0x1p-31f; }
float FromFloat32(const uint8_t* p) { return Load<float>(p); }
float FromFloat64(const uint8_t* p) { return float(Load<double>(p)); }

template <float (*From)(const uint8_t*), uint32_t Bytes>
void ConvertRun(const uint8_t* from, float* to, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] = From(from + i * Bytes);
}

// One tight pass per format, so each is a loop the compiler can vectorise.
struct Conversion {
  uint32_t sampleType;
  uint32_t bytes;
  void (*run)(const uint8_t* from, float* to, size_t count);
};

constexpr Conversion kConversions[] = {
    {kSampleUInt8, 1, ConvertRun<FromUInt8, 1>},
    {kSampleInt16, 2, ConvertRun<FromInt16, 2>},
    {kSampleInt24, 3, ConvertRun<FromInt24, 3>},
    {kSampleInt32, 4, ConvertRun<FromInt32, 4>},
    {kSampleFloat32, 4, ConvertRun<FromFloat32, 4>},
    {kSampleFloat64, 8, ConvertRun<FromFloat64, 8>},
};

const Conversion* FindConversion(uint32_t sampleType) {
  for (const Conversion& c : kConversions)
    if (c.sampleType == sampleType) return &c;
  return nullptr;
}

}  // namespace

bool AudioHandler::ResolvePosition(int64_t requested, int64_t& position) {
  if (requested != 0) {
    position = nextPosition;
    return false;
  }
  position = 0;
  nextPosition = 0;
  // The reader goes back to the start, so the block no longer follows it: keeping it would
  // deliver the start twice and label every later block one block late.
  blockFilled = false;
  return true;
}

uint32_t AudioHandler::ReadBlock(IWMSyncReader* reader, uint16_t stream, std::string& errors) {
  com::ComPtr<INSSBuffer> sample;
  uint64_t time = 0;
  if (!reader || FAILED(NextSample(reader, stream, sample, time)) || !sample) return 0;
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (FAILED(sample->GetBufferAndLength(&bytes, &length)) || !bytes) return 0;
  errors = DecodeErrorsOf(sample.Get());
  const uint64_t frameBytes = uint64_t(bytesPerSample) * sourceChannels;
  // A sample larger than the buffer sized from the reader's own maximum is refused, not cut:
  // cutting it would shift all later audio.
  if (frameBytes == 0 || length > rawBuffer.size()) return 0;
  std::memcpy(rawBuffer.data(), bytes, length);
  return uint32_t(length / frameBytes);
}

int32_t AudioHandler::FillBuffer(int64_t position, IWMSyncReader* reader, uint16_t stream) {
  bufferStart = position;
  bufferFrames = 0;
  blockFilled = false;
  const uint32_t capacityFrames = sourceChannels ? bufferCapacity / sourceChannels : 0;
  const Conversion* conversion = FindConversion(sampleType);
  // A block whose samples cannot be converted, or that the buffers cannot hold, is no block.
  if (!configured || !conversion || conversion->bytes != bytesPerSample || capacityFrames == 0 ||
      rawBuffer.size() < uint64_t(bufferCapacity) * bytesPerSample) {
    std::fill(sampleBuffer.begin(), sampleBuffer.end(), 0.0f);
    return kImportNoAudioFrames;
  }
  sampleBuffer.assign(bufferCapacity, 0.0f);  // keeps its storage from block to block

  std::string errors;
  bufferFrames = ReadBlock(reader, stream, errors);
  if (bufferFrames > capacityFrames) bufferFrames = capacityFrames;  // never past the buffers
  if (bufferFrames == 0) return kImportNoAudioFrames;
  if (!errors.empty()) damagedBlocks.push_back({position, std::move(errors)});

  conversion->run(rawBuffer.data(), sampleBuffer.data(), size_t(bufferFrames) * sourceChannels);
  blockFilled = true;
  return 0;
}

int32_t AudioHandler::Read(IWMSyncReader* reader, uint16_t stream, int64_t start, uint32_t wanted,
                           float** buffers) {
  int64_t position = 0;
  uint32_t written = 0;
  damagedBlocks.clear();
  if (ResolvePosition(start, position) && reader) reader->SetRange(0, 0);  // result ignored

  uint32_t remaining = wanted;
  bool pastEnd = false;
  if (position + int64_t(wanted) >= totalFrames) {
    remaining = uint32_t(totalFrames - position);
    pastEnd = true;
  }
  if (position > totalFrames) return kImportAudioStartPastEnd;

  while (remaining > 0) {
    CopyOut(buffers, position, remaining, written);
    if (remaining == 0) break;
    const int32_t result = FillBuffer(position, reader, stream);
    if (result != 0) return result;
  }
  if (pastEnd && written < wanted) {
    for (uint32_t c = 0; c < outputChannels; ++c)
      std::memset(buffers[c] + written, 0, size_t(wanted - written) * sizeof(float));
  }
  nextPosition = position;
  return kImportDone;
}

void AudioHandler::CopyOut(float** buffers, int64_t& position, uint32_t& remaining,
                           uint32_t& written) {
  if (!blockFilled) return;
  const int64_t end = bufferStart + int64_t(int32_t(bufferFrames));
  if (position < bufferStart || position >= end) return;
  uint32_t n = remaining;
  if (position + int64_t(n) >= end) n = uint32_t(end - position);

  const size_t stride = sourceChannels;
  const float* first = sampleBuffer.data() + size_t(position - bufferStart) * stride;
  for (uint32_t c = 0; c < outputChannels; ++c) {
    float* out = buffers[c] + written;
    int64_t source = c;
    if (remapChannels) source = c < channelMap.size() ? channelMap[c] : -1;
    if (source < 0 || source >= int64_t(sourceChannels)) {
      std::memset(out, 0, size_t(n) * sizeof(float));
      continue;
    }
    const float* in = first + source;
    if (ownGain.empty()) {
      for (uint32_t k = 0; k < n; ++k) out[k] = in[size_t(k) * stride];
    } else {
      const float gain = ownGain[c];
      for (uint32_t k = 0; k < n; ++k) out[k] = in[size_t(k) * stride] * gain;
    }
  }
  // Speakers without a host channel of their own, added into the nearest ones.
  for (const FoldIn& fold : foldIns) {
    if (fold.delivered >= int32_t(outputChannels) || fold.source >= int32_t(sourceChannels))
      continue;
    float* out = buffers[fold.delivered] + written;
    const float* in = first + fold.source;
    for (uint32_t k = 0; k < n; ++k) out[k] += in[size_t(k) * stride] * fold.gain;
  }
  remaining -= n;
  position += n;
  written += n;
}

}  // namespace Tarnwick
