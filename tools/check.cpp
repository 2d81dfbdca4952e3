// `check`: every frame and all the audio through the plug-in, and one walk over the data
// packets, for what a file has lost and where.
#include <algorithm>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tools/facts.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

using Json = nlohmann::ordered_json;
constexpr int64_t kHnsPerSecond = 10'000'000;
constexpr int64_t kHnsPerMs = 10'000;
// Audio that resumes this much later than the data before it ends is a gap, not jitter.
constexpr int64_t kGapHns = 100 * kHnsPerMs;
// A header length this much past the data's is a cut file, not rounding.
constexpr int64_t kCutHns = 1 * kHnsPerSecond;
// Failures listed one by one; beyond this, counted.
constexpr size_t kListed = 20;

double Secs(int64_t hns) { return double(hns) / 1e7; }

struct Finding {
  std::string kind;   // "damaged packets", "decoder error", "cut", "gap", "hold", "length"
  bool damage;        // data lost (the status says so), or only worth knowing
  int64_t time = -1;  // where, 100-ns units; -1: the whole file
  std::string text;
  Json detail = Json::object();
};

struct Report {
  std::vector<Finding> findings;
  int64_t framesChecked = 0, frameFailures = 0;
  int64_t audioChecked = 0, audioFailures = 0;
  bool damaged() const {
    return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.damage; });
  }
};

std::string At(int64_t hns) { return ClockText(hns) + " (" + SecondsText(hns) + " s)"; }

void DamagedPackets(const FileFacts& f, Report* report) {
  for (const auto& d : f.data.damage) {
    Finding x{"damaged packets", true, d.after};
    x.text = std::to_string(d.packets) + (d.packets == 1 ? " packet" : " packets") + " (" +
             std::to_string(d.packets * f.data.packetSize) + " bytes from byte " +
             std::to_string(d.offset) + ") cannot be read";
    if (d.after >= 0 && d.before >= 0)
      x.text += ", between " + SecondsText(d.after) + " s and " + SecondsText(d.before) + " s";
    Json lost = Json::array();
    for (const auto& l : d.lost) {
      const auto* s = f.header.ByNumber(l.stream);
      const std::string kind = s ? s->kind : "stream";
      x.text += "; stream " + std::to_string(l.stream) + " (" + kind + ") lost " +
                std::to_string(l.objects) +
                (kind == "video" ? (l.objects == 1 ? " picture" : " pictures")
                                 : (l.objects == 1 ? " block" : " blocks"));
      if (kind == "video" && l.nextKey >= 0)
        x.text += ", and the pictures after them show damage up to the next key picture at " +
                  SecondsText(l.nextKey) + " s";
      Json j = {{"stream", l.stream}, {"objects", l.objects}};
      if (l.nextKey >= 0) j["next_key_time"] = Secs(l.nextKey);
      lost.push_back(j);
    }
    x.detail = {{"offset", d.offset}, {"packets", d.packets}, {"lost", lost}};
    if (d.after >= 0) x.detail["after"] = Secs(d.after);
    if (d.before >= 0) x.detail["before"] = Secs(d.before);
    report->findings.push_back(std::move(x));
  }
}

void Cut(const FileFacts& f, Report* report) {
  const auto& h = f.header;
  const bool shorter = h.headerDuration > f.data.end + kCutHns;
  const bool cut = f.data.cut || h.statedFileSize > h.fileSize;
  if (!cut && !shorter) return;
  // Every packet the header counts is there: the header's length overstates what was written
  // (a stream captured live), nothing is lost.
  Finding x{cut ? "cut" : "length", cut, f.data.end};
  x.text = (cut ? "the file is cut short: the header states "
                : "the header's length is not the data's: it states ") +
           SecondsText(h.headerDuration) + " s";
  if (h.statedFileSize > h.fileSize)
    x.text += " and " + std::to_string(h.statedFileSize) + " bytes";
  x.text += "; the data holds " + SecondsText(f.data.end) + " s in " + std::to_string(h.fileSize) +
            " bytes";
  x.detail = {{"header_duration", Secs(h.headerDuration)},
              {"data_duration", Secs(f.data.end)},
              {"stated_size", h.statedFileSize},
              {"size", h.fileSize}};
  report->findings.push_back(std::move(x));
}

void StrayStamps(const FileFacts& f, Report* report) {
  if (f.data.strayStamps == 0) return;
  Finding x{"damaged packets", true, -1};
  x.text = std::to_string(f.data.strayStamps) +
           " payloads carry times more than a minute past the header's length of " +
           SecondsText(f.header.headerDuration) + " s, the first in the packet at byte " +
           std::to_string(f.data.firstStray) + ": their packets are damaged";
  x.detail = {{"stray_stamps", f.data.strayStamps}, {"offset", f.data.firstStray}};
  report->findings.push_back(std::move(x));
}

bool InDamage(const FileFacts& f, int64_t from, int64_t to) {
  for (const auto& d : f.data.damage)
    if (d.after <= to && (d.before < 0 || d.before >= from)) return true;
  return false;
}

// The chosen stream's header entry and objects, and the spacing most of its objects keep;
// nullopt when there is no such stream or it has fewer than three objects.
struct Spaced {
  const asfinfo::Stream& stream;
  const std::vector<asfinfo::Object>& objects;
  int64_t step;
};
std::optional<Spaced> SpacedStream(const FileFacts& f, const std::optional<Choice>& choice) {
  const auto* s = choice ? f.header.ByNumber(choice->number) : nullptr;
  const auto* data = choice ? f.data.ByNumber(choice->number) : nullptr;
  if (!s || !data || data->objects.size() < 3) return std::nullopt;
  const auto& o = data->objects;
  std::vector<int64_t> steps;
  for (size_t i = 1; i < o.size(); ++i) steps.push_back(o[i].time - o[i - 1].time);
  std::nth_element(steps.begin(), steps.begin() + ptrdiff_t(steps.size() / 2), steps.end());
  return Spaced{*s, o, steps[steps.size() / 2]};
}

// Audio that resumes later than its blocks' own spacing says: the plug-in fills the gap with
// silence. The spacing most blocks keep stands for a block's length; bytes over the stated rate
// would not, for the variable rates of WMA Pro and Lossless.
void Gaps(const FileFacts& f, const std::optional<Choice>& audio, Report* report) {
  const auto spaced = SpacedStream(f, audio);
  if (!spaced) return;
  const auto* s = &spaced->stream;
  const auto& o = spaced->objects;
  const int64_t block = spaced->step;
  for (size_t i = 1; i < o.size(); ++i) {
    const int64_t end = o[i - 1].time + block;
    if (o[i].time - o[i - 1].time <= 2 * block || o[i].time - end <= kGapHns ||
        InDamage(f, o[i - 1].time, o[i].time))
      continue;
    Finding x{"gap", false, end};
    x.text = "the audio of stream " + std::to_string(s->number) + " stops for " +
             SecondsText(o[i].time - end) + " s; the plug-in fills it with silence";
    x.detail = {{"stream", s->number}, {"start", Secs(end)}, {"duration", Secs(o[i].time - end)}};
    report->findings.push_back(std::move(x));
  }
}

// Pictures shown longer than the stream's own spacing: the spacing most of its pictures keep
// (a stream may state 29.97 frames per second and hold 15).
void Holds(const FileFacts& f, const std::optional<Choice>& video, Report* report) {
  const auto spaced = SpacedStream(f, video);
  if (!spaced) return;
  const auto* s = &spaced->stream;
  const auto& o = spaced->objects;
  const int64_t spacing = spaced->step > 0 ? spaced->step : s->frameTime;
  if (spacing <= 0) return;
  // Whole-millisecond stamps put a frame up to a millisecond late: more than that, and more than
  // half a frame, is a hold.
  const int64_t allowed = spacing + std::max(spacing / 2, kHnsPerMs);
  for (size_t i = 1; i < o.size(); ++i) {
    const int64_t step = o[i].time - o[i - 1].time;
    if (step <= allowed || InDamage(f, o[i - 1].time, o[i].time)) continue;
    Finding x{"hold", false, o[i - 1].time};
    x.text = "picture " + std::to_string(i - 1) + " is shown for " + SecondsText(step) +
             " s, where the stream's pictures are " + SecondsText(spacing) + " s apart";
    x.detail = {{"stream", s->number},
                {"picture", i - 1},
                {"start", Secs(o[i - 1].time)},
                {"duration", Secs(step)},
                {"spacing", Secs(spacing)}};
    report->findings.push_back(std::move(x));
  }
}

void Lengths(const std::optional<VideoFacts>& video, const std::optional<AudioFacts>& audio,
             Report* report) {
  if (!video || !audio || audio->sampleRate <= 0 || video->rate == 0) return;
  const int64_t v = int64_t(double(video->frames) * video->scale / video->rate * kHnsPerSecond);
  const int64_t a = int64_t(double(audio->frames) / audio->sampleRate * kHnsPerSecond);
  // One frame of difference is rounding of the two lengths.
  if (std::abs(v - a) <= int64_t(double(video->scale) / video->rate * kHnsPerSecond)) return;
  Finding x{"length", false, std::min(v, a)};
  x.text = "the audio lasts " + SecondsText(a) + " s and the video " + SecondsText(v) + " s";
  x.detail = {{"audio_duration", Secs(a)}, {"video_duration", Secs(v)}};
  report->findings.push_back(std::move(x));
}

// Every frame slot and every audio sample frame, in order, as a host plays them, up to `end`
// (100-ns units): a length the data does not hold is reported, not played for hours.
// A file of more slots than this, that outnumber its pictures this many times over, has its slots
// checked only where a picture starts: playing every slot would take hours for nothing new. (A
// slide show of a picture a minute at 30 frames per second has 1,800 slots a picture.)
constexpr int64_t kManySlots = 200'000;
constexpr int64_t kSlotsPerPicture = 10'000;

void Decode(Session& session, const Options& options, const std::optional<VideoFacts>& video,
            const std::optional<AudioFacts>& audio, int64_t end,
            const std::vector<int64_t>& pictures, Report* report) {
  hostkit::File& file = session.file();
  constexpr uint32_t kBlock = 16384;
  int64_t frames = video ? video->frames : 0;
  int64_t audioFrames = audio ? audio->frames : 0;
  if (video && video->rate) {
    const int64_t held = SlotForTime(end, video->rate, video->scale) + 1;
    if (frames > held) {
      Finding x{"length", true, end};
      x.text = "the plug-in reports " + std::to_string(frames) + " frames (" +
               SecondsText(int64_t(video->FrameSeconds(frames) * kHnsPerSecond)) +
               " s), the data holds " + SecondsText(end) + " s: frames from " +
               std::to_string(held) + " on are not asked for";
      x.detail = {{"frames", frames}, {"data_duration", Secs(end)}};
      report->findings.push_back(std::move(x));
      frames = held;
    }
  }
  if (audio && audio->sampleRate > 0) {
    const int64_t held = int64_t(Secs(end) * audio->sampleRate) + int64_t(audio->sampleRate);
    if (audioFrames > held) {
      Finding x{"length", true, end};
      x.text = "the plug-in reports " + std::to_string(audioFrames) +
               " audio sample frames, the data holds " + SecondsText(end) +
               " s: the audio past it is not asked for";
      x.detail = {{"audio_frames", audioFrames}, {"data_duration", Secs(end)}};
      report->findings.push_back(std::move(x));
      audioFrames = held;
    }
  }
  // The slots asked for: all of them, or those where a picture starts.
  std::vector<int64_t> slots;
  if (video && !pictures.empty() && frames > kManySlots &&
      frames > kSlotsPerPicture * int64_t(pictures.size())) {
    slots.push_back(0);
    for (const int64_t p : pictures) slots.push_back(SlotForTime(p, video->rate, video->scale));
    slots.push_back(frames - 1);
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    while (!slots.empty() && slots.back() >= frames) slots.pop_back();
    Finding x{"length", true, -1};
    x.text = "the plug-in reports " + std::to_string(frames) + " frames for " +
             std::to_string(pictures.size()) + " pictures in the data: only the " +
             std::to_string(slots.size()) + " slots where a picture starts are asked for";
    x.detail = {{"frames", frames}, {"pictures", pictures.size()}};
    report->findings.push_back(std::move(x));
  } else {
    for (int64_t n = 0; n < frames; ++n) slots.push_back(n);
  }
  const int64_t audioBlocks = (audioFrames + kBlock - 1) / kBlock;
  Progress progress("check", int64_t(slots.size()) + audioBlocks, options.progress);
  int64_t done = 0;
  auto fail = [&](std::string kind, int64_t time, const std::string& what, ImportResult r) {
    Finding x{std::move(kind), true, time};
    x.text = what + ": " + ResultMessage(Request::Fetch, r);
    x.detail = {{"result", r}};
    report->findings.push_back(std::move(x));
  };
  for (const int64_t n : slots) {
    const auto fetch = session.host().FetchFrame(file, n);
    ++report->framesChecked;
    if (fetch.result != kImportDone || !fetch.frame) {
      if (++report->frameFailures <= int64_t(kListed)) {
        const int64_t time = int64_t(double(n) * video->scale / video->rate * kHnsPerSecond);
        fail("decoder error", time, "frame " + std::to_string(n) + " cannot be decoded",
             fetch.result == kImportDone ? kImportFailed : fetch.result);
      }
    }
    progress.Update(++done);
  }
  for (int64_t pos = 0; audio && pos < audioFrames; pos += kBlock) {
    const uint32_t n = uint32_t(std::min<int64_t>(kBlock, audioFrames - pos));
    const auto got = session.host().ReadAudio(file, pos, n);
    report->audioChecked += n;
    if (got.result != kImportDone || got.overrun) {
      if (++report->audioFailures <= int64_t(kListed)) {
        const int64_t time = int64_t(double(pos) / audio->sampleRate * kHnsPerSecond);
        fail("decoder error", time,
             "the audio from sample frame " + std::to_string(pos) + " cannot be read",
             got.result == kImportDone ? kImportFailed : got.result);
      }
    }
    progress.Update(++done);
  }
  if (report->frameFailures > int64_t(kListed) || report->audioFailures > int64_t(kListed)) {
    Finding x{"decoder error", true, -1};
    x.text = std::to_string(report->frameFailures) + " frames and " +
             std::to_string(report->audioFailures) + " audio blocks failed in all";
    report->findings.push_back(std::move(x));
  }
}

// What the decoders logged errors making, as the plug-in's trace names it: pictures (the decoder
// conceals the damage and goes on), in runs of pictures one after another, and blocks of audio,
// in runs less than a second apart; each with the errors logged for its first.
constexpr std::string_view kDamagedPicture = "Decoder error in the picture at ";
constexpr std::string_view kDamagedAudio = "Decoder error in the audio at ";

// By time: a picture or block decoded twice counts once.
std::map<int64_t, std::string> Damaged(const std::vector<hostkit::TraceLine>& lines,
                                       std::string_view head) {
  std::map<int64_t, std::string> damaged;
  for (const auto& line : lines) {
    if (line.category != "Tarnwick" || line.text.rfind(head, 0) != 0) continue;
    const std::string rest = line.text.substr(head.size());
    const size_t colon = rest.find(": ");
    if (colon == std::string::npos || colon == 0 || colon > 18 ||
        rest.find_first_not_of("0123456789") != colon)
      continue;
    damaged.emplace(std::stoll(rest.substr(0, colon)), rest.substr(colon + 2));
  }
  return damaged;
}

void DecoderErrors(const std::vector<hostkit::TraceLine>& lines,
                   const std::vector<int64_t>& pictures, Report* report) {
  auto index = [&](int64_t time) {
    const auto at = std::lower_bound(pictures.begin(), pictures.end(), time);
    return at != pictures.end() && *at == time ? int64_t(at - pictures.begin()) : int64_t(-1);
  };
  auto add = [&](bool video, int64_t start, int64_t end, int64_t count, const std::string& first) {
    Finding x{"decoder error", true, start};
    const std::string what = video ? "picture" : "block of audio";
    const std::string whats = video ? "pictures" : "blocks of audio";
    x.text = count == 1
                 ? "the decoder met damage in the " + what + " at " + SecondsText(start) + " s"
                 : "the decoder met damage in " + std::to_string(count) + " " + whats +
                       (video ? " one after another" : "") + ", from " + SecondsText(start) +
                       " s to " + SecondsText(end) + " s";
    x.text += (video ? ", and concealed it (" : " (") + first + ")";
    x.detail = {{"stream_type", video ? "video" : "audio"},
                {video ? "pictures" : "blocks", count},
                {"start", Secs(start)},
                {"end", Secs(end)},
                {"logged", first}};
    report->findings.push_back(std::move(x));
  };
  const auto pictured = Damaged(lines, kDamagedPicture);
  for (auto it = pictured.begin(); it != pictured.end();) {
    const int64_t start = it->first;
    const std::string first = it->second;
    int64_t end = start, count = 1, at = index(start);
    for (++it; it != pictured.end() && at >= 0 && index(it->first) == at + 1; ++it, ++count)
      end = it->first, ++at;
    add(true, start, end, count, first);
  }
  const auto heard = Damaged(lines, kDamagedAudio);
  for (auto it = heard.begin(); it != heard.end();) {
    const int64_t start = it->first;
    const std::string first = it->second;
    int64_t end = start, count = 1;
    for (++it; it != heard.end() && it->first - end < kHnsPerSecond; ++it, ++count) end = it->first;
    add(false, start, end, count, first);
  }
}

}  // namespace

int Check(const Options& options, const std::string& path, bool json) {
  Session session(options);
  const ImportResult r = session.TryOpen(path);
  if (r != kImportDone) throw Failure(kExitPlugin, session.OpenFailure(path, r), r);
  const auto video = Video(session.file());
  const auto audio = Audio(session.file());
  const FileFacts facts = ReadFacts(path, true);
  const auto vChoice = video ? ChosenStream(facts, "video") : std::nullopt;
  const auto aChoice = audio ? ChosenStream(facts, "audio") : std::nullopt;

  Report report;
  // The data's end bounds the pass, a second past it allowed for rounding; the header's length
  // where the data could not be walked.
  const int64_t end = (facts.scanned     ? std::max(facts.data.end, facts.header.headerDuration)
                       : facts.described ? facts.header.headerDuration
                                         : INT64_MAX / 2) +
                      kHnsPerSecond;
  std::vector<int64_t> pictures;
  if (vChoice && facts.scanned)
    if (const auto* data = facts.data.ByNumber(vChoice->number))
      for (const auto& o : data->objects) pictures.push_back(o.time);
  Decode(session, options, video, audio, end, pictures, &report);
  DecoderErrors(session.TakeTrace(), pictures, &report);
  if (facts.scanned) {
    DamagedPackets(facts, &report);
    StrayStamps(facts, &report);
    Cut(facts, &report);
    Gaps(facts, aChoice, &report);
    Holds(facts, vChoice, &report);
  }
  Lengths(video, audio, &report);
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.time < b.time; });
  const int status = report.damaged() ? kExitDamaged : kExitOk;

  if (json) {
    Json findings = Json::array();
    for (const auto& x : report.findings) {
      Json j = {{"kind", x.kind}, {"damage", x.damage}};
      if (x.time >= 0) j["time"] = Secs(x.time);
      j["text"] = x.text;
      for (const auto& [k, v] : x.detail.items()) j[k] = v;
      findings.push_back(j);
    }
    Json out = {{"filename", path},
                {"status", status},
                {"damaged", report.damaged()},
                {"frames_checked", report.framesChecked},
                {"frames_failed", report.frameFailures},
                {"audio_frames_checked", report.audioChecked},
                {"audio_blocks_failed", report.audioFailures},
                {"packets", facts.data.packets},
                {"findings", findings}};
    if (facts.playlist)
      out["playlist_entry"] = facts.media.empty() ? Json(nullptr) : Json(facts.media);
    if (!facts.described && !facts.error.empty()) out["header_error"] = facts.error;
    if (facts.described && !facts.scanned) out["data_error"] = facts.scanError;
    PrintJson(out);
    return status;
  }
  std::cout << path << ": " << report.framesChecked << " frames and " << report.audioChecked
            << " audio sample frames decoded, " << facts.data.packets << " data packets read\n";
  if (facts.playlist && !facts.media.empty())
    std::cout << "  a playlist of \"" << facts.media << "\"\n";
  if (!facts.described && !facts.error.empty())
    std::cout << "  the header cannot be read: " << facts.error << "\n";
  if (facts.described && !facts.scanned)
    std::cout << "  the data cannot be walked: " << facts.scanError << "\n";
  // Each kind of note listed up to kListed times, then counted; damage always in full.
  std::map<std::string, size_t> shown, hidden;
  for (const auto& x : report.findings) {
    if (!x.damage && ++shown[x.kind] > kListed) {
      ++hidden[x.kind];
      continue;
    }
    std::cout << "  " << (x.time >= 0 ? At(x.time) : std::string("whole file")) << "  "
              << (x.damage ? "DAMAGE " : "note   ") << x.kind << ": " << x.text << "\n";
  }
  for (const auto& [kind, count] : hidden)
    std::cout << "  ... and " << count << " more of kind " << kind << " (all in --json)\n";
  std::cout << (report.damaged() ? "damaged" : "clean") << "\n";
  return status;
}

}  // namespace tool
