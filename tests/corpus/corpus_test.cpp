// Every file of the shared corpus (files other projects' test suites hold, and fuzz finds) as a
// user meets it: what `tarnwick info` tells against ffprobe, and every frame slot in sequential,
// random and reverse order against FFmpeg's own decode of the video stream, each slot mapped to
// the decoded frame on screen at its time, and random and reverse order against sequential
// playback slot by slot; or a clean failure for a file nothing can play.
// The audio samples are compared by the audio suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "run.h"
#include "tests/media/media.h"
#include "wide/wide.h"

namespace {

namespace fs = std::filesystem;

enum class Outcome { kPlays, kFails };
constexpr Outcome kPlays = Outcome::kPlays;
constexpr Outcome kFails = Outcome::kFails;

// How the table's timeline takes FFmpeg's frame times, where FFmpeg's are plainly not the file's.
enum class Timeline {
  kPlayer,  // as a player gives them: a frame stamped no later than the one before follows it
  // A frame stamped no later than one before it in decode order (a run of packets repeated or
  // stamped back) has no slot of its own: the stamps that run on say where pictures go.
  kStampsRunOn,
  // The stamps from the first frame's on: a first stamp days past the start and the stated
  // length of a file of a few kilobytes is no time to wait for.
  kFromTheFirstFrame,
};

struct Row {
  const char* file;  // under the corpus folder
  Outcome outcome;
  bool video;                  // the host is offered video
  bool audio;                  // and audio
  const char* waitsFor;        // work not in yet that this row needs, or null
  const char* what;            // what the file is
  const char* says = nullptr;  // for a file that fails: words of the reason the program gives
  Timeline timeline = Timeline::kPlayer;
};

// One row per file. A row that names `waitsFor` states the expectation that is right, but misses
// it until that work is merged: its checks run and are reported, and the row passes only while
// they still find a fault. Once they find none the row fails, asking for `waitsFor` to go.
const Row kCorpus[] = {
    {"CWE-835.wma", kFails, false, false, nullptr,
     "a header object of size 0, crafted to loop a parser for ever: fails fast",
     "is smaller than an object's own 24 bytes"},
    {"asf.wma", kPlays, false, true, nullptr, "WMA 2 stereo 44.1 kHz, a truncated download"},
    {"elephant.asf", kPlays, true, true, nullptr,
     "MS-MPEG4 v3 160x120 with dropped frames, WMA 2 mono 8 kHz"},
    {"lossless.wma", kPlays, false, true, nullptr, "WMA Lossless stereo 44.1 kHz"},
    {"malformed-header-size-understated.wma", kFails, false, false, nullptr,
     "header size 3,852 bytes short: FFmpeg cannot open it either", "no data object follows"},
    {"mp3-in-asf-with-binary-stream.asf", kPlays, false, true, nullptr,
     "MP3 beside a binary stream: an audio file"},
    {"mp3-in-asf-with-jfif-image-stream.wma", kPlays, false, true, nullptr,
     "MP3 beside a JFIF still-image stream: an audio file"},
    {"silence-1.wma", kPlays, false, true, nullptr, "WMA 2 stereo 48 kHz"},
    {"wmav2-five-audio-languages-marker.wma", kPlays, false, true, nullptr,
     "five WMA 2 language streams and a marker object"},
    {"wmv1-208x160-vfr-par40x39-moviemaker.wmv", kPlays, true, true, nullptr,
     "WMV 7 with variable frame spacing, WMA 2"},
    {"wmv2-160x112-wmavoice-8k.wmv", kPlays, true, true, nullptr,
     "WMV 8 with long dropped-frame gaps and a key frame that depends on earlier frames, "
     "WMA Voice"},
    {"wmv3-320x240-15fps-wmav2-mono16k-95s.wmv", kPlays, true, true, nullptr,
     "WMV 9 15 fps, 95 s with gaps, WMA 2 mono 16 kHz"},
    {"wmv3-640x480-sparse-frames-every-3s.wmv", kPlays, true, true, nullptr,
     "WMV 9 stated at 30 fps with one frame every 3 s, WMA 2"},
    {"wvc1-120x80-streamed-markers-command-stream.wmv", kPlays, true, false, nullptr,
     "VC-1 Advanced 120x80 beside a script-command stream"},
    {"wvc1-480x272-bframes-wmapro-stereo.wmv", kPlays, true, true, nullptr,
     "VC-1 Advanced with B-frames, WMA Pro stereo"},
    // After 18.3 s the file repeats a run of packets stamped from 15.9 s (a second key frame at
    // 17.133 s among them), and its packets lie off the header's packet grid (bytes inserted).
    // The table holds the stamps' timeline: a picture stamped back has no slot of its own, and
    // the slots from 18.3 s to 24.7 s show the picture of 18.3 s, however they are reached.
    {"found/hang-frames-21M.wmv", kPlays, true, true, nullptr,
     "fuzz find: one video payload stamped 1,459,642 s, a run of packets repeated", nullptr,
     Timeline::kStampsRunOn},
    {"found/hang-frames-55k.wmv", kPlays, true, true, nullptr,
     "fuzz find: a stray stamp of 5,046.971 s among the first second's frames"},
    {"wmalossless-44k-stereo-1s.wma", kPlays, false, true, nullptr,
     "WMA Lossless stereo 44.1 kHz, 1 s, variable frames per packet"},
    {"wmv2-640x356-wmav2-lavf56-0.1s.asf", kPlays, true, true, nullptr,
     "one WMV 8 key frame and 0.1 s of WMA 2, from an FFmpeg muxer of 2014"},
    {"wmv3-320x240-wmav2-32k-1s-wmfsdk11.wmv", kPlays, false, true, nullptr,
     "declares WMV 9 video, but every packet is WMA 2 audio: an audio file"},
    {"wmv2-320x240-x8intra-wmav2-16k-35s.wmv", kPlays, true, true, nullptr,
     "WMV 8 with X8 intra frames, WMA 2, 35 s"},
    {"wmapro9-cbr-96k-7.1-24bit.wma", kPlays, false, true, nullptr,
     "WMA Pro 9 in 7.1 at 96 kHz, 24-bit: the two extra speakers mixed into six"},
    {"found/undelivered-last-frame.wmv", kPlays, true, true, nullptr,
     "fuzz find: the open counts a last frame that a fetch cannot deliver"},
    {"found/undelivered-frame-132.wmv", kPlays, true, true, nullptr,
     "fuzz find: the open counts frame 132 of 234, which a fetch cannot deliver"},
    // Its video stamps run on to 17.4 s, then back to 1.1 s over a run of packets without a key
    // frame of its own (damage). FFmpeg's timeline as a player gives it moves those 25 pictures on
    // after 17.4 s, to 24.3 s; the stamps say the presentation ends at 17.4 s, and the row holds
    // that: every slot to there shows the picture stamped last at or before it.
    {"found/undelivered-audio-at-65536.wmv", kPlays, true, true, nullptr,
     "fuzz find: an audio length whose read at sample frame 65,536 fails", nullptr,
     Timeline::kStampsRunOn},
    // One picture, stamped twelve days in: far past the preroll and the stated length of a 7 KB
    // file. FFmpeg's timeline keeps the stamp, twelve days of nothing before the picture; the
    // row holds the file starting where its data does, one slot showing FFmpeg's one picture.
    {"found/too-long-3.3M-frames.wmv", kPlays, true, false, nullptr,
     "fuzz find: a 7 KB file that opens as 3,308,253 frames", nullptr,
     Timeline::kFromTheFirstFrame},
    {"found/simple-index-past-end.wmv", kPlays, true, true, nullptr,
     "a real VC-1 file whose simple index entries point past the end of the file"},
};

fs::path CorpusDir() { return fs::path(testmedia::Corpus(".")).lexically_normal(); }

// A picture's hash: the first 8 bytes of the MD5 of its BGRA bytes, as FFmpeg's framemd5 gives
// it for each frame it decodes (the frames are not kept: long files decode to gigabytes).
uint64_t Hash(const std::vector<uint8_t>& bytes) {
  uint8_t md5[16];
  av_md5_sum(md5, bytes.data(), bytes.size());
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | md5[i];
  return h;
}

// The same of the hexadecimal MD5 ending a framemd5 line.
uint64_t HashOfLine(const std::string& line) {
  const size_t comma = line.rfind(',');
  return comma == std::string::npos
             ? 0
             : std::stoull(line.substr(line.find_first_not_of(' ', comma + 1), 16), nullptr, 16);
}

// FFmpeg's decode of the first video stream: a hash per frame (the frames are not kept: long
// files decode to gigabytes) and each frame's time, 100-ns units, on the timeline a player
// gives them: a frame with no time (the last of a stream with B-frames), one stamped no later
// than the frame before (frames leave the decoder in the order they are shown) and one stamped
// past `end` (a stray stamp is not a time) each follow the frame before by the usual step. What
// FFmpeg decodes before a stream's first key frame, from no picture at all, is no picture of
// the file.
struct Truth {
  std::vector<int64_t> times;
  std::vector<uint64_t> hashes;
  std::vector<bool> guessed;  // the time is not the frame's own: where it begins is not known
  // The latest stamp of the stream's packets up to `end` (-1: none): packets after the last
  // picture that give none (damaged ones) still hold the stream's time, that picture on screen.
  int64_t lastPacket = -1;
};

Truth DecodeTruth(const std::string& path, int width, int height, int64_t end, Timeline timeline) {
  const std::string probed =
      testmedia::AnswerOf(path,
                          "ffprobe -v error -select_streams v:0 -show_entries "
                          "frame=key_frame,best_effort_timestamp_time -of csv=p=0 {in} > {out}");
  std::vector<int64_t> stamps;
  std::vector<bool> keys;
  std::istringstream lines(probed);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::string stamp = line.substr(comma + 1);
    keys.push_back(line.substr(0, comma) == "1");
    stamps.push_back(stamp == "N/A" ? -1 : std::llround(std::stod(stamp) * 1e7));
  }
  std::vector<uint64_t> hashes;
  const size_t frameBytes = size_t(width) * size_t(height) * 4;
  std::istringstream framed(testmedia::AnswerOf(
      path,
      "ffmpeg -nostdin -v error -i {in} -map 0:v:0 -fps_mode passthrough -pix_fmt bgra "
      "-f framemd5 -y {out} || true"));
  for (std::string line; std::getline(framed, line);) {
    // "stream, dts, pts, duration, size, md5": whole pictures only, as a read of the raw
    // pictures would take them.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && std::getline(fields, field, ','); ++i) {
    }
    if (std::stoull(field) == frameBytes) hashes.push_back(HashOfLine(line));
  }
  Truth t;
  const std::string packets =
      testmedia::AnswerOf(path,
                          "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of "
                          "csv=p=0 {in} > {out}");
  std::istringstream packetLines(packets);
  std::vector<int64_t> packetTimes;
  for (std::string line; std::getline(packetLines, line);) {
    if (line.empty() || line == "N/A") continue;
    const int64_t time = std::llround(std::stod(line) * 1e7);
    packetTimes.push_back(time);
  }
  if (hashes.size() != stamps.size()) {
    t.hashes = hashes;  // the caller reports the mismatch
    t.times.assign(stamps.size(), 0);
    t.guessed.assign(stamps.size(), false);
    return t;
  }
  size_t first = size_t(std::find(keys.begin(), keys.end(), true) - keys.begin());
  if (first == keys.size()) first = 0;
  if (timeline == Timeline::kFromTheFirstFrame && first < stamps.size() && stamps[first] > 0) {
    const int64_t start = stamps[first];
    for (int64_t& time : stamps)
      if (time >= 0) time -= start;
    for (int64_t& time : packetTimes) time -= start;
  }
  for (int64_t time : packetTimes)
    if (time <= end) t.lastPacket = std::max(t.lastPacket, time);
  // The step: the stream's usual spacing, which one odd stamp does not move.
  std::vector<int64_t> steps;
  for (size_t i = first + 1; i < stamps.size(); ++i)
    if (stamps[i - 1] >= 0 && stamps[i] > stamps[i - 1]) steps.push_back(stamps[i] - stamps[i - 1]);
  std::sort(steps.begin(), steps.end());
  const int64_t step = steps.empty() ? 0 : steps[steps.size() / 2];
  for (size_t i = first; i < stamps.size(); ++i) {
    int64_t time = stamps[i];
    bool guessed = false;
    if (timeline == Timeline::kStampsRunOn && !t.times.empty() && time >= 0 &&
        time <= t.times.back())
      continue;
    if (!t.times.empty()) {
      const int64_t previous = t.times.back();
      guessed = time <= previous || time > end;
      if (guessed) time = previous + step;
    } else if (time < 0) {
      time = 0;
    }
    t.times.push_back(time);
    t.guessed.push_back(guessed);
    t.hashes.push_back(hashes[i]);
  }
  return t;
}

// The slots the plug-in reports: their count and rate, and the time it seeks to for slot n
// (rounded to 100 ns).
struct Slots {
  int64_t count = 0;
  uint64_t rate = 0, scale = 0;
  int64_t Start(int64_t n) const {
    const wide::U128 num = wide::U128(uint64_t(n)) * 10'000'000u * scale;
    return int64_t((num + rate / 2) / rate);
  }
};

// The frame on screen at slot n's time: the last one stamped at or before it (stamps run up to
// a millisecond late), the first before the first.
size_t FrameAt(const Truth& t, int64_t time) {
  size_t at = 0;
  for (size_t i = 0; i < t.times.size(); ++i)
    if (t.times[i] <= time + 10'000) at = i;
  return at;
}

using Problems = std::vector<std::string>;

// A file's frame count is believable when the slots end with the video: the last slot starts no
// later than one slot after the last frame's end, and no slot before the last frame is missing
// (two slots allowed for a last frame whose time is guessed).
void CheckLength(const Slots& s, const Truth& t, Problems* problems) {
  if (t.times.empty()) {
    problems->push_back("FFmpeg decodes no video frame");
    return;
  }
  std::vector<int64_t> steps;
  for (size_t i = 1; i < t.times.size(); ++i)
    if (t.times[i] > t.times[i - 1]) steps.push_back(t.times[i] - t.times[i - 1]);
  std::sort(steps.begin(), steps.end());
  const int64_t slot = s.Start(1);
  const int64_t last = t.times.back();
  const int64_t lastEnd =
      std::max(last, t.lastPacket) + std::max(steps.empty() ? 0 : steps[steps.size() / 2], slot);
  const int64_t span = s.Start(s.count);
  if (span > lastEnd + slot || span < last - 2 * slot)
    problems->push_back(std::to_string(s.count) + " frames reported (" +
                        std::to_string(double(span) / 1e7) + " s), but FFmpeg's " +
                        std::to_string(t.times.size()) + " frames end at " +
                        std::to_string(double(lastEnd) / 1e7) + " s");
}

// Every slot in `order` through the host kit on a fresh open, each against FFmpeg's frame and,
// when `played` holds sequential playback's pictures, against the one playback showed there:
// a slot shows one picture however it is reached. Gives each slot's picture.
std::vector<uint64_t> Walk(const std::string& path, const Slots& s, const Truth& t,
                           const std::string& name, const std::vector<int64_t>& order,
                           const std::vector<uint64_t>& played, Problems* problems) {
  std::vector<uint64_t> shown(size_t(s.count), 0);
  hostkit::Host host{&xImportEntry};
  host.SetCacheByteLimit(size_t(4) << 20);
  hostkit::File file(path);
  if (host.Startup() != kImportDone || host.Open(file) != kImportDone ||
      host.FileInfo(file) != kImportDone) {
    problems->push_back(name + ": the file does not open through the host kit");
    if (file.privateData) host.Close(file);
    host.Shutdown();
    return shown;
  }
  int faults = 0;
  for (int64_t n : order) {
    hostkit::FetchResult r = host.FetchFrame(file, n);
    std::string fault;
    if (r.result != kImportDone || !r.frame) {
      fault = "the fetch fails (" + std::to_string(r.result) + ")";
    } else {
      const uint64_t h = Hash(r.frame->Upright());
      shown[size_t(n)] = h;
      const size_t want = FrameAt(t, s.Start(n));
      bool ok = want < t.hashes.size() && t.hashes[want] == h;
      // Where a frame with a guessed time begins is not known: its neighbour before may still
      // be on screen, or it may already be.
      ok = ok || (t.guessed[want] && want > 0 && t.hashes[want - 1] == h) ||
           (want + 1 < t.hashes.size() && t.guessed[want + 1] && t.hashes[want + 1] == h);
      if (!played.empty() && played[size_t(n)] != h) {
        std::string was;
        for (size_t i = 0; i < t.hashes.size(); ++i)
          if (t.hashes[i] == played[size_t(n)]) was += " " + std::to_string(i);
        fault = "not the picture sequential playback shows (FFmpeg's frame" +
                (was.empty() ? std::string(" none") : was) + ")";
      }
      if (!ok) {
        fault += (fault.empty() ? "" : "; ") + std::string("not FFmpeg's frame ") +
                 std::to_string(want) + " (at " + std::to_string(double(t.times[want]) / 1e7) +
                 " s)";
        std::string same;
        for (size_t i = 0; i < t.hashes.size(); ++i)
          if (t.hashes[i] == h) same += " " + std::to_string(i);
        fault += same.empty() ? ", nor any other" : "; it is FFmpeg's frame" + same;
      }
    }
    if (!fault.empty() && ++faults <= 5)
      problems->push_back(name + " order, slot " + std::to_string(n) + ": " + fault);
  }
  if (faults > 5) problems->push_back(name + " order: " + std::to_string(faults) + " slots in all");
  host.Close(file);
  host.Shutdown();
  return shown;
}

const testmedia::StreamInfo* FirstOf(const std::vector<testmedia::StreamInfo>& streams,
                                     const std::string& type) {
  for (const auto& s : streams)
    if (s.codecType == type) return &s;
  return nullptr;
}

// Every sample frame of the audio length the open reports is delivered, in blocks, in order.
void CheckAudioDelivered(const std::string& path, Problems* problems) {
  constexpr uint32_t kBlock = 65536;
  hostkit::Host host{&xImportEntry};
  hostkit::File file(path);
  if (host.Startup() != kImportDone || host.Open(file) != kImportDone ||
      host.FileInfo(file) != kImportDone) {
    problems->push_back("the file does not open through the host kit for its audio");
  } else {
    const int64_t frames = file.info.audioFrames;
    for (int64_t at = 0; at < frames; at += kBlock) {
      const auto n = uint32_t(std::min<int64_t>(kBlock, frames - at));
      const hostkit::AudioResult r = host.ReadAudio(file, at, n);
      if (r.result != kImportDone || r.overrun) {
        problems->push_back("audio at sample frame " + std::to_string(at) + " of " +
                            std::to_string(frames) + " is not delivered (" +
                            std::to_string(r.result) + ")");
        break;
      }
    }
  }
  if (file.privateData) host.Close(file);
  host.Shutdown();
}

void CheckPlays(const Row& row, const std::string& path, Problems* problems) {
  const e2e::Ran info = e2e::Tarnwick({"info", path, "--json"});
  if (info.signaled || info.exit != 0) {
    problems->push_back("`tarnwick info` exits with " + std::to_string(info.exit) +
                        (info.signaled ? " (a crash)" : "") + ": " + info.err);
    return;
  }
  const nlohmann::json j = nlohmann::json::parse(info.out);
  const auto streams = testmedia::Probe(path);
  if (j["host"]["video"].is_null() == row.video)
    problems->push_back(row.video ? "no video is offered" : "video is offered");
  if (j["host"]["audio"].is_null() == row.audio)
    problems->push_back(row.audio ? "no audio is offered" : "audio is offered");
  if (row.audio && !j["host"]["audio"].is_null()) {
    bool found = false;
    for (const auto& s : streams)
      found |= s.codecType == "audio" &&
               j["host"]["audio"]["channels"] == std::min(s.channels, 6) &&
               j["host"]["audio"]["sample_rate"] == double(s.sampleRate);
    if (!found)
      problems->push_back("audio of " + j["host"]["audio"]["channels"].dump() + " channels at " +
                          j["host"]["audio"]["sample_rate"].dump() +
                          " Hz: ffprobe has no such stream");
  }
  if (row.audio && !j["host"]["audio"].is_null()) CheckAudioDelivered(path, problems);
  if (!row.video || j["host"]["video"].is_null()) return;

  const auto* video = FirstOf(streams, "video");
  const int width = j["host"]["video"]["width"], height = j["host"]["video"]["height"];
  if (!video || video->width != width || video->height != height) {
    problems->push_back("video of " + std::to_string(width) + "x" + std::to_string(height) +
                        ": ffprobe's is " +
                        (video ? std::to_string(video->width) + "x" + std::to_string(video->height)
                               : std::string("missing")));
    return;
  }
  Slots s;
  s.count = j["host"]["video"]["frames"];
  s.rate = j["host"]["video"]["rate"];
  s.scale = j["host"]["video"]["scale"];
  if (s.rate == 0 || s.scale == 0) {
    problems->push_back("the frame rate is " + std::to_string(s.rate) + "/" +
                        std::to_string(s.scale));
    return;
  }
  const Truth t = DecodeTruth(path, width, height, s.Start(s.count + 1), row.timeline);
  if (t.hashes.size() != t.times.size()) {
    problems->push_back("FFmpeg's decode gives " + std::to_string(t.hashes.size()) +
                        " frames for " + std::to_string(t.times.size()) + " frame times");
    return;
  }
  CheckLength(s, t, problems);
  // A walk of three orders over more slots than this takes hours: no real file of the corpus
  // comes near it.
  constexpr int64_t kMostSlotsWalked = 200'000;
  if (s.count > kMostSlotsWalked)
    problems->push_back(std::to_string(s.count) + " frames reported: more than the table walks");
  if (!problems->empty()) return;  // no walk over a length not believed

  std::vector<int64_t> order(size_t(s.count));
  std::iota(order.begin(), order.end(), 0);
  const std::vector<uint64_t> played = Walk(path, s, t, "sequential", order, {}, problems);
  std::shuffle(order.begin(), order.end(), std::mt19937(9));
  Walk(path, s, t, "random", order, played, problems);
  std::sort(order.rbegin(), order.rend());
  Walk(path, s, t, "reverse", order, played, problems);
}

// A file nothing can play fails the open, in the program (saying why) and through the host kit,
// without a crash.
void CheckFails(const Row& row, const std::string& path, Problems* problems) {
  const e2e::Ran info = e2e::Tarnwick({"info", path});
  if (info.signaled || info.exit != 1 || info.err.rfind("tarnwick: ", 0) != 0 ||
      (row.says && info.err.find(row.says) == std::string::npos))
    problems->push_back("`tarnwick info` exits with " + std::to_string(info.exit) +
                        (info.signaled ? " (a crash)" : "") + ", saying: " + info.err);
  hostkit::Host host{&xImportEntry};
  hostkit::File file(path);
  host.Startup();
  if (host.Open(file) == kImportDone) problems->push_back("the host kit's open succeeds");
  if (file.privateData) host.Close(file);
  host.Shutdown();
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.file; }

class CorpusFiles : public ::testing::TestWithParam<Row> {};

TEST_P(CorpusFiles, MeetsItsExpectation) {
  testmedia::UseCache(testmedia::TempDir("corpus-cache"));
  const Row& row = GetParam();
  const std::string path = (CorpusDir() / row.file).string();
  ASSERT_TRUE(fs::exists(path)) << path << " is in the table but not in the corpus";
  Problems problems;
  if (row.outcome == kPlays)
    CheckPlays(row, path, &problems);
  else
    CheckFails(row, path, &problems);
  if (!row.waitsFor) {
    for (const auto& p : problems) ADD_FAILURE() << row.file << ": " << p;
    return;
  }
  EXPECT_FALSE(problems.empty()) << row.file << " now meets its expectation: its row no longer "
                                 << "waits for " << row.waitsFor << ", clear `waitsFor`";
  for (const auto& p : problems)
    std::printf("[ waiting for %s ] %s: %s\n", row.waitsFor, row.file, p.c_str());
}

std::string RowName(const ::testing::TestParamInfo<Row>& p) {
  std::string n = p.param.file;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusFiles, ::testing::ValuesIn(kCorpus), RowName);

TEST(CorpusTable, HoldsEveryFileOfTheCorpus) {
  const fs::path dir = CorpusDir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " is missing";
  std::set<std::string> rows;
  for (const auto& r : kCorpus) rows.insert(r.file);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    const std::string name = entry.path().lexically_relative(dir).generic_string();
    EXPECT_TRUE(rows.count(name))
        << name << " has no row in kCorpus (tests/corpus/corpus_test.cpp); add one, e.g.\n"
        << "    {\"" << name << "\", kPlays, true, true, nullptr, \"what it is\"},\n"
        << "with kFails and the reason's words where nothing in it can be played";
  }
}

}  // namespace
