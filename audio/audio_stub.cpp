// Placeholder: the audio handler's operations land with the audio work.
#include "audio/audio_handler.h"
#include "importer/tarnwick.h"

namespace Tarnwick {
bool AudioHandler::ResolvePosition(int64_t, int64_t&) { return false; }
void AudioHandler::CopyOut(float**, int64_t&, uint32_t&, uint32_t&) {}
int32_t AudioHandler::FillBuffer(int64_t, void*) { return 38; }
ImportResult Tarnwick::ReadAudio(intptr_t, AudioRequestRecord*) { return kImportFailed; }
int32_t Tarnwick::ReadNextAudioSample(void*, AudioHandler*, int64_t, uint32_t, uint8_t*,
                                      uint32_t& frames) {
  frames = 0;
  return 0;
}
}  // namespace Tarnwick
