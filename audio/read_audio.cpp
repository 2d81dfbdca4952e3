// The host's audio requests: sequential reading from the audio reader, one block at a time.
#include "importer/tarnwick.h"

namespace Tarnwick {

ImportResult Tarnwick::ReadAudio(intptr_t, AudioRequestRecord* request) {
  if (!request || !audioReader) return kImportFailed;
  const uint32_t wanted = request->framesWanted;
  float** buffers = request->channelBuffers;
  if (wanted > 0 && audio.outputChannels > 0) {
    if (!buffers) return kImportFailed;
    for (uint32_t c = 0; c < audio.outputChannels; ++c)
      if (!buffers[c]) return kImportFailed;
  }

  return audio.Read(audioReader.Get(), audioStreamNumber, request->start, wanted, buffers);
}

}  // namespace Tarnwick
