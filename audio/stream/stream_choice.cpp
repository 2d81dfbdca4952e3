/*
 * Picks the audio stream a user asks for, by language or by number, and words the reason when it
 * cannot. ChooseAudio is the entry: a language narrows a copy of the header to the matching audio
 * streams and lets ChosenStream pick among them, while a number is parsed and checked against the
 * header if there is one. Language matching rests on a table loaded at first use; without it, tags
 * and codes are compared as they stand.
 */
#include "audio/stream/stream_choice.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "hostkit/hostkit.h"

namespace stream_choice {

namespace {

// The bit rate the open compares: the header's, else what the data holds.
uint32_t Bitrate(const asfinfo::Stream& s) { return s.bitrate ? s.bitrate : s.measuredBitrate; }

// The code is the bibliographic one where the table has it, and the name is the table's.
struct Language {
  std::string code, name;
};

// iso-codes' table of ISO 639-2, by two-letter code; empty when it is not installed. Windows
// has no iso-codes: there the table is installed beside the program.
const std::map<std::string, Language>& Languages() {
  // Built at the first call and kept for the life of the program, so pointers into it stay valid.
  static const std::map<std::string, Language> table = [] {
    std::map<std::string, Language> out;
#ifdef _WIN32
    // Not through the ANSI code page, which holds few of the folder names a user can have.
    const std::u16string wide = hostkit::PathToUtf16(hostkit::ProgramDir() + "\\iso_639-2.json");
    std::ifstream in(std::filesystem::path(std::wstring(wide.begin(), wide.end())));
#else
    std::ifstream in("/usr/share/iso-codes/json/iso_639-2.json");
#endif
    if (!in) return out;
    // Parsing without exceptions: a damaged file gives a value that is no object, and the table
    // stays empty.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object() || !json.contains("639-2")) return out;
    for (const auto& e : json["639-2"]) {
      if (!e.contains("alpha_3") || !e.contains("name")) continue;
      // French has alpha_3 "fra", bibliographic "fre" and alpha_2 "fr": both "fra" and "fr" lead
      // to the code "fre". "fre" itself is no key, so LanguageCode hands it back unchanged, which
      // is the same code.
      const std::string three = e.value("bibliographic", e["alpha_3"].get<std::string>());
      const Language l{three, e["name"]};
      out[e["alpha_3"]] = l;
      if (e.contains("alpha_2")) out[e["alpha_2"]] = l;
    }
    return out;
  }();
  return table;
}

std::string Lower(std::string text) {
  // The character goes through unsigned char because tolower is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

const Language* FindLanguage(const std::string& tag) {
  // The region is cut off: "fr-FR" is looked up as "fr". Without a dash, find gives npos and the
  // whole tag is kept.
  const std::string primary = Lower(tag.substr(0, tag.find('-')));
  const auto& table = Languages();
  const auto it = table.find(primary);
  return it == table.end() ? nullptr : &it->second;
}

// For a stream tagged "fr-fr", "FR-FR" matches the tag, "fre" its code, "fra" and "fr" through
// their own code, and "french" the name. A stream without a language matches nothing.
bool SpeaksIn(const asfinfo::Stream& s, const std::string& wanted) {
  if (s.language.empty()) return false;
  const std::string w = Lower(wanted);
  return w == Lower(s.language) || w == Lower(LanguageCode(s.language)) ||
         Lower(LanguageCode(w)) == Lower(LanguageCode(s.language)) ||
         w == Lower(LanguageName(s.language));
}

}  // namespace

std::optional<Choice> ChosenStream(const asfinfo::Description& header, const std::string& kind) {
  const asfinfo::Stream* best = nullptr;
  int candidates = 0, equal = 0;
  for (const auto& s : header.streams) {
    // A stream with neither a stated nor a measured bit rate is no candidate and is not counted in
    // the reason.
    if (s.kind != kind || Bitrate(s) == 0) continue;
    ++candidates;
    // The strict comparison keeps the first of equal streams. Rates of 128, 192 and 192 kbit/s
    // choose the second stream with `equal` at 2, so the reason says "the first of 2".
    if (!best || Bitrate(s) > Bitrate(*best)) {
      best = &s;
      equal = 1;
    } else if (Bitrate(s) == Bitrate(*best)) {
      ++equal;
    }
  }
  if (!best) return std::nullopt;
  std::string reason = candidates == 1 ? "the only " + kind + " stream"
                       : equal > 1     ? "the first of " + std::to_string(equal) + " " + kind +
                                         " streams of the highest bit rate"
                                   : "the highest bit rate of " + std::to_string(candidates) + " " +
                                         kind + " streams";
  return Choice{best->number, reason};
}

std::string LanguageCode(const std::string& tag) {
  const Language* l = FindLanguage(tag);
  return l ? l->code : tag;
}

std::string LanguageName(const std::string& tag) {
  const Language* l = FindLanguage(tag);
  return l ? l->name : tag;
}

std::string AudioStreams(const asfinfo::Description& header) {
  std::string list;
  for (const auto& s : header.streams) {
    if (s.kind != "audio") continue;
    list +=
        (list.empty() ? "" : ", ") + std::string("#") + std::to_string(s.number) + " " +
        (s.language.empty() ? "(no language)" : LanguageName(s.language) + " (" + s.language + ")");
  }
  return list.empty() ? "it has no audio stream" : "its audio streams: " + list;
}

Chosen ChooseAudio(const std::string& path, const asfinfo::Description* header,
                   const std::string& headerError, const Wanted& wanted) {
  const auto unmet = [](std::string why) {
    return Chosen{Chosen::Outcome::kUnmet, 0, std::move(why)};
  };
  // The language wins when both are given; the stream number is then not looked at.
  if (!wanted.language.empty()) {
    if (!header)
      return unmet("\"" + path + "\": the languages of its streams cannot be read (" + headerError +
                   "); choose the stream by its number");
    // Of several in that language, the one the plug-in's own rule would take.
    asfinfo::Description speaking = *header;
    // Narrowing works on the copy, since the refusal below lists the audio streams of the whole
    // header.
    auto& streams = speaking.streams;
    streams.erase(std::remove_if(streams.begin(), streams.end(),
                                 [&](const asfinfo::Stream& s) {
                                   return s.kind != "audio" || !SpeaksIn(s, wanted.language);
                                 }),
                  streams.end());
    if (streams.empty())
      return unmet("\"" + path + "\" has no audio stream in \"" + wanted.language + "\"; " +
                   AudioStreams(*header));
    const auto best = ChosenStream(speaking, "audio");
    // ChosenStream passes over streams without a bit rate, so it can find none here although some
    // match; the first match is then taken.
    return Chosen{Chosen::Outcome::kChosen, best ? best->number : streams.front().number, {}};
  }
  std::string digits = wanted.stream;
  if (!digits.empty() && digits.front() == '#') digits.erase(0, 1);
  // The tests run in this order so that stoi sees digits alone, and at most five of them, which
  // fit an int. "#2" gives 2, while "128", "2a" and "" are malformed.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos || std::stoi(digits) > 127)
    return Chosen{Chosen::Outcome::kMalformed, 0,
                  "takes a stream number as `tarnwick info` lists them, 1 to 127, not \"" +
                      wanted.stream + "\""};
  const auto number = uint16_t(std::stoi(digits));
  if (header) {
    const asfinfo::Stream* s = header->ByNumber(number);
    if (!s)
      return unmet("\"" + path + "\" has no stream " + std::to_string(number) + "; " +
                   AudioStreams(*header));
    if (s->kind != "audio")
      return unmet("stream " + std::to_string(number) + " of \"" + path + "\" is " + s->kind +
                   ", not audio; " + AudioStreams(*header));
  }
  return Chosen{Chosen::Outcome::kChosen, number, {}};
}

}  // namespace stream_choice
