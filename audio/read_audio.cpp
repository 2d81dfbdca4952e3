// The host's audio requests: sequential reading from the audio reader, one block at a time.
#include "importer/failure_trace.h"
#include "importer/tarnwick.h"

namespace Tarnwick {

// Read does the work and keeps the position between requests; this method checks the request and
// reports damage.
ImportResult Tarnwick::ReadAudio(intptr_t, AudioRequestRecord* request) {
  if (!request || !audio.reader) return kImportFailed;
  AudioHandler& handler = audio.handler;
  const uint32_t wanted = request->framesWanted;
  float** buffers = request->channelBuffers;
  // These checks come before Read so that a missing channel buffer fails the request before a
  // sample is taken. A request for 0 frames needs no buffers.
  if (wanted > 0 && handler.outputChannels > 0) {
    if (!buffers) return kImportFailed;
    for (uint32_t c = 0; c < handler.outputChannels; ++c)
      if (!buffers[c]) return kImportFailed;
  }

  const ImportResult result =
      handler.Read(audio.reader.Get(), audio.stream, request->start, wanted, buffers);
  // Damage is traced whether or not the read succeeded. Positions are sample frames, turned into
  // time: frame 96000 at 48000 Hz gives 2 * kHnsPerSecond.
  for (const auto& block : handler.damagedBlocks)
    if (handler.sampleRate > 0)
      failure_trace::TraceDamage(
          failure_trace::kDamagedAudio,
          uint64_t(block.position) * uint64_t(wmsdk::kHnsPerSecond) / handler.sampleRate,
          block.what);
  return result;
}

}  // namespace Tarnwick
