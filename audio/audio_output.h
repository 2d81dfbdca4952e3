// Setting a reader's audio output as the plug-in reads audio: the source's own channels with
// their speakers, integer PCM where the output offers it, and the handler set up to convert it.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_handler.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick {

enum class AudioOutput {
  kReady,           // the handler converts what the output delivers
  kNoWaveFormat,    // the output offers no wave format: the handler stays unconfigured
  kNotConvertible,  // compressed or unknown samples: no audio at all
  kNoDuration,      // no length to give the audio
  kNotCarried,      // channels, width or rate that no audio carries (`why` says which)
  kQueryFailed,     // a format could not be read
  kFailed,          // the reader refused the output's settings
};

// Sets output `output` of `reader` (whose properties are `props`, offering `count` formats), the
// output of audio stream `stream`, and `audio` for it. `lengthHns` is the presentation's length
// (the last picture's time); when it is 0, the file's "Duration" is read into it. Beside video
// the audio lasts what its own packets hold, where the reader knows it. The reader reads decoded
// samples of the stream; it is not positioned.
AudioOutput SetUpAudioOutput(IWMSyncReader* reader, uint32_t output, IWMOutputMediaProps* props,
                             uint32_t count, uint16_t stream, uint64_t& lengthHns, bool besideVideo,
                             AudioHandler& audio, std::string& why);

}  // namespace Tarnwick
