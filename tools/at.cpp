// `at`: which frame slot a time (or frame number) names, and which picture of the file it shows.
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/facts.h"
#include "tools/tarnwick.h"

namespace tool {

// Places each input on the plug-in's grid of frame slots, then finds the picture showing when that
// slot starts. The grid comes from the opened session, the picture stamps from a separate read of
// the file, and Timing joins the two. Text is printed input by input, JSON as one array at the
// end.
int At(const Options& options, const std::string& path, const std::vector<std::string>& times,
       bool json) {
  Session session(options);
  const VideoFacts v = RequireVideo(session.Open(path));
  const FileFacts facts = ReadFacts(path, true);
  Timing timing;
  timing.rate = v.rate;
  timing.scale = v.scale;
  timing.slots = v.frames;
  // Without a scan of the data the picture list stays empty, and only the slots can be told.
  if (const auto chosen = facts.scanned ? ChosenStream(facts, "video") : std::nullopt) {
    if (const auto* data = facts.data.ByNumber(chosen->number))
      for (const auto& o : data->objects) timing.pictures.push_back(o.time);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& text : times) {
    const int64_t slot = ParseSlot(text, "the times", v);
    const int64_t start = timing.SlotTime(slot);
    // A slot past the last frame gets -1, which leaves the picture out of both outputs.
    const int64_t picture = slot < v.frames ? timing.PictureAt(start) : -1;
    if (json) {
      // Times are in 100-ns units, so a start of 1,200,000 is written as 0.12 seconds.
      nlohmann::ordered_json j = {{"input", text},
                                  {"slot", slot},
                                  {"slot_start", double(start) / 1e7},
                                  {"slot_end", double(timing.SlotTime(slot + 1)) / 1e7},
                                  {"in_file", slot < v.frames}};
      if (const auto time = ParseTime(text)) j["time"] = double(*time) / 1e7;
      if (picture >= 0) {
        j["picture"] = picture;
        j["picture_time"] = double(timing.pictures[size_t(picture)]) / 1e7;
      }
      out.push_back(j);
      continue;
    }
    std::cout << text << ": frame slot " << slot << ", from " << ClockText(start) << " to "
              << ClockText(timing.SlotTime(slot + 1));
    if (slot >= v.frames)
      std::cout << ", past the end (the file has " << v.frames << " frames)";
    else if (picture >= 0)
      std::cout << ", shows picture " << picture << " of the file, stamped "
                << ClockText(timing.pictures[size_t(picture)]);
    std::cout << "\n";
  }
  if (json) PrintJson(out);
  return kExitOk;
}

}  // namespace tool
