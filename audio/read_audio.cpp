// The host's audio requests: sequential reading from the audio reader, one block at a time.
#include <cstring>

#include "importer/tarnwick.h"

namespace Tarnwick {

// Turns one host request into as many reader samples as it takes. ReadAudio settles the position
// with ResolvePosition, then alternates CopyOut and FillBuffer; FillBuffer calls back into
// ReadNextAudioSample with this object as context. The block held in `audio` and its nextPosition
// outlive the request, so the next one can carry on in mid-block.
int32_t Tarnwick::ReadNextAudioSample(void* context, AudioHandler* handler, int64_t, uint32_t,
                                      uint8_t* destination, uint32_t& frames) {
  // Failure is told through `frames`, not the result: FillBuffer turns 0 frames into
  // kImportNoAudioFrames.
  frames = 0;
  auto* self = static_cast<Tarnwick*>(context);
  if (!self || !self->audioReader || !handler) return 0;
  com::ComPtr<INSSBuffer> sample;
  uint64_t time = 0, duration = 0;
  uint32_t flags = 0, output = 0;
  uint16_t stream = 0;
  if (FAILED(self->audioReader->GetNextSample(self->audioStreamNumber,
                                              sample.ReleaseAndGetAddressOf(), &time, &duration,
                                              &flags, &output, &stream)) ||
      !sample)
    return 0;
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (FAILED(sample->GetBufferAndLength(&bytes, &length)) || !bytes) return 0;
  const uint64_t frameBytes = uint64_t(handler->bytesPerSample) * handler->sourceChannels;
  // A sample larger than the buffer sized from the reader's own maximum is refused, not cut:
  // cutting it would shift all later audio.
  if (frameBytes == 0 || length > handler->rawBuffer.size()) return 0;
  std::memcpy(destination, bytes, length);
  frames = uint32_t(length / frameBytes);
  return 0;
}

ImportResult Tarnwick::ReadAudio(intptr_t, AudioRequestRecord* request) {
  if (!request || !audioReader) return kImportFailed;
  const int64_t start = request->start;
  const uint32_t wanted = request->framesWanted;
  float** buffers = request->channelBuffers;
  if (wanted > 0 && audio.outputChannels > 0) {
    if (!buffers) return kImportFailed;
    for (uint32_t c = 0; c < audio.outputChannels; ++c)
      if (!buffers[c]) return kImportFailed;
  }

  int64_t position = 0;
  uint32_t written = 0;
  if (audio.ResolvePosition(start, position)) audioReader->SetRange(0, 0);  // result ignored

  uint32_t remaining = wanted;
  bool pastEnd = false;
  // With 10000 frames in all, position 8192 and 4096 wanted, 1808 remain to be read and the last
  // 2288 are zeroed below.
  if (position + int64_t(wanted) >= audio.totalFrames) {
    remaining = uint32_t(audio.totalFrames - position);
    pastEnd = true;
  }
  if (position > audio.totalFrames) return kImportAudioStartPastEnd;

  while (remaining > 0) {
    // Copying comes first because the block may still hold frames from the last request. A
    // successful FillBuffer leaves at least one frame at `position`, so the next copy always
    // advances.
    audio.CopyOut(buffers, position, remaining, written);
    if (remaining == 0) break;
    const int32_t result = audio.FillBuffer(position, this);
    if (result != 0) return result;
  }
  if (pastEnd && written < wanted) {
    for (uint32_t c = 0; c < audio.outputChannels; ++c)
      std::memset(buffers[c] + written, 0, size_t(wanted - written) * sizeof(float));
  }
  audio.nextPosition = position;
  return kImportDone;
}

}  // namespace Tarnwick
