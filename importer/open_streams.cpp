// Which of a file's streams the open serves: of each kind, the highest bitrate.
#include <string>

#include "importer/open_parts.h"

namespace Tarnwick::open {

// Walks the profile once, asks the video reader for each stream's output and that output's major
// type, and keeps the best candidate of each kind in the choice. The caller sets streamCount
// beforehand, and kinds is appended to without being cleared. A failed lookup ends the walk with
// kImportNoStream, leaving what was chosen so far in place. WhatItHolds later turns the recorded
// kinds into words.
ImportResult ChooseStreams(IWMProfile& profile, IWMSyncReader& video, IWMSyncReader& audio,
                           const std::function<ImportResult(uint16_t)>& betterVideo,
                           StreamChoice& choice) {
  // Starting from 0 with a strict comparison, a stream of bitrate 0 is never chosen.
  uint32_t bestVideoBitrate = 0, bestAudioBitrate = 0;
  for (uint32_t i = 0; i < choice.streamCount; ++i) {
    com::ComPtr<IWMStreamConfig> config;
    uint32_t bitrate = 0, output = 0;
    uint16_t number = 0;
    com::ComPtr<IWMOutputMediaProps> props;
    if (FAILED(profile.GetStream(i, config.ReleaseAndGetAddressOf())) || !config ||
        FAILED(config->GetBitrate(&bitrate)) || FAILED(config->GetStreamNumber(&number)) ||
        FAILED(video.GetOutputNumberForStream(number, &output)) ||
        FAILED(video.GetOutputProps(output, props.ReleaseAndGetAddressOf())) || !props)
      return kImportNoStream;
    GUID major{};
    // A stream whose kind cannot be told is passed over.
    if (FAILED(props->GetType(&major))) continue;
    choice.kinds.push_back(major);
    if (major == WMMEDIATYPE_Video) {
      if (bitrate > bestVideoBitrate) {
        choice.videoOutput = static_cast<int32_t>(output);
        choice.videoStream = number;
        bestVideoBitrate = bitrate;
        // Video bitrates of 300, 500 and 400 run this for the first two streams only; on failure
        // the choice already names the stream that failed.
        if (ImportResult r = betterVideo(number)) return r;
      }
    } else if (major == WMMEDIATYPE_Audio) {
      WMStreamSelection selection = WMT_OFF;
      if (audio.GetStreamSelected(number, &selection) == S_OK && selection != WMT_OFF &&
          bitrate > bestAudioBitrate) {
        // Both readers number their outputs alike.
        choice.audioOutput = static_cast<int32_t>(output);
        choice.audioStream = number;
        bestAudioBitrate = bitrate;
      }
    }
  }
  return kImportDone;
}

std::string WhatItHolds(const StreamChoice& choice) {
  if (choice.streamCount == 0) return "the file lists no streams";
  std::string list;
  for (const GUID& major : choice.kinds) {
    // The video and audio wordings are true only when ChooseStreams finished without choosing
    // either kind.
    const char* kind = major == WMMEDIATYPE_Video    ? "video without a bitrate"
                       : major == WMMEDIATYPE_Audio  ? "audio that is off or has no bitrate"
                       : major == WMMEDIATYPE_Image  ? "a still image"
                       : major == WMMEDIATYPE_Script ? "script commands"
                                                     : "data of another kind";
    // Repeats are kept: two script streams give "script commands, script commands".
    list += (list.empty() ? "" : ", ") + std::string(kind);
  }
  return list.empty() ? "no stream says what it holds" : "it holds only " + list;
}

}  // namespace Tarnwick::open
