// The open's parts, each given only what it reads and what it sets: the stream choice, the video
// output with its geometry and timing, the audio output. importer/open_file.cpp runs them in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "importer/geometry.h"
#include "importer/tarnwick.h"
#include "platform/com/com.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick::open {

// Properties, format count and current type of an output: every one must answer.
ImportResult QueryOutput(IWMSyncReader& reader, int32_t output,
                         com::ComPtr<IWMOutputMediaProps>& props, uint32_t& count);

// ---- importer/open_streams.cpp ----

// The streams the file is served with: of each kind, the one with the highest bitrate (the
// first of equal ones), audio only where the audio reader has it selected.
struct StreamChoice {
  uint32_t streamCount = 0;
  int32_t videoOutput = -1;  // -1: none
  int32_t audioOutput = -1;
  uint16_t videoStream = 0xFFFF;
  uint16_t audioStream = 0xFFFF;
  std::vector<GUID> kinds;  // major types of the streams, in profile order
};

// `betterVideo` runs for each video stream that beats those before it, as it is found (the open
// indexes it there, which opens both readers again); its failure ends the choice.
ImportResult ChooseStreams(IWMProfile& profile, IWMSyncReader& video, IWMSyncReader& audio,
                           const std::function<ImportResult(uint16_t)>& betterVideo,
                           StreamChoice& choice);

// The streams of a file that has none to play, in words.
std::string WhatItHolds(const StreamChoice& choice);

// ---- importer/open_video.cpp ----

// Frames the index counted in `stream`, 0 when there is no index.
uint64_t IndexedFrames(IWMSyncReader& reader, uint16_t stream);

// The video output set to 32-bit RGB: its properties (set on the reader once the timing is
// known) and the stated frame duration; `video`'s size and pixel format.
struct VideoOutput {
  com::ComPtr<IWMOutputMediaProps> props;
  int64_t statedFrameDuration = 0;  // 100-ns units, as the format states it
};
ImportResult SetVideoOutput(IWMSyncReader& reader, int32_t output, VideoOutput& out,
                            VideoTrack& video);

// The pixel aspect of `stream`: the header's pair of attributes, else what its first sample
// carries; a term of 0 is 1.
void ReadPixelAspect(IWMSyncReader& reader, uint16_t stream, uint32_t& aspectX, uint32_t& aspectY);

// MeasureVideo's word for a video stream that gives no sample at all (not a host result).
inline constexpr ImportResult kNoPictures = ImportResult(-1);

// The rate and frame count of `stream`, and the time its last picture leaves the screen
// (`lastSampleTime`: the presentation's length for the audio beside it).
ImportResult MeasureVideo(IWMSyncReader& reader, uint16_t stream, int64_t statedFrameDuration,
                          geometry::FrameRate& rate, int32_t& frameCount, uint64_t& lastSampleTime);

// The reader at the start, decoding into the output, and `video` positioned for frame 0 with
// its host ticks per frame.
ImportResult StartVideo(IWMSyncReader& reader, int32_t output, const VideoOutput& out,
                        const TimeSuite& time, VideoTrack& video);

}  // namespace Tarnwick::open
