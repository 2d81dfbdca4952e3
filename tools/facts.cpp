#include "tools/facts.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "engine/playlist/chain.h"
#include "tools/tarnwick.h"
#include "wide/wide.h"

namespace tool {

namespace {

constexpr int64_t kHnsPerSecond = 10'000'000;
// Times a user writes are to the millisecond: half of one is allowed before a slot's start.
constexpr int64_t kTypedRounding = 5'000;
// A picture stamped up to a millisecond late still shows from its slot: encoders round stamps up.
constexpr int64_t kStampRounding = 10'000;

}  // namespace

FileFacts ReadFacts(const std::string& path, bool scanData) {
  FileFacts f;
  const auto chain = asxchain::MediaOf(hostkit::PathToUtf16(path));
  f.playlist = chain.playlist;
  if (f.playlist) {
    if (chain.media.empty()) return f;  // the plug-in's open says why
    f.media = hostkit::PathFromUtf16(chain.media);
#ifdef _WIN32
    // The engine joins a playlist's folder and its entry with '/': name it as Windows does.
    std::replace(f.media.begin(), f.media.end(), '/', '\\');
#endif
  }
  const std::string& media = f.playlist ? f.media : path;
  f.described = asfinfo::Describe(media, &f.header, &f.error);
  if (f.described && scanData)
    f.scanned = asfinfo::ScanData(media, &f.header, &f.data, &f.scanError);
  return f;
}

std::string TagName(const std::string& asfName) {
  static const std::map<std::string, std::string> kNames = {
      {"Title", "title"},
      {"Author", "artist"},
      {"Copyright", "copyright"},
      {"Description", "comment"},
      {"Rating", "rating"},
      {"WM/AlbumTitle", "album"},
      {"WM/AlbumArtist", "album_artist"},
      {"WM/Composer", "composer"},
      {"WM/Genre", "genre"},
      {"WM/TrackNumber", "track"},
      {"WM/PartOfSet", "disc"},
      {"WM/Publisher", "publisher"},
      {"WM/EncodedBy", "encoded_by"},
      {"WM/EncodingSettings", "encoder"},
      {"WM/Tool", "encoder"},
      {"WM/Language", "language"},
      {"WM/OriginalFilename", "filename"},
  };
  const auto it = kNames.find(asfName);
  return it == kNames.end() ? asfName : it->second;
}

int64_t Timing::SlotTime(int64_t n) const {
  if (rate == 0) return 0;
  return int64_t(
      wide::MulDiv(uint64_t(std::max<int64_t>(n, 0)), uint64_t(scale) * kHnsPerSecond, rate));
}

int64_t Timing::SlotAt(int64_t time) const {
  if (scale == 0) return 0;
  return int64_t(
      wide::MulDiv(uint64_t(std::max<int64_t>(time, 0)), rate, uint64_t(scale) * kHnsPerSecond));
}

int64_t Timing::PictureAt(int64_t time) const {
  if (pictures.empty()) return -1;
  const auto after = std::upper_bound(pictures.begin(), pictures.end(), time + kStampRounding);
  return after == pictures.begin() ? 0 : int64_t(after - pictures.begin()) - 1;
}

Timing::Hold Timing::LongestHold(int64_t end) const {
  Hold best;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const int64_t next = i + 1 < pictures.size() ? pictures[i + 1] : std::max(end, pictures[i]);
    if (next - pictures[i] > best.length) best = {pictures[i], next - pictures[i], int64_t(i)};
  }
  return best;
}

std::optional<int64_t> ParseTime(const std::string& text) {
  // Fields of digits separated by ':' (at most hours, minutes, seconds), the last with up to
  // seven decimals; "s" after a lone seconds field.
  std::string body = text;
  const bool suffix = !body.empty() && body.back() == 's';
  if (suffix) body.pop_back();
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t colon; (colon = body.find(':', start)) != std::string::npos; start = colon + 1)
    fields.push_back(body.substr(start, colon - start));
  fields.push_back(body.substr(start));
  if (fields.size() > 3 || (suffix && fields.size() != 1) || (!suffix && fields.size() == 1))
    return std::nullopt;
  int64_t whole = 0;
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.empty() || f.size() > 6 || f.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const int64_t v = std::stoll(f);
    if (i > 0 && v >= 60) return std::nullopt;  // minutes of an hour
    whole = whole * 60 + v;
  }
  const std::string& last = fields.back();
  const size_t dot = last.find('.');
  const std::string seconds = last.substr(0, dot);
  const std::string decimals = dot == std::string::npos ? "" : last.substr(dot + 1);
  if (seconds.empty() || seconds.size() > 9 || decimals.size() > 7 ||
      (dot != std::string::npos && decimals.empty()) ||
      (seconds + decimals).find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int64_t s = std::stoll(seconds);
  if (fields.size() > 1 && s >= 60) return std::nullopt;
  int64_t fraction = 0;
  for (size_t i = 0; i < 7; ++i)
    fraction = fraction * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);
  return ((whole * 60 + s) * kHnsPerSecond + fraction);
}

int64_t SlotForTime(int64_t hns, uint32_t rate, uint32_t scale) {
  Timing t;
  t.rate = rate;
  t.scale = scale;
  return t.SlotAt(hns + kTypedRounding);
}

// Both round to the nearest millisecond: a time written back names the slot it was printed for.
std::string SecondsText(int64_t hns) {
  const long long ms = static_cast<long long>((std::abs(hns) + 5'000) / 10'000);
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%03lld", hns < 0 ? "-" : "", ms / 1000, ms % 1000);
  return text;
}

std::string ClockText(int64_t hns) {
  const long long ms = static_cast<long long>((std::max<int64_t>(0, hns) + 5'000) / 10'000);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3'600'000, ms / 60'000 % 60,
                ms / 1000 % 60, ms % 1000);
  return text;
}

}  // namespace tool
