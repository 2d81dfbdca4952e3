// The host's audio requests: sequential reading from the audio reader, one block at a time.
#include "importer/failure_trace.h"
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

  const ImportResult result =
      audio.Read(audioReader.Get(), audioStreamNumber, request->start, wanted, buffers);
  for (const auto& block : audio.damagedBlocks)
    if (audio.sampleRate > 0)
      failure_trace::TraceDamage(
          failure_trace::kDamagedAudio,
          uint64_t(block.position) * uint64_t(wmsdk::kHnsPerSecond) / audio.sampleRate, block.what);
  return result;
}

}  // namespace Tarnwick
