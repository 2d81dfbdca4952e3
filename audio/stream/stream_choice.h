// Which audio stream of a file a host reads when its user chooses one, by the file's stream
// number or by language, read from the file's header; the rules and words of the program's
// `audio --stream` and `--language`, shared with the library. Plain types only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/asf/describe.h"

namespace stream_choice {

// The stream of `kind` the plug-in's open takes (the highest bit rate, the first of equal
// ones), and why, in words; nullopt when the header has none it could take.
struct Choice {
  uint16_t number;
  std::string reason;
};
std::optional<Choice> ChosenStream(const asfinfo::Description& header, const std::string& kind);

// ISO 639-2 (bibliographic) code of a language tag ("fr-fr" -> "fre"), as FFmpeg gives it, and
// the language's English name; the tag itself when the tables do not know it.
std::string LanguageCode(const std::string& tag);
std::string LanguageName(const std::string& tag);

// "its audio streams: #2 French (fr), #3 German (de)": what a user may choose from.
std::string AudioStreams(const asfinfo::Description& header);

// A user's choice: a stream number as `tarnwick info` lists it ("2" or "#2"), or a language
// (an ISO 639 code, a tag such as "fr-fr", or the language's English name). One of the two.
struct Wanted {
  std::string stream, language;
};

struct Chosen {
  enum class Outcome {
    kChosen,
    kMalformed,  // the number is none a stream can have; `why` follows "takes" in a sentence
    kUnmet,      // the file has no audio stream of that number or language
  };
  Outcome outcome = Outcome::kChosen;
  uint16_t number = 0;
  std::string why;
};

// The number of the audio stream `wanted` names in the file at `path`, whose header is `header`
// (null when it cannot be read, as for a playlist, `headerError` saying why). Without the
// header a number is given as it is, for the reader to refuse when it is no audio stream; a
// language cannot be matched.
Chosen ChooseAudio(const std::string& path, const asfinfo::Description* header,
                   const std::string& headerError, const Wanted& wanted);

}  // namespace stream_choice
