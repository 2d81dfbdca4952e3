// What the program reads of a file itself, beside what the plug-in tells the host: the ASF
// header's description and one pass over its data packets. Shared by `info` and `check`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/stream/stream_choice.h"
#include "engine/asf/describe.h"

namespace tool {

struct FileFacts {
  // A playlist is described by the media file its chain ends at, as the plug-in opens it.
  bool playlist = false;
  std::string media;       // that file; empty when the chain reaches none
  bool described = false;  // the header was read
  std::string error;       // why not (empty for a playlist that reaches no media file)
  asfinfo::Description header;
  bool scanned = false;  // the data was walked
  std::string scanError;
  asfinfo::DataScan data;
};
FileFacts ReadFacts(const std::string& path, bool scanData);

// The stream of `kind` the plug-in's open takes, and why (stream_choice.h).
using stream_choice::Choice;
inline std::optional<Choice> ChosenStream(const FileFacts& facts, const std::string& kind) {
  return stream_choice::ChosenStream(facts.header, kind);
}
using stream_choice::LanguageCode;
using stream_choice::LanguageName;

// A file's tag name in the words ffprobe uses for the same meaning ("Author" -> "artist"); the
// file's own name for the others.
std::string TagName(const std::string& asfName);

// The pictures of a video stream as the host's frame slots show them.
struct Timing {
  std::vector<int64_t> pictures;  // presentation times, 100-ns units, rising
  uint32_t rate = 0, scale = 0;   // the host's slot rate
  int64_t slots = 0;
  // Slot n's start, 100-ns units.
  int64_t SlotTime(int64_t n) const;
  // The slot whose interval holds `time`.
  int64_t SlotAt(int64_t time) const;
  // The picture on screen at `time`: the last stamped by then (a millisecond of rounding
  // allowed, as the plug-in reads stamps), else the first. -1 when there is none.
  int64_t PictureAt(int64_t time) const;
  struct Hold {
    int64_t start = 0, length = 0;  // 100-ns units
    int64_t picture = -1;
  };
  Hold LongestHold(int64_t end) const;
};

// A time as a user writes it: "83.456s", "83s", "00:01:23.456", "1:23.456" or "01:23"; in 100-ns
// units. nullopt when `text` is none of these (a plain number is a frame number, not a time).
std::optional<int64_t> ParseTime(const std::string& text);

// The frame slot a time names: the one whose interval holds it, to the millisecond (a time up to
// half a millisecond before a slot's start names that slot, since times are written truncated
// to the millisecond).
int64_t SlotForTime(int64_t hns, uint32_t rate, uint32_t scale);

// Seconds in 100-ns units as "83.456", to the nearest millisecond.
std::string SecondsText(int64_t hns);
// "00:01:23.456"
std::string ClockText(int64_t hns);

}  // namespace tool
