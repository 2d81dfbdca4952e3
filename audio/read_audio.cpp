// The host's audio requests: sequential reading from the audio reader, one block at a time.
#include <cstring>

#include "importer/tarnwick.h"

namespace Tarnwick {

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
  if (position + int64_t(wanted) >= audio.totalFrames) {
    remaining = uint32_t(audio.totalFrames - position);
    pastEnd = true;
  }
  if (position > audio.totalFrames) return kImportAudioStartPastEnd;

  while (remaining > 0) {
    audio.CopyOut(buffers, position, remaining, written);
    if (remaining == 0) break;
    const int32_t result = audio.FillBuffer(position, audioReader.Get(), audioStreamNumber);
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
