/*
 * Turns a plug-in's result code into a sentence for a person, and finds the plug-in's own
 * explanation in its trace. The two halves meet in the reason: the text TracedReason extracts can
 * be handed to ResultMessage, which adds it to the code's meaning. Neither keeps any state, and
 * the number is part of the message even when the code is unknown.
 */
#include "hostkit/results.h"

namespace hostkit {

namespace {

struct Meaning {
  ImportResult result;
  const char* text;
  const char* withReason = nullptr;  // what stays of `text` when a reason says why; null: all
};

// What each result means, whatever the request.
constexpr Meaning kMeanings[] = {
    {kImportAudioStartPastEnd, "the audio start lies past the end of the audio"},
    {kImportBadFormat, "the video cannot be delivered as frames (no usable video format)"},
    {kImportUnsupported, "the plug-in declined the request"},
    {kImportProtected, "the file is protected (DRM) and cannot be opened"},
    {kImportNoDuration, "the file's length or frame timing cannot be found"},
    {kImportOutputQueryFailed, "the chosen stream's output format cannot be read"},
    {kImportReaderCreateFailed,
     "the file cannot be opened: it is not a Windows Media file, or it is damaged",
     "the file cannot be opened"},
    {kImportNoStream, "no usable video or audio stream"},
    {kImportAudioOpenFailed, "the file's audio cannot be opened"},
    {kImportNoAudioFrames, "the audio ended early: the reader gave no samples"},
    {kImportCannotCreate, "the plug-in cannot create its importer object"},
    {kImportBadIndex, "no such format"},
};

// Used for kImportFailed alone, which says nothing about what went wrong; the request is then the
// only clue.
const char* GeneralFailure(Request request) {
  switch (request) {
    case Request::Open:
      return "the file cannot be read";
    case Request::Fetch:
      return "the frame cannot be decoded";
    case Request::Audio:
      return "the audio cannot be read";
    default:
      return "the request failed";
  }
}

}  // namespace

std::string ResultMessage(Request request, ImportResult result, const std::string& reason) {
  std::string text;
  if (result == kImportFailed) {
    text = GeneralFailure(request);
  } else {
    for (const auto& m : kMeanings) {
      // The shorter text is used only when there is a reason and the entry has one, so that the
      // message does not guess at a cause beside the real one.
      if (m.result == result) text = reason.empty() || !m.withReason ? m.text : m.withReason;
    }
  }
  if (text.empty()) text = "the plug-in failed with an unknown result";
  if (!reason.empty()) text += ": " + reason;
  return text + " (result " + std::to_string(result) + ")";
}

std::string TracedReason(const std::vector<TraceLine>& lines, const std::string& request,
                         ImportResult result) {
  // The result is part of the prefix, so a line about the same request with another result does
  // not match.
  const std::string prefix = request + " failed (result " + std::to_string(result) + "): ";
  std::string reason;
  for (const auto& line : lines) {
    // rfind from position 0 can match only at the start of the text. Later matches overwrite
    // earlier ones, so the newest line wins.
    if (line.level <= 1 && line.text.rfind(prefix, 0) == 0)
      reason = line.text.substr(prefix.size());
  }
  return reason;
}

}  // namespace hostkit
