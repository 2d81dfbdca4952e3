// What an ASF file says about itself and what its data holds, for a program to show a person:
// the header's descriptive objects (tags, languages, codecs, markers, script commands) and one
// pass over the data packets (pictures' times, damaged packets, where the data ends). Plain
// types only: programs that see this header see nothing else of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace asfinfo {

struct Tag {
  std::string object;    // "content description", "extended content description", "metadata", ...
  uint16_t stream = 0;   // 0: the whole file
  std::string language;  // the language list's tag ("en-us"), empty when none
  std::string name;      // as the file names it ("WM/AlbumTitle", "Title")
  std::string value;     // text; numbers in decimal; a boolean as 0 or 1; bytes as "(N bytes)"
};

struct Picture {     // an attached picture (WM/Picture): described, not copied
  std::string type;  // "front cover", ...
  std::string mime;
  std::string description;
  uint64_t bytes = 0;
};

struct Marker {
  int64_t time = 0;  // 100-ns units from the presentation's start
  std::string name;
};

struct ScriptCommand {
  int64_t time = 0;  // 100-ns units from the presentation's start
  std::string type;  // "URL", "FILENAME", "TEXT", ...
  std::string command;
};

struct Stream {
  int index = 0;        // position in the header, as FFmpeg counts streams
  uint16_t number = 0;  // the file's own stream number
  std::string kind;     // "video", "audio", "script", "image", "file transfer", "binary", "unknown"
  std::string codecName;         // FFmpeg's short name of the codec ("wmv2"), empty when unknown
  std::string codecLongName;     // FFmpeg's long name ("Windows Media Video 8")
  std::string codecTag;          // four-character code or "0x0161"
  uint32_t bitrate = 0;          // the bitrate records' (else the extended properties'), as the
                                 // engine takes it; 0 when the header states none
  uint32_t dataBitrate = 0;      // the extended stream properties' data bitrate, 0 when none
  uint32_t measuredBitrate = 0;  // from the data: payload bytes over the stream's span
  bool encrypted = false;
  int32_t width = 0, height = 0;          // video
  uint32_t channels = 0, sampleRate = 0;  // audio
  uint32_t bitsPerSample = 0, bytesPerSecond = 0;
  int64_t frameTime = 0;  // stated average time per frame, 100-ns units, 0 when not stated
  std::string language;   // the language list's tag, empty when none
  std::string name;       // stream name of the extended stream properties, empty when none
};

struct Description {
  uint64_t fileSize = 0;        // bytes on disk
  uint64_t statedFileSize = 0;  // as the file properties object says
  uint64_t statedPackets = 0;
  int64_t headerDuration = 0;  // play duration less preroll, 100-ns units
  int64_t prerollMs = 0;
  uint32_t maxBitrate = 0;
  bool broadcast = false, seekable = false, indexed = false;
  bool encrypted = false;
  std::string encryption;  // why, in words
  std::vector<Stream> streams;
  std::vector<std::string> codecs;  // the codec list's entries: "Windows Media Audio 9.2: 64 kbps"
  std::vector<Tag> tags;
  std::vector<Picture> pictures;
  std::vector<Marker> markers;
  uint64_t scriptCommandCount = 0;
  std::vector<ScriptCommand> scriptCommands;  // the first kMaxScriptCommands
  static constexpr size_t kMaxScriptCommands = 16;

  const Stream* ByNumber(uint16_t number) const {
    for (const auto& s : streams)
      if (s.number == number) return &s;
    return nullptr;
  }
};

// Reads the header of the file at `path` (UTF-8 bytes). False with `error` set when it is not
// an ASF file or its header cannot be parsed.
bool Describe(const std::string& path, Description* out, std::string* error);

// One media object (a picture, a block of audio) as the data packets carry it.
struct Object {
  int64_t time = 0;  // presentation time, 100-ns units from the presentation's start
  uint32_t bytes = 0;
  bool key = false;
};

// A run of data packets that do not parse.
struct Damage {
  uint64_t offset = 0;  // byte offset of the first
  uint64_t packets = 0;
  int64_t after = -1, before = -1;  // the last time before it and the first after it, -1: none
  struct Lost {
    uint16_t stream = 0;
    uint32_t objects = 0;  // media objects whose numbers the run skips
    int64_t nextKey = -1;  // video: the first key picture after the run, -1: none
  };
  std::vector<Lost> lost;
};

struct DataScan {
  uint64_t packetSize = 0;
  uint64_t packets = 0;  // whole packets the file holds
  uint64_t dataEnd = 0;  // byte offset where the last whole packet ends
  bool cut = false;      // the file ends before the data the header states
  std::vector<Damage> damage;
  struct StreamData {
    uint16_t number = 0;
    std::vector<Object> objects;  // in presentation order
    uint64_t bytes = 0;
  };
  std::vector<StreamData> streams;
  int64_t end = 0;  // the latest presentation time the data holds, plus that object's length
  // Payloads stamped more than a minute past the header's length (damage the packet parse does
  // not see), left out of the times above; the byte offset of the packet of the first, -1: none.
  uint64_t strayStamps = 0;
  int64_t firstStray = -1;
  // Commands a script stream carries in its data (type and command, as UTF-16 text each).
  uint64_t streamCommandCount = 0;
  std::vector<ScriptCommand> streamCommands;  // the first Description::kMaxScriptCommands

  const StreamData* ByNumber(uint16_t number) const {
    for (const auto& s : streams)
      if (s.number == number) return &s;
    return nullptr;
  }
};

// Walks every data packet of the file once. False with `error` set when the file cannot be read
// or its header gives no packet size to walk by.
bool ScanData(const std::string& path, Description* description, DataScan* out, std::string* error);

}  // namespace asfinfo
