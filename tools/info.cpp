// `info` and `formats`: what the host learns about a file and about the plug-in.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "resources/resource_reader.h"
#include "tools/facts.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

// 2.5 becomes "2.500 s". snprintf is given the buffer's size, so a number too long for it is cut
// short rather than written past the end.
std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// The host's numbers under the record's own names (rate, scale, frames), beside the forms
// ffprobe gives the same facts.
nlohmann::ordered_json VideoJson(const VideoFacts& v) {
  // Each inner pair starts with a string, so the JSON library builds an object, and ordered_json
  // keeps the keys in the order written here. A rate of 30000 with a scale of 1001 gives
  // frame_rate "30000/1001" beside the two plain numbers.
  return {{"width", v.width},
          {"height", v.height},
          {"sample_aspect_ratio", std::to_string(v.aspectX) + ":" + std::to_string(v.aspectY)},
          {"rate", v.rate},
          {"scale", v.scale},
          {"frame_rate", std::to_string(v.rate) + "/" + std::to_string(v.scale)},
          {"frames", v.frames},
          {"duration", v.FrameSeconds(v.frames)},
          {"ticks_per_frame", v.ticksPerFrame}};
}

nlohmann::ordered_json AudioJson(const AudioFacts& a) {
  // The duration is taken in double so that fractions survive: 72000 frames at 48000 Hz give 1.5.
  // A sample rate of 0 gives 0.0 instead of a division by zero.
  return {{"channels", a.channels},
          {"sample_rate", a.sampleRate},
          {"sample_fmt", "fltp"},  // what the host is given: one float buffer per channel
          {"source_sample_fmt", SampleFormatName(a.sampleType)},
          {"frames", a.frames},
          {"duration", a.sampleRate > 0 ? double(a.frames) / a.sampleRate : 0.0}};
}

// Four-character code as its letters, most significant byte first.
std::string FourCC(uint32_t code) {
  // The shifts run 24, 16, 8, 0, so 0x41424344 gives "ABCD". A byte outside printable ASCII
  // becomes '?', which keeps the result at four characters for every code.
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((code >> shift) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Room for one separator, two digits and the terminator. The separator is left out while the
  // text is still empty, so the bytes 01 AB give "01 AB" with no leading space.
  char b[4];
  for (uint8_t x : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", x);
    s += b;
  }
  return s;
}

// A name field of a record: up to its terminator or its end.
std::string Field(const char* p, size_t size) { return std::string(p, strnlen(p, size)); }

}  // namespace

// The "code" key is present in every error: the plug-in's result where the failure carries one,
// null where it does not. A reader can thus tell a refusal by the plug-in from a failure of
// another kind without testing for the key.
nlohmann::ordered_json ErrorJson(const Failure& failure) {
  return {{"code", failure.result ? nlohmann::ordered_json(*failure.result)
                                  : nlohmann::ordered_json(nullptr)},
          {"string", failure.what()},
          {"exit_status", failure.exit}};
}

void PrintJson(const nlohmann::ordered_json& json) {
  // File names are bytes; a name that is not UTF-8 shows its odd bytes as U+FFFD.
  std::cout << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// Wraps the error under the same "error" key that Info puts in its full report, so a script looks
// in one place whether the command got as far as a report or not.
void PrintJsonError(const Failure& failure) { PrintJson({{"error", ErrorJson(failure)}}); }

namespace {

using Json = nlohmann::ordered_json;

// A kilobit here is 1000 bits, not 1024: 128000 gives "128.0 kb/s".
std::string Kbps(uint32_t bitrate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f kb/s", bitrate / 1000.0);
  return text;
}

// The file's times are counted in units of 100 nanoseconds, ten million to the second, so 15000000
// gives 1.5.
double Secs(int64_t hns) { return double(hns) / 1e7; }

// The data's own length: the later of the header's and the data's where no data was walked.
int64_t DataDuration(const FileFacts& f) {
  // One value or the other, with no comparison between them: the end found in the data after a
  // successful walk, else the header's duration. Callers that divide by the result test it for
  // being above 0 first.
  return f.scanned ? f.data.end : f.header.headerDuration;
}

// Stream 0 selects the tags of the whole file and of all its streams; another number selects that
// stream's alone. The object is keyed by the mapped name, so when two tags map to one key the
// later value replaces the earlier. AllTagsJson is the form that loses none.
Json TagsJson(const FileFacts& f, uint16_t stream) {
  Json tags = Json::object();
  for (const auto& t : f.header.tags)
    if (stream == 0 || t.stream == stream) tags[TagName(t.name)] = t.value;
  return tags;
}

Json StreamsJson(const FileFacts& f, const std::optional<Choice>& video,
                 const std::optional<Choice>& audio) {
  Json streams = Json::array();
  for (const auto& s : f.header.streams) {
    Json j = {{"index", s.index}, {"id", s.number}};
    // An image stream counts as "video" here, and a kind other than image, audio or video becomes
    // "data". The exact kind stays readable in the "kind" key that follows.
    j["codec_type"] = s.kind == "image"                        ? "video"
                      : s.kind == "audio" || s.kind == "video" ? s.kind
                                                               : "data";
    j["kind"] = s.kind;
    // Unknown facts are left out rather than written as empty text or 0, here and for the tag, the
    // bit rates and the frame time below.
    if (!s.codecName.empty()) {
      j["codec_name"] = s.codecName;
      j["codec_long_name"] = s.codecLongName;
    }
    if (!s.codecTag.empty()) j["codec_tag_string"] = s.codecTag;
    // ffprobe's bit rate: the audio format's bytes per second, else the extended properties'
    // data bit rate, else the bitrate records'.
    const uint32_t header = s.dataBitrate ? s.dataBitrate : s.bitrate;
    // 16000 bytes per second give a bit_rate of 128000. The header's own figure still goes into
    // header_bit_rate, so the two keys can differ for one stream. When all three sources are 0,
    // neither key is written.
    const uint32_t stated = s.bytesPerSecond ? s.bytesPerSecond * 8 : header;
    if (stated) j["bit_rate"] = stated;
    if (header) j["header_bit_rate"] = header;
    if (s.measuredBitrate) j["measured_bit_rate"] = s.measuredBitrate;
    if (s.kind == "video" || s.kind == "image") {
      j["width"] = s.width;
      j["height"] = s.height;
      // A frame time of 400000 units comes out as 0.04 seconds.
      if (s.frameTime) j["frame_time"] = Secs(s.frameTime);
    }
    if (s.kind == "audio") {
      j["sample_rate"] = s.sampleRate;
      j["channels"] = s.channels;
      j["bits_per_sample"] = s.bitsPerSample;
    }
    Json tags = Json::object();
    if (!s.language.empty()) {
      tags["language"] = LanguageCode(s.language);
      tags["language_tag"] = s.language;
    }
    if (!s.name.empty()) tags["title"] = s.name;
    // Only an exact match counts, unlike in TagsJson, so tags of the file as a whole are not
    // repeated under each stream. The loop runs after language and title are set, so a tag that
    // maps to one of those keys replaces the value put there.
    for (const auto& t : f.header.tags)
      if (t.stream == s.number) tags[TagName(t.name)] = t.value;
    j["tags"] = tags;
    if (s.encrypted) j["encrypted"] = true;
    // Image streams and data streams have no choice to compare with, so they come out as not used.
    // The conditional yields a temporary optional, not a reference to the parameter; binding it to
    // a const reference keeps it alive for the lines below.
    const auto& chosen = s.kind == "video" ? video : s.kind == "audio" ? audio : std::nullopt;
    j["used"] = chosen && chosen->number == s.number;
    if (chosen && chosen->number == s.number) j["used_because"] = chosen->reason;
    streams.push_back(j);
  }
  return streams;
}

Json FormatJson(const std::string& path, const FileFacts& f) {
  Json j = {{"filename", path}};
  // The key appears for playlists only, and is null when the playlist led to no file that opens.
  if (f.playlist) j["playlist_entry"] = f.media.empty() ? Json(nullptr) : Json(f.media);
  // Without a readable header there is nothing more to say of the format, and returning here keeps
  // unset header values out of the report. Info tests the same flag before it adds streams, tags
  // and the rest.
  if (!f.described) {
    if (!f.error.empty()) j["header_error"] = f.error;
    return j;
  }
  const auto& h = f.header;
  j["format_name"] = "asf";
  j["nb_streams"] = h.streams.size();
  j["size"] = h.fileSize;
  j["stated_size"] = h.statedFileSize;
  j["duration"] = Secs(DataDuration(f));
  j["header_duration"] = Secs(h.headerDuration);
  const int64_t length = DataDuration(f);
  // The overall rate counts the whole file, headers included: 1000000 bytes over 10 s give 800000.
  // A length of 0 leaves the key out and avoids a division by zero.
  if (length > 0) j["bit_rate"] = int64_t(double(h.fileSize) * 8 / Secs(length));
  j["max_bit_rate"] = h.maxBitrate;
  j["indexed"] = h.indexed;
  j["seekable"] = h.seekable;
  j["broadcast"] = h.broadcast;
  j["protected"] = h.encrypted;
  if (h.encrypted) j["protection"] = h.encryption;
  // When this key is present, the duration and bit rate above rest on the header's duration alone.
  if (!f.scanned) j["data_error"] = f.scanError;
  j["tags"] = TagsJson(f, 0);
  return j;
}

// The pictures of the chosen video stream, against the host's slots when it has them.
std::optional<Timing> VideoTiming(const FileFacts& f, const std::optional<Choice>& video,
                                  const std::optional<VideoFacts>& host) {
  // Picture times come from walking the data, so without a walk or a chosen video stream there is
  // no timing at all, which differs from a timing with no pictures.
  if (!f.scanned || !video) return std::nullopt;
  // The walk may have no entry for the chosen stream. The pointer is then null, and the result is
  // a timing whose picture list is empty.
  const auto* data = f.data.ByNumber(video->number);
  Timing t;
  if (data)
    for (const auto& o : data->objects) t.pictures.push_back(o.time);
  // Rate, scale and slots come from the host alone. Where the plug-in refused the file they are
  // not set here, and the code that prints a timing tests the rate before it speaks of slots.
  if (host) {
    t.rate = host->rate;
    t.scale = host->scale;
    t.slots = host->frames;
  }
  return t;
}

// The last picture has no successor to end its hold, so an end must be supplied: the time just
// after the host's last slot where a rate is known, else the length of the data.
int64_t SlotsEnd(const Timing& t, const FileFacts& f) {
  return t.rate ? t.SlotTime(t.slots) : DataDuration(f);
}

Json TimingJson(const Timing& t, const FileFacts& f) {
  Json j = Json::object();
  if (t.rate) j["frame_slots"] = t.slots;
  j["pictures"] = t.pictures.size();
  if (!t.pictures.empty()) j["first_picture_time"] = Secs(t.pictures.front());
  // A negative picture number means that no hold was found, and the key is then left out.
  const auto hold = t.LongestHold(SlotsEnd(t, f));
  if (hold.picture >= 0) {
    j["longest_hold"] = {
        {"picture", hold.picture}, {"start", Secs(hold.start)}, {"duration", Secs(hold.length)}};
    // Counted as the difference of two slot numbers, not as duration times frame rate: a hold that
    // starts in slot 10 and ends where slot 13 begins gives 3.
    if (t.rate)
      j["longest_hold"]["slots"] = t.SlotAt(hold.start + hold.length) - t.SlotAt(hold.start);
  }
  return j;
}

// An empty array is returned when there are no markers, so a script can loop over the key without
// testing for it.
Json MarkersJson(const FileFacts& f) {
  Json markers = Json::array();
  for (const auto& m : f.header.markers)
    markers.push_back({{"time", Secs(m.time)}, {"title", m.name}});
  return markers;
}

// The count is passed apart from the list because the list can hold fewer commands than were
// found. A reader must take the total from "count", not from the length of "first".
Json CommandsJson(uint64_t count, const std::vector<asfinfo::ScriptCommand>& commands) {
  Json first = Json::array();
  for (const auto& c : commands)
    first.push_back({{"time", Secs(c.time)}, {"type", c.type}, {"command", c.command}});
  return {{"count", count}, {"first", first}};
}

// The header's script command object, and the commands a script stream carries in its data.
Json ScriptsJson(const FileFacts& f) {
  // The header's commands are reported even when there are none, with a count of 0. The
  // "in_streams" part appears only when the data was walked and held some.
  Json j = CommandsJson(f.header.scriptCommandCount, f.header.scriptCommands);
  if (f.scanned && f.data.streamCommandCount)
    j["in_streams"] = CommandsJson(f.data.streamCommandCount, f.data.streamCommands);
  return j;
}

// A flat list in the file's order, with the names as stored, so repeated names and the object each
// tag came from are kept. Stream and language are written only where the tag has them.
Json AllTagsJson(const FileFacts& f) {
  Json all = Json::array();
  for (const auto& t : f.header.tags) {
    Json j = {{"object", t.object}, {"name", t.name}, {"value", t.value}};
    if (t.stream) j["stream"] = t.stream;
    if (!t.language.empty()) j["language"] = t.language;
    all.push_back(j);
  }
  return all;
}

// Describes each picture and gives its size in bytes; the image data itself is not part of the
// report.
Json PicturesJson(const FileFacts& f) {
  Json pictures = Json::array();
  for (const auto& p : f.header.pictures)
    pictures.push_back({{"type", p.type},
                        {"mime_type", p.mime},
                        {"description", p.description},
                        {"size", p.bytes}});
  return pictures;
}

// The text form of the facts that Info otherwise gives as JSON, in two parts: what was read from
// the file, then what the host learned. The second part stands outside the test for a readable
// header, so it is printed in either case.
void PrintText(const std::string& path, const FileFacts& f, const std::optional<Choice>& vChoice,
               const std::optional<Choice>& aChoice, const std::optional<VideoFacts>& video,
               const std::optional<AudioFacts>& audio, const std::optional<Timing>& timing) {
  std::ostream& o = std::cout;
  o << "File:     " << path << "\n";
  if (f.playlist)
    o << "          a playlist"
      << (f.media.empty() ? ", which leads to no file that opens" : " of \"" + f.media + "\"")
      << "\n";
  if (!f.described) {
    if (!f.error.empty()) o << "          the header cannot be read: " << f.error << "\n";
  } else {
    const auto& h = f.header;
    o << "          " << h.fileSize << " bytes";
    // The stated size is worth a word only when it differs from the real one, as it does for a
    // file cut short.
    if (h.statedFileSize != h.fileSize) o << " (the header states " << h.statedFileSize << ")";
    o << "; " << SecondsText(h.headerDuration) << " s by the header, ";
    if (f.scanned)
      o << SecondsText(f.data.end) << " s in the data";
    else
      o << "the data cannot be walked: " << f.scanError;
    const int64_t length = DataDuration(f);
    if (length > 0) o << "; " << Kbps(uint32_t(double(h.fileSize) * 8 / Secs(length)));
    o << "\n          " << (h.indexed ? "indexed" : "not indexed") << ", "
      << (h.seekable ? "seekable" : "not seekable") << ", "
      << (h.broadcast ? "broadcast" : "not broadcast") << ", "
      << (h.encrypted ? "protected: " + h.encryption : "not protected") << "\n";
    o << "Streams:  " << h.streams.size() << "\n";
    for (const auto& s : h.streams) {
      o << "  #" << s.number << " " << s.kind;
      if (!s.codecName.empty()) o << ", " << s.codecName << " (" << s.codecLongName << ")";
      // The same precedence as in StreamsJson: bytes per second, then the data bit rate, then the
      // bitrate records. The measured rate is used only when the file states none, and is marked
      // as measured.
      if (s.bytesPerSecond || s.dataBitrate || s.bitrate)
        o << ", "
          << Kbps(s.bytesPerSecond ? s.bytesPerSecond * 8
                  : s.dataBitrate  ? s.dataBitrate
                                   : s.bitrate);
      else if (s.measuredBitrate)
        o << ", " << Kbps(s.measuredBitrate) << " measured";
      if (s.kind == "video" || s.kind == "image") o << ", " << s.width << " x " << s.height;
      if (s.kind == "audio")
        o << ", " << s.channels << (s.channels == 1 ? " channel, " : " channels, ") << s.sampleRate
          << " Hz" << (s.bitsPerSample ? ", " + std::to_string(s.bitsPerSample) + "-bit" : "");
      if (!s.language.empty()) o << ", " << LanguageName(s.language) << " (" << s.language << ")";
      if (!s.name.empty()) o << ", \"" << s.name << "\"";
      if (s.encrypted) o << ", encrypted";
      // The loop goes over pointers so that the optionals are not copied into the list. *c
      // therefore asks whether there is a choice, and only then is its number read.
      for (const auto* c : {&vChoice, &aChoice})
        if (*c && (*c)->number == s.number) o << "\n      the plug-in uses it: " << (*c)->reason;
      o << "\n";
    }
    if (!h.codecs.empty()) {
      o << "Codecs:   ";
      for (size_t i = 0; i < h.codecs.size(); ++i) o << (i ? "; " : "") << h.codecs[i];
      o << "\n";
    }
    o << "Tags:     " << (h.tags.empty() ? "none" : std::to_string(h.tags.size())) << "\n";
    for (const auto& t : h.tags) {
      o << "  " << t.name << ": " << t.value << "   (" << t.object;
      if (t.stream) o << ", stream " << t.stream;
      if (!t.language.empty()) o << ", " << t.language;
      o << ")\n";
    }
    for (const auto& p : h.pictures)
      o << "Picture:  " << p.type << ", " << p.mime << ", " << p.bytes << " bytes"
        << (p.description.empty() ? "" : ", \"" + p.description + "\"") << "\n";
    o << "Markers:  " << (h.markers.empty() ? "none" : std::to_string(h.markers.size())) << "\n";
    for (const auto& m : h.markers) o << "  " << ClockText(m.time) << "  " << m.name << "\n";
    o << "Script commands: " << h.scriptCommandCount << "\n";
    for (const auto& c : h.scriptCommands)
      o << "  " << ClockText(c.time) << "  " << c.type << ": " << c.command << "\n";
    // The test must come before the subtraction: both sides are unsigned, and a count below the
    // list's size would wrap to a huge number.
    if (h.scriptCommandCount > h.scriptCommands.size())
      o << "  ... and " << h.scriptCommandCount - h.scriptCommands.size() << " more\n";
    if (f.scanned && f.data.streamCommandCount) {
      o << "Script commands in a script stream: " << f.data.streamCommandCount << "\n";
      for (const auto& c : f.data.streamCommands)
        o << "  " << ClockText(c.time) << "  " << c.type << ": " << c.command << "\n";
    }
  }
  if (video) {
    const auto& v = *video;
    o << "Video:    " << v.width << " x " << v.height << " pixels, pixel aspect " << v.aspectX
      << ":" << v.aspectY << "\n"
      << "          " << v.fps() << " frames per second (rate " << v.rate << " / scale " << v.scale
      << "), " << v.frames << " frames (" << Seconds(v.FrameSeconds(v.frames)) << ")\n"
      << "          " << v.ticksPerFrame << " host ticks per frame (" << hostkit::kTicksPerSecond
      << " per second)\n";
  } else {
    o << "Video:    none\n";
  }
  // Continues the Video block, indented to its column. It can also follow "Video:    none": when
  // the plug-in refused the file, the pictures of the stream it would have taken are still
  // counted, without the slots.
  if (timing) {
    const auto& t = *timing;
    o << "          ";
    if (t.rate) o << t.slots << " frame slots holding ";
    o << t.pictures.size() << " pictures";
    if (!t.pictures.empty()) o << ", the first at " << SecondsText(t.pictures.front()) << " s";
    const auto hold = t.LongestHold(SlotsEnd(t, f));
    // The same test and the same slot count as in TimingJson; a change to one belongs in the
    // other, or the two outputs will disagree.
    if (hold.picture >= 0) {
      o << "; longest hold " << SecondsText(hold.length) << " s from " << SecondsText(hold.start)
        << " s (picture " << hold.picture;
      if (t.rate)
        o << ", " << t.SlotAt(hold.start + hold.length) - t.SlotAt(hold.start) << " slots";
      o << ")";
    }
    o << "\n";
  }
  if (audio) {
    const auto& a = *audio;
    o << "Audio:    " << a.channels << (a.channels == 1 ? " channel, " : " channels, ")
      << a.sampleRate << " Hz, delivered as 32-bit float (the reader gives the plug-in "
      << SampleTypeName(a.sampleType) << ")\n"
      << "          " << a.frames << " sample frames ("
      << Seconds(a.sampleRate > 0 ? double(a.frames) / a.sampleRate : 0) << ")\n";
  } else {
    o << "Audio:    none\n";
  }
}

}  // namespace

// Looks at the file twice: through the plug-in, as a host would, and through ReadFacts, which gets
// only the path. A refused open is therefore not thrown but kept in failure, the report is still
// written with what the file holds, and the exit status tells of the refusal at the end.
int Info(const Options& options, const std::string& path, bool json) {
  Session session(options);
  const ImportResult r = session.TryOpen(path);
  std::optional<VideoFacts> video;
  std::optional<AudioFacts> audio;
  if (r == kImportDone) {
    video = Video(session.file());
    audio = Audio(session.file());
  }
  const FileFacts facts = ReadFacts(path, true);
  // The streams the open takes; on a file it refused, the ones it would take.
  const bool opened = r == kImportDone;
  // On an opened file a choice is made only for a kind the host really received. An opened file
  // without video for the host thus marks no video stream as used, even if the header lists one.
  const auto vChoice = !opened || video ? ChosenStream(facts, "video") : std::nullopt;
  const auto aChoice = !opened || audio ? ChosenStream(facts, "audio") : std::nullopt;
  const auto timing = VideoTiming(facts, vChoice, video);
  std::optional<Failure> failure;
  // Passing r along gives the failure its result, which ErrorJson then writes as "code".
  if (!opened) failure.emplace(kExitPlugin, session.OpenFailure(path, r), r);
  if (json) {
    Json out = {{"format", FormatJson(path, facts)}};
    if (facts.described) {
      out["streams"] = StreamsJson(facts, vChoice, aChoice);
      out["tags"] = AllTagsJson(facts);
      out["pictures"] = PicturesJson(facts);
      out["codecs"] = facts.header.codecs;
      out["markers"] = MarkersJson(facts);
      out["script_commands"] = ScriptsJson(facts);
    }
    if (timing) out["video_timing"] = TimingJson(*timing, facts);
    // Written for a refused file too, with the result and two nulls, so these keys are there in
    // every full report.
    out["host"] = {{"result", r},
                   {"video", video ? VideoJson(*video) : Json(nullptr)},
                   {"audio", audio ? AudioJson(*audio) : Json(nullptr)}};
    if (failure) out["error"] = ErrorJson(*failure);
    PrintJson(out);
  } else {
    PrintText(path, facts, vChoice, aChoice, video, audio, timing);
  }
  // The message goes to standard error after the report, which leaves standard output as one whole
  // JSON document under --json.
  if (failure) {
    std::cerr << "tarnwick: " << failure->what() << "\n";
    return failure->exit;
  }
  return kExitOk;
}

// Prints what the plug-in answers when asked for its formats, then two records read straight from
// its library file. A failing answer is thrown and ends the command, while trouble with the
// records is only printed.
int Formats(const Options& options) {
  Session session(options);
  std::cout << "Plug-in: " << session.pluginPath() << "\n";
  // The host enumerates formats by index until the plug-in says there are no more.
  constexpr int kMaxFormats = 64;
  // Declared outside the loop because its value afterwards tells whether a format was described at
  // all. The limit ends the loop for a plug-in that never reports a bad index.
  int index = 0;
  for (; index < kMaxFormats; ++index) {
    // A fresh zeroed record for each index, so a field the plug-in leaves alone reads as empty and
    // not as the format before it.
    FormatDescriptionRecord record{};
    const ImportResult r = session.host().DescribeFormat(index, &record);
    // A bad index is the normal end of the list. Other results apart from success are errors, and
    // the throw reaches the handler in Main.
    if (r == kImportBadIndex) break;
    if (r != kImportDone) {
      throw Failure(kExitPlugin, "describing format " + std::to_string(index) + ": " +
                                     ResultMessage(Request::Describe, r));
    }
    std::vector<std::string> extensions;
    const char* p = record.extensions;
    const char* end = p + sizeof record.extensions;
    // The field is a row of terminated strings ended by an empty one: "wmv\0asf\0\0" gives wmv,
    // then asf after a step of 4, then stops at the empty string. The test against end, and the
    // remaining size given to Field, keep the reading inside the array when the closing terminator
    // is missing.
    while (p < end && *p != '\0') {
      extensions.push_back(Field(p, size_t(end - p)));
      p += extensions.back().size() + 1;
    }
    // Hex and uppercase stay set on a stream once used, so the flags get their own stream and
    // later numbers on std::cout stay decimal.
    std::ostringstream flags;
    flags << std::hex << std::uppercase << record.flags;
    std::cout << "Format " << index << ": " << Field(record.displayName, sizeof record.displayName)
              << " (" << Field(record.shortName, sizeof record.shortName) << ")\n"
              << "  code " << FourCC(record.formatCode) << ", flags 0x" << flags.str() << "\n"
              << "  extensions:";
    for (const auto& e : extensions) std::cout << " ." << e;
    std::cout << "\n";
  }
  if (index == 0) std::cout << "The plug-in describes no format.\n";

  // Type records from the library file itself, without running its code.
  std::string error;
  const auto list = resources::ReadResources(session.pluginPath(), &error);
  // The formats are already printed by now, so an unreadable resource section is reported as a
  // line of output and the command still succeeds.
  if (!list) {
    std::cout << "Resources: cannot be read: " << error << "\n";
    return kExitOk;
  }
  for (const char* type : {"IMPT", "TYPE"}) {
    const resources::Resource* res = resources::FindResource(*list, type, 1000);
    std::cout << "Resource " << type << " 1000: ";
    if (res == nullptr) {
      std::cout << "missing\n";
      continue;
    }
    std::cout << Hex(res->bytes);
    if (res->bytes.size() == 6) {
      // The code follows two leading bytes, least significant byte first: 44 43 42 41 in places 2
      // to 5 give 0x41424344, printed as "ABCD". Each byte is widened before its shift, because a
      // byte promoted to int could overflow when shifted by 24. Records of another size are shown
      // as hex alone.
      const uint32_t code = uint32_t(res->bytes[2]) | uint32_t(res->bytes[3]) << 8 |
                            uint32_t(res->bytes[4]) << 16 | uint32_t(res->bytes[5]) << 24;
      std::cout << " (" << FourCC(code) << ")";
    }
    std::cout << "\n";
  }
  return kExitOk;
}

}  // namespace tool
