// `info` and `formats`: what the host learns about a file and about the plug-in.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "resources/resource_reader.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// The host's numbers under the record's own names (rate, scale, frames), beside the forms
// ffprobe gives the same facts.
nlohmann::ordered_json VideoJson(const VideoFacts& v) {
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
  return {{"channels", a.channels},
          {"sample_rate", a.sampleRate},
          {"sample_fmt", "fltp"},  // what the host is given: one float buffer per channel
          {"source_sample_fmt", SampleFormatName(a.sampleType)},
          {"frames", a.frames},
          {"duration", a.sampleRate > 0 ? double(a.frames) / a.sampleRate : 0.0}};
}

// Four-character code as its letters, most significant byte first.
std::string FourCC(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((code >> shift) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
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

void PrintJsonError(const Failure& failure) { PrintJson({{"error", ErrorJson(failure)}}); }

int Info(const Options& options, const std::string& path, bool json) {
  Session session(options);
  const ImportResult r = session.TryOpen(path);
  std::optional<VideoFacts> video;
  std::optional<AudioFacts> audio;
  if (r == kImportDone) {
    video = Video(session.file());
    audio = Audio(session.file());
  }
  if (json) {
    nlohmann::ordered_json out = {
        {"format", {{"filename", path}}},
        {"host",
         {{"result", r},
          {"video", video ? VideoJson(*video) : nlohmann::ordered_json(nullptr)},
          {"audio", audio ? AudioJson(*audio) : nlohmann::ordered_json(nullptr)}}}};
    if (r != kImportDone) {
      const Failure failure(kExitPlugin, session.OpenFailure(path, r), r);
      out["error"] = ErrorJson(failure);
      PrintJson(out);
      std::cerr << "tarnwick: " << failure.what() << "\n";
      return failure.exit;
    }
    PrintJson(out);
    return kExitOk;
  }
  if (r != kImportDone) throw Failure(kExitPlugin, session.OpenFailure(path, r), r);

  std::cout << "File:   " << path << "\n";
  if (video) {
    const auto& v = *video;
    std::cout << "Video:  " << v.width << " x " << v.height << " pixels, pixel aspect " << v.aspectX
              << ":" << v.aspectY << "\n"
              << "        " << v.fps() << " frames per second (rate " << v.rate << " / scale "
              << v.scale << "), " << v.frames << " frames (" << Seconds(v.FrameSeconds(v.frames))
              << ")\n"
              << "        " << v.ticksPerFrame << " host ticks per frame ("
              << hostkit::kTicksPerSecond << " per second)\n";
  } else {
    std::cout << "Video:  none\n";
  }
  if (audio) {
    const auto& a = *audio;
    std::cout << "Audio:  " << a.channels << (a.channels == 1 ? " channel, " : " channels, ")
              << a.sampleRate << " Hz, "
              << "delivered as 32-bit float (the reader gives the plug-in "
              << SampleTypeName(a.sampleType) << ")\n"
              << "        " << a.frames << " sample frames ("
              << Seconds(a.sampleRate > 0 ? double(a.frames) / a.sampleRate : 0) << ")\n";
  } else {
    std::cout << "Audio:  none\n";
  }
  return kExitOk;
}

int Formats(const Options& options) {
  Session session(options);
  std::cout << "Plug-in: " << session.pluginPath() << "\n";
  // The host enumerates formats by index until the plug-in says there are no more.
  constexpr int kMaxFormats = 64;
  int index = 0;
  for (; index < kMaxFormats; ++index) {
    FormatDescriptionRecord record{};
    const ImportResult r = session.host().DescribeFormat(index, &record);
    if (r == kImportBadIndex) break;
    if (r != kImportDone) {
      throw Failure(kExitPlugin, "describing format " + std::to_string(index) + ": " +
                                     ResultMessage(Request::Describe, r));
    }
    std::vector<std::string> extensions;
    const char* p = record.extensions;
    const char* end = p + sizeof record.extensions;
    while (p < end && *p != '\0') {
      extensions.push_back(Field(p, size_t(end - p)));
      p += extensions.back().size() + 1;
    }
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
      const uint32_t code = uint32_t(res->bytes[2]) | uint32_t(res->bytes[3]) << 8 |
                            uint32_t(res->bytes[4]) << 16 | uint32_t(res->bytes[5]) << 24;
      std::cout << " (" << FourCC(code) << ")";
    }
    std::cout << "\n";
  }
  return kExitOk;
}

}  // namespace tool
