// A hand-built file with a still-image (JFIF) stream, as encoders write for slide shows and
// cover pictures: FFmpeg reads such a stream as video, which it is not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testmedia {

// Stream 1: one 16x16 JPEG picture at time 0 in a JFIF stream. Stream 2 (when `withAudio`):
// 1 s of 16-bit PCM, mono, 8 kHz (ImageStreamAudio()), in ten packets. Made anew in a temporary
// folder on each call.
std::string ImageStreamFile(bool withAudio = true);
std::vector<int16_t> ImageStreamAudio();

}  // namespace testmedia
