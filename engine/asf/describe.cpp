/*
 * Builds a description of an ASF file in two passes. Describe loads the header object into memory,
 * walks its nested objects and hands each recognised body to a handler, which adds to the result
 * through one shared Walk. Languages, names and bitrates are joined to their streams and tags only
 * after that walk, because objects may come in any order; then the objects behind the data are
 * searched for an index. ScanData reads the packets themselves for times, sizes, damage and script
 * commands. It needs the Description that Describe filled, and writes measured bitrates back into
 * it.
 */
#include "engine/asf/describe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/asf/cursor.h"
#include "engine/asf/guids.h"
#include "engine/asf/header.h"
#include "engine/asf/packet.h"
#include "engine/os/os.h"
#include "platform/utf16/utf16.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace asfinfo {
namespace {

using wmsdk::engine::Cursor;
// ASF counts in 100-ns units here, so one millisecond is 10,000 of them.
constexpr int64_t kHnsPerMs = 10'000;
constexpr size_t kMaxCommand = 1 << 20;  // a script command is a line of text, not megabytes
constexpr int64_t kStrayHns = 60 * 10'000'000LL;  // a minute past the header's length

constexpr GUID kContentDescription = com::Guid("75B22633-668E-11CF-A6D9-00AA0062CE6C");
constexpr GUID kExtendedContentDescription = com::Guid("D2D0A440-E307-11D2-97F0-00A0C95EA850");
constexpr GUID kCodecList = com::Guid("86D15240-311D-11D0-A3A4-00A0C90348F6");
constexpr GUID kScriptCommand = com::Guid("1EFB1A30-0B62-11D0-A39B-00A0C90348F6");
constexpr GUID kMarker = com::Guid("F487CD01-A951-11CF-8EE6-00C00C205365");
constexpr GUID kLanguageList = com::Guid("7C4346A9-EFE0-4BFC-B229-393EDE415C85");
constexpr GUID kSimpleIndex = com::Guid("33000890-E5B1-11CF-89F4-00A0C90349CB");
constexpr GUID kIndex = com::Guid("D6E229D3-35DA-11D1-9034-00A0C90349BE");

// unique_ptr does not call its deleter on null, so a File holding a failed open never reaches
// fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The position is absolute, so callers need not track where an earlier read left the stream. A
// short read counts as a failure.
bool ReadAt(FILE* f, uint64_t at, void* into, size_t size) {
  return fseeko(f, off_t(at), SEEK_SET) == 0 && std::fread(into, 1, size, f) == size;
}

// `bytes` bytes of UTF-16LE text, up to its terminator, as UTF-8.
std::string Text(Cursor& c, uint64_t bytes) {
  std::u16string s;
  // The text is read through a second cursor while `c` skips the whole field, so an early
  // terminator does not leave `c` in the middle of it. When the field is longer than what is left,
  // `c` fails but the part that was there is still returned; callers that must not keep it test
  // c.ok().
  Cursor t(c.here(), size_t(std::min<uint64_t>(bytes, c.left())));
  c.Skip(bytes);
  // An odd last byte is ignored: a field of 5 bytes gives two units, at 0 and 2, and stops at 4.
  for (uint64_t k = 0; k + 1 < bytes && t.ok(); k += 2) {
    const char16_t ch = char16_t(t.U16());
    if (ch == u'\0') break;
    s.push_back(ch);
  }
  return utf16::ToBytes(s);
}

// UTF-16LE text up to its zero (or the end of `c`), as UTF-8.
std::string ZText(Cursor& c) {
  std::u16string s;
  // The terminator is consumed, so a second call reads the next string. Running out of bytes ends
  // the text without failing the cursor.
  while (c.left() >= 2) {
    const char16_t ch = char16_t(c.U16());
    if (ch == u'\0') break;
    s.push_back(ch);
  }
  return utf16::ToBytes(s);
}

// A value of the extended content description or a metadata record, as text. Booleans are 4
// bytes in the one and 2 in the other; both read by their length.
std::string Value(uint16_t type, Cursor d, uint32_t size) {
  // `d` is a copy bounded to the value, so a value shorter than its type needs reads as zero and
  // never takes bytes from the next record.
  switch (type) {
    case 0:
      return Text(d, size);
    case 2:
      // Le fails as a whole when asked for more than is left, so the width follows the stated
      // size. A size of 0 reads nothing and gives "0".
      return d.Le(int(std::min<uint32_t>(size, 4))) ? "1" : "0";
    case 3:
      return std::to_string(d.U32());
    case 4:
      return std::to_string(d.U64());
    case 5:
      return std::to_string(d.U16());
    case 6:
      return size >= 16 ? com::GuidToString(d.Guid()) : "";
    default:
      return "(" + std::to_string(size) + " bytes)";
  }
}

// The position in this table is the type byte of a picture, so the order must stay: 3 is "front
// cover", 20 the last, and 21 is shown as "type 21".
constexpr const char* kPictureTypes[] = {"other",
                                         "file icon",
                                         "other file icon",
                                         "front cover",
                                         "back cover",
                                         "leaflet",
                                         "media",
                                         "lead artist",
                                         "artist",
                                         "conductor",
                                         "band",
                                         "composer",
                                         "lyricist",
                                         "recording location",
                                         "during recording",
                                         "during performance",
                                         "movie screen capture",
                                         "bright coloured fish",
                                         "illustration",
                                         "band logotype",
                                         "publisher logotype"};

// WM/Picture: type, size, MIME type and description; the picture's bytes stay in the file.
Picture ReadPicture(Cursor d) {
  Picture p;
  const uint8_t type = d.U8();
  p.type = type < std::size(kPictureTypes) ? kPictureTypes[type] : "type " + std::to_string(type);
  p.bytes = d.U32();
  p.mime = ZText(d);
  p.description = ZText(d);
  return p;
}

// What the handlers share during the walk. The side lists hold facts that may refer to a stream or
// language not yet read. Tags are noted by index, since a pointer would break when the vector
// grows.
struct Walk {
  Description* out;
  std::vector<std::string> languages;
  std::vector<std::pair<uint16_t, uint16_t>> streamLanguage;  // (stream, language index)
  std::vector<std::pair<uint16_t, std::string>> streamNames;
  std::vector<std::pair<uint16_t, uint32_t>> dataBitrates;
  std::vector<std::pair<size_t, uint16_t>> tagLanguage;  // (tag, language index)
};

void ContentDescription(Walk& w, Cursor c) {
  static constexpr const char* kNames[] = {"Title", "Author", "Copyright", "Description", "Rating"};
  uint16_t lengths[5];
  // All five lengths stand before the first text, and the texts follow in the order of kNames.
  for (auto& l : lengths) l = c.U16();
  for (size_t i = 0; i < 5 && c.ok(); ++i) {
    std::string value = Text(c, lengths[i]);
    // A text cut off by the end of the object is dropped, as is an empty one.
    if (c.ok() && !value.empty())
      w.out->tags.push_back({"content description", 0, "", kNames[i], std::move(value)});
  }
}

// Takes a record's value of `size` bytes from `c`: an attached picture, or the value of `tag`
// (with the language list's index `language`, 0 for none). False when it runs past its object.
bool TakeValue(Walk& w, Cursor& c, Tag tag, uint16_t type, uint32_t size, uint16_t language = 0) {
  // Cursor does not check the size it is built with, so the value must be known to fit before `d`
  // is made.
  if (!c.ok() || size > c.left()) return false;
  Cursor d(c.here(), size);
  c.Skip(size);
  if (tag.name == "WM/Picture" && type == 1) {
    w.out->pictures.push_back(ReadPicture(d));
    return true;
  }
  // The size before the push is the index the tag is about to get. Language index 0 is not noted,
  // so such a tag keeps an empty language.
  if (language != 0) w.tagLanguage.emplace_back(w.out->tags.size(), language);
  tag.value = Value(type, d, size);
  w.out->tags.push_back(std::move(tag));
  return true;
}

void ExtendedContentDescription(Walk& w, Cursor c) {
  const uint16_t count = c.U16();
  for (uint16_t i = 0; i < count && c.ok(); ++i) {
    std::string name = Text(c, c.U16());
    const uint16_t type = c.U16();
    const uint16_t size = c.U16();
    // After a value that does not fit, the start of the next record is unknown, so the rest is
    // given up and the tags taken so far stay.
    if (!TakeValue(w, c, {"extended content description", 0, "", std::move(name), ""}, type, size))
      break;
  }
}

// Metadata and metadata library records: the same layout, the first word a language index in
// the library and reserved in the other.
void MetadataRecords(Walk& w, Cursor c, const char* object, bool library) {
  const uint16_t count = c.U16();
  for (uint16_t i = 0; i < count && c.ok(); ++i) {
    const uint16_t language = c.U16();
    const uint16_t stream = c.U16();
    const uint16_t nameSize = c.U16();
    const uint16_t type = c.U16();
    const uint32_t size = c.U32();
    // The name comes after both sizes, and the value directly after the name, where TakeValue
    // picks it up.
    std::string name = Text(c, nameSize);
    if (!TakeValue(w, c, {object, stream, "", std::move(name), ""}, type, size,
                   library ? language : 0))
      break;
  }
}

void LanguageList(Walk& w, Cursor c) {
  const uint16_t count = c.U16();
  // Empty entries are kept too, because other objects refer to a language by its position in this
  // list.
  for (uint16_t i = 0; i < count && c.ok(); ++i) w.languages.push_back(Text(c, c.U8()));
}

void ExtendedStreamProperties(Walk& w, Cursor c) {
  c.Skip(8 + 8);  // start and end times
  const uint32_t bitrate = c.U32();
  c.Skip(4 * 7);  // buffers, alternates, maximum object size, flags
  // The low 7 bits are the stream number, which keeps it within 0 to 127.
  const uint16_t number = c.U16() & 0x7F;
  const uint16_t language = c.U16();
  c.U64();  // average time per frame (the header parser keeps it)
  const uint16_t names = c.U16();
  c.U16();  // payload extension systems
  // Nothing is noted unless the whole fixed part was there, so zeros from a failed read never pass
  // for a stream's properties.
  if (!c.ok()) return;
  w.streamLanguage.emplace_back(number, language);
  w.dataBitrates.emplace_back(number, bitrate);
  for (uint16_t i = 0; i < names && c.ok(); ++i) {
    c.U16();  // language index
    std::string name = Text(c, c.U16());
    // Only the first name is kept; the others are still read.
    if (c.ok() && i == 0) w.streamNames.emplace_back(number, std::move(name));
  }
}

void CodecList(Walk& w, Cursor c) {
  c.Guid();
  const uint32_t count = c.U32();
  // The count is a 32-bit value from the file, so the list is also capped at 256 entries.
  for (uint32_t i = 0; i < count && c.ok() && i < 256; ++i) {
    c.U16();  // type
    // These lengths count UTF-16 characters, not bytes, hence the doubling.
    std::string name = Text(c, uint64_t(c.U16()) * 2);
    std::string description = Text(c, uint64_t(c.U16()) * 2);
    c.Skip(c.U16());  // codec information
    if (!c.ok()) break;
    w.out->codecs.push_back(description.empty() ? name : name + ": " + description);
  }
}

void Markers(Walk& w, Cursor c) {
  c.Guid();
  const uint32_t count = c.U32();
  c.U16();
  c.Skip(c.U16());  // the marker object's own name
  // Uses prerollMs from the Description, so Describe has to set it before the walk starts. With a
  // preroll of 3000 ms, a marker stamped 35,000,000 ends up at 5,000,000, half a second in.
  const int64_t preroll = w.out->prerollMs * kHnsPerMs;
  for (uint32_t i = 0; i < count && c.ok(); ++i) {
    c.U64();  // offset
    const int64_t time = int64_t(c.U64());
    c.U16();  // entry length
    c.U32();  // send time
    c.U32();  // flags
    // The length is widened before doubling, so a large 32-bit count cannot wrap to a small one
    // and pass the bounds check.
    std::string name = Text(c, uint64_t(c.U32()) * 2);
    if (!c.ok()) break;
    // Marker times count from the preroll, as payload stamps do.
    w.out->markers.push_back({std::max<int64_t>(0, time - preroll), std::move(name)});
  }
}

void ScriptCommands(Walk& w, Cursor c) {
  c.Guid();
  const uint16_t commands = c.U16();
  const uint16_t typeCount = c.U16();
  // The type names come first, and each command then refers to one by its index.
  std::vector<std::string> types;
  for (uint16_t i = 0; i < typeCount && c.ok(); ++i)
    types.push_back(Text(c, uint64_t(c.U16()) * 2));
  for (uint16_t i = 0; i < commands && c.ok(); ++i) {
    const int64_t ms = c.U32();
    const uint16_t type = c.U16();
    std::string command = Text(c, uint64_t(c.U16()) * 2);
    if (!c.ok()) break;
    // Commands past the limit are counted but not stored, so the total stays true for files with
    // very many.
    ++w.out->scriptCommandCount;
    if (w.out->scriptCommands.size() < Description::kMaxScriptCommands)
      w.out->scriptCommands.push_back(
          {std::max<int64_t>(0, ms - w.out->prerollMs) * kHnsPerMs,
           type < types.size() ? types[type] : "type " + std::to_string(type), std::move(command)});
  }
}

std::string TagText(uint32_t tag) {
  std::string s;
  // The first character is in the lowest byte: 0x31564D57 gives "WMV1". Bytes outside printable
  // ASCII become '?'.
  for (int i = 0; i < 4; ++i) {
    const char ch = char(tag >> (8 * i));
    s += ch >= 0x20 && ch < 0x7F ? ch : '?';
  }
  return s;
}

void Codec(Stream& s, bool video, uint32_t tag) {
  // av_codec_get_id takes a list of tables that ends in null. A tag it does not know has no
  // descriptor, and both names then stay empty.
  const AVCodecTag* const tables[] = {
      video ? avformat_get_riff_video_tags() : avformat_get_riff_audio_tags(), nullptr};
  const AVCodecID id = av_codec_get_id(tables, tag);
  if (const AVCodecDescriptor* d = avcodec_descriptor_get(id)) {
    s.codecName = d->name;
    s.codecLongName = d->long_name ? d->long_name : "";
  }
  // Audio tags come from 16 bits, so "0x", four digits and the zero fit in 8 bytes; 0x161 gives
  // "0x0161". A longer video tag is cut by snprintf, but that text is not used.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", tag);
  s.codecTag = video ? TagText(tag) : hex;
}

// The kind and type-specific data of one stream properties object.
void StreamProperties(Walk& w, Cursor c) {
  const GUID type = c.Guid();
  c.Guid();
  c.U64();
  const uint32_t typeSpecific = c.U32();
  c.U32();
  const uint16_t flags = c.U16();
  c.U32();
  if (!c.ok() || typeSpecific > c.left()) return;
  const uint16_t number = flags & 0x7F;
  // The first description of a number wins. A stream can be met both at the top level and inside
  // its extended properties, and must not be listed twice.
  for (const auto& existing : w.out->streams)
    if (existing.number == number) return;
  Stream s;
  s.index = int(w.out->streams.size());
  s.number = number;
  s.encrypted = flags & 0x8000;
  // Bounded to the type-specific part, so a short format reads as zeros and does not run on into
  // the data behind it.
  Cursor t(c.here(), typeSpecific);
  using namespace wmsdk::engine;
  if (type == kAsfAudioMedia) {
    s.kind = "audio";
    const uint16_t formatTag = t.U16();
    s.channels = t.U16();
    s.sampleRate = t.U32();
    s.bytesPerSecond = t.U32();
    t.U16();  // block align
    s.bitsPerSample = t.U16();
    Codec(s, false, formatTag);
  } else if (type == kAsfVideoMedia) {
    s.kind = "video";
    // The size that is kept comes from the bitmap header further on, so the two dwords in front of
    // it are passed over.
    t.U32();
    t.U32();
    t.U8();
    t.U16();
    t.U32();  // bitmap header size
    s.width = int32_t(t.U32());
    s.height = int32_t(t.U32());
    t.U16();
    t.U16();
    Codec(s, true, t.U32());
  } else if (type == kAsfJfifMedia || type == kAsfDegradableJpegMedia) {
    s.kind = "image";
    s.codecName = "mjpeg";
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(AV_CODEC_ID_MJPEG))
      s.codecLongName = d->long_name;
    s.width = int32_t(t.U32());
    s.height = int32_t(t.U32());
  } else if (type == kAsfCommandMedia) {
    s.kind = "script";
  } else if (type == kAsfFileTransferMedia) {
    s.kind = "file transfer";
  } else if (type == kAsfBinaryMedia) {
    s.kind = "binary";
  } else {
    // A stream of an unknown type is still listed, so its bitrate, name and language have
    // something to attach to.
    s.kind = "unknown";
  }
  w.out->streams.push_back(std::move(s));
}

// Objects inside [c.here(), +c.left()): each handed to `visit` with its GUID and body.
template <typename Visit>
void Objects(Cursor c, Visit visit) {
  // An object's head is 24 bytes, a 16-byte GUID and an 8-byte size, and the size includes the
  // head: 124 means a body of 100.
  while (c.ok() && c.left() >= 24) {
    const GUID id = c.Guid();
    const uint64_t size = c.U64();
    // Testing for less than 24 first keeps the subtraction from wrapping. A size that does not fit
    // ends the walk, since the next object cannot be found without it.
    if (size < 24 || size - 24 > c.left()) return;
    // The visitor gets its own cursor, so a handler that fails or stops early does not disturb the
    // step to the next object.
    visit(id, Cursor(c.here(), size_t(size - 24)));
    c.Skip(size - 24);
  }
}

void HeaderObject(Walk& w, const GUID& id, Cursor body) {
  using namespace wmsdk::engine;
  if (id == kContentDescription) ContentDescription(w, body);
  if (id == kExtendedContentDescription) ExtendedContentDescription(w, body);
  if (id == kCodecList) CodecList(w, body);
  if (id == kMarker) Markers(w, body);
  if (id == kScriptCommand) ScriptCommands(w, body);
  if (id == kStreamProperties) StreamProperties(w, body);
  // The extension wraps a list of objects of its own: 18 reserved bytes, the length of the list,
  // then the objects.
  if (id == kHeaderExtension) {
    body.Skip(16 + 2);
    const uint32_t size = body.U32();
    if (!body.ok() || size > body.left()) return;
    Objects(Cursor(body.here(), size), [&w](const GUID& inner, Cursor c) {
      if (inner == kMetadata) MetadataRecords(w, c, "metadata", false);
      if (inner == kMetadataLibrary) MetadataRecords(w, c, "metadata library", true);
      if (inner == kLanguageList) LanguageList(w, c);
      if (inner == kExtendedStreamProperties) {
        ExtendedStreamProperties(w, c);
        // A stream the header lists only inside its extended properties.
        Cursor rest = c;
        // Skips the 60 fixed bytes up to the two counts. The names and payload extension systems
        // vary in length and must be stepped through one by one to reach what is embedded behind
        // them.
        rest.Skip(8 + 8 + 4 * 8 + 2 + 2 + 8);
        const uint16_t names = rest.U16(), systems = rest.U16();
        for (uint16_t i = 0; i < names && rest.ok(); ++i) {
          rest.U16();
          rest.Skip(rest.U16());
        }
        for (uint16_t i = 0; i < systems && rest.ok(); ++i) {
          rest.Skip(16 + 2);
          rest.Skip(rest.U32());
        }
        // If a skip above failed, the copied cursor is failed too and nothing is visited.
        Objects(rest, [&w](const GUID& embedded, Cursor s) {
          if (embedded == kStreamProperties) StreamProperties(w, s);
        });
      }
    });
  }
}

std::string Language(const Walk& w, uint16_t index) {
  return index < w.languages.size() ? w.languages[index] : "";
}

}  // namespace

bool Describe(const std::string& path, Description* out, std::string* error) {
  *out = Description{};
  wmsdk::engine::AsfHeader header;
  if (wmsdk::engine::ReadAsfHeader(path, &header, error) != wmsdk::engine::AsfParse::kOk)
    return false;
  File f(wmsdk::engine::os::OpenStream(path, "rb"));
  std::vector<uint8_t> bytes(size_t(header.headerObjectSize));
  // The file is measured by seeking to its end. A failed open, seek or tell all lead to a negative
  // size and the one error below.
  const bool sized = f && fseeko(f.get(), 0, SEEK_END) == 0;
  const int64_t fileSize = sized ? int64_t(ftello(f.get())) : -1;
  if (fileSize < 0 || !ReadAt(f.get(), 0, bytes.data(), bytes.size())) {
    *error = "\"" + path + "\" cannot be read";
    return false;
  }
  out->fileSize = uint64_t(fileSize);
  out->statedFileSize = header.fileSize;
  out->statedPackets = header.dataPacketsCount;
  out->prerollMs = int64_t(header.prerollMs);
  // The unsigned duration is capped before it becomes signed, so a huge value cannot turn
  // negative.
  const int64_t play = int64_t(std::min<uint64_t>(header.playDuration, INT64_MAX));
  // The stated play duration includes the preroll: 330,000,000 with a preroll of 3000 ms leaves
  // 300,000,000, which is 30 s.
  out->headerDuration = std::max<int64_t>(0, play - out->prerollMs * kHnsPerMs);
  out->broadcast = header.flags & 0x1;
  out->seekable = header.flags & 0x2;
  out->encrypted = header.encrypted;
  out->encryption = header.encryption;
  {
    Cursor body(bytes.data(), bytes.size());
    body.Skip(30);  // the header object's GUID, size, object count and reserved bytes
    Walk w{out};
    Objects(body, [&](const GUID& id, Cursor object) {
      if (id == wmsdk::engine::kFileProperties) {  // its maximum bitrate
        // 76 bytes come before the maximum bitrate. Moving `object` does no harm to the call
        // below, as HeaderObject has no handler for this GUID.
        object.Skip(16 + 8 + 8 + 8 + 8 + 8 + 8 + 4 + 4 + 4);
        out->maxBitrate = object.U32();
      }
      HeaderObject(w, id, object);
    });
    // Joined only now, when the language list and all streams are known. Where a stream was noted
    // more than once, the last note wins.
    for (Stream& s : out->streams) {
      if (const auto* h = header.Stream(s.number)) {
        s.bitrate = h->bitrate;
        s.frameTime = h->avgTimePerFrame;
      }
      for (const auto& [number, language] : w.streamLanguage)
        if (number == s.number) s.language = Language(w, language);
      for (const auto& [number, bitrate] : w.dataBitrates)
        if (number == s.number) s.dataBitrate = bitrate;
      for (const auto& [number, name] : w.streamNames)
        if (number == s.number) s.name = name;
    }
    for (const auto& [tag, language] : w.tagLanguage)
      out->tags[tag].language = Language(w, language);
  }
  // An index follows the data object.
  uint64_t at = header.headerObjectSize + header.dataObjectSize;
  // Hops from head to head without reading bodies, over at most 16 objects. A data object size
  // below 50 cannot be right, so the place behind the data is unknown and no index is looked for.
  for (int i = 0; i < 16 && header.dataObjectSize >= 50 && at + 24 <= out->fileSize; ++i) {
    uint8_t head[24];
    if (!ReadAt(f.get(), at, head, sizeof head)) break;
    Cursor c(head, sizeof head);
    const GUID id = c.Guid();
    const uint64_t size = c.U64();
    if (id == kSimpleIndex || id == kIndex) out->indexed = true;
    // A size smaller than the head cannot lead to a next object, and zero would read the same head
    // again.
    if (size < 24) break;
    at += size;
  }
  return true;
}

// A script stream's media object: its type and its command, each UTF-16 text ending in a zero.
void ScriptObject(const std::vector<uint8_t>& object, int64_t time, DataScan* out) {
  // An object without a second string gives an empty command rather than being dropped.
  Cursor c(object.data(), object.size());
  ScriptCommand command;
  command.time = time;
  command.type = ZText(c);
  command.command = ZText(c);
  ++out->streamCommandCount;
  if (out->streamCommands.size() < Description::kMaxScriptCommands)
    out->streamCommands.push_back(std::move(command));
}

bool ScanData(const std::string& path, Description* description, DataScan* out,
              std::string* error) {
  *out = DataScan{};
  wmsdk::engine::AsfHeader header;
  if (wmsdk::engine::ReadAsfHeader(path, &header, error) != wmsdk::engine::AsfParse::kOk)
    return false;
  int64_t first = 0;
  uint32_t size = 0;
  // Packets are found by position alone, so without one fixed size there is nothing to step by.
  if (!wmsdk::engine::AsfPacketLayout(header, &first, &size)) {
    *error = "the header states no fixed packet size to read the data by";
    return false;
  }
  File f(wmsdk::engine::os::OpenStream(path, "rb"));
  if (!f) {
    *error = "\"" + path + "\" cannot be read";
    return false;
  }
  out->packetSize = size;
  // The data object's stated end, else the file's.
  uint64_t end = description->fileSize;
  if (header.dataObjectSize >= wmsdk::engine::kAsfDataObjectHead) {
    // The smaller of the two ends is used: a file cut short stops at its last byte, and one with
    // objects behind the data stops before them.
    const uint64_t stated = header.headerObjectSize + header.dataObjectSize;
    if (stated > end) out->cut = true;
    end = std::min(end, stated);
  }
  if (header.dataPacketsCount > 0 &&
      uint64_t(first) + header.dataPacketsCount * size > description->fileSize)
    out->cut = true;
  const int64_t preroll = int64_t(header.prerollMs);
  struct Track {
    // -1 until the stream's first payload; a stream not seen yet is not counted as a victim of
    // damage.
    int64_t lastObject = -1;    // media object number of the last payload seen
    size_t pending = SIZE_MAX;  // the damage run awaiting this stream's next object
    // The stream's entry in that run's `lost` list, meaningful only while `pending` is set.
    size_t lostIndex = 0;
  };
  // Stream numbers have 7 bits, so 128 entries allow indexing by number.
  std::vector<Track> tracks(128);
  std::vector<bool> scripts(128);
  std::vector<std::pair<std::vector<uint8_t>, int64_t>> commands(128);
  for (const auto& st : description->streams) scripts[st.number] = st.kind == "script";
  std::vector<uint8_t> buffer;
  constexpr size_t kChunkPackets = 256;
  std::vector<wmsdk::engine::AsfPayload> payloads;
  int64_t lastTime = -1;
  bool inDamage = false;
  // Adds a stream when its first payload is accepted. The reference holds only until another
  // stream is added, so it is fetched anew for each payload.
  auto streamData = [out](uint16_t number) -> DataScan::StreamData& {
    for (auto& s : out->streams)
      if (s.number == number) return s;
    out->streams.push_back({number, {}, 0});
    return out->streams.back();
  };
  // Only whole packets are read; a partial one at the end is left out. The inner loop advances
  // `at`, so there is no step here.
  for (uint64_t at = uint64_t(first); at + size <= end;) {
    const size_t count = size_t(std::min<uint64_t>(kChunkPackets, (end - at) / size));
    buffer.resize(count * size);
    if (!ReadAt(f.get(), at, buffer.data(), buffer.size())) {
      *error = "\"" + path + "\" cannot be read at byte " + std::to_string(at);
      return false;
    }
    for (size_t k = 0; k < count; ++k, at += size) {
      ++out->packets;
      out->dataEnd = at + size;
      if (!wmsdk::engine::ParseAsfPacket(buffer.data() + k * size, size, &payloads, nullptr)) {
        // The first bad packet opens a run and the following ones add to it. Each stream seen so
        // far gets an entry and waits on this run, even if it was still waiting on an earlier one,
        // whose next key then stays -1.
        if (!inDamage) {
          out->damage.push_back({at, 0, lastTime, -1, {}});
          for (uint16_t n = 0; n < tracks.size(); ++n) {
            if (tracks[n].lastObject < 0) continue;
            tracks[n].pending = out->damage.size() - 1;
            tracks[n].lostIndex = out->damage.back().lost.size();
            out->damage.back().lost.push_back({n, 0, -1});
          }
        }
        inDamage = true;
        ++out->damage.back().packets;
        continue;
      }
      for (const auto& p : payloads) {
        if (p.stream >= tracks.size() || p.presentationMs < 0) continue;
        Track& t = tracks[p.stream];
        const int64_t time = std::max<int64_t>(0, p.presentationMs - preroll) * kHnsPerMs;
        // A stamp far past the header's length is damage inside a packet that parses, not the
        // data's end.
        if (description->headerDuration > 0 && time > description->headerDuration + kStrayHns) {
          ++out->strayStamps;
          if (out->firstStray < 0) out->firstStray = int64_t(at);
          continue;
        }
        // The run is closed by the first accepted payload of any stream, not by the first packet
        // that parses. If a packet holds only stray stamps, bad packets after it still count in
        // the same run.
        if (inDamage) {
          out->damage.back().before = time;
          inDamage = false;
        }
        auto& data = streamData(p.stream);
        data.bytes += p.dataSize;
        const bool starts = p.offsetInObject == 0;
        // Counted at the stream's next new object, and before the key test below, which ends the
        // waiting. Object numbers are compared by their low 8 bits: after 254, a 2 gives (2 - 254
        // - 1) & 0xFF = 3, for 255, 0 and 1.
        if (t.pending != SIZE_MAX && t.lastObject >= 0 && int64_t(p.mediaObject) != t.lastObject &&
            out->damage[t.pending].lost[t.lostIndex].objects == 0) {
          Damage::Lost& lost = out->damage[t.pending].lost[t.lostIndex];
          lost.objects = uint32_t((p.mediaObject - uint32_t(t.lastObject) - 1) & 0xFF);
          // A picture that continues past the run lost its start too.
          if (p.offsetInObject != 0) ++lost.objects;
        }
        // Decoding can resume only at the start of a key object, so the stream keeps waiting past
        // other objects.
        if (t.pending != SIZE_MAX && p.key && starts) {
          out->damage[t.pending].lost[t.lostIndex].nextKey = time;
          t.pending = SIZE_MAX;
        }
        if (starts) data.objects.push_back({time, p.objectSize ? p.objectSize : p.dataSize, p.key});
        if (scripts[p.stream]) {
          // Objects of a script stream, put together from the payloads they span.
          auto& [object, objectTime] = commands[p.stream];
          if (starts) {
            object.clear();
            objectTime = time;
          }
          // A payload is added only where the bytes held so far end: with 100 held, offset 100 is
          // taken and 200 is not. An object with a gap never reaches its size, and the next start
          // discards it.
          if (p.offsetInObject == object.size() && object.size() + p.dataSize <= kMaxCommand)
            object.insert(object.end(), p.data, p.data + p.dataSize);
          // An object that states no size is complete after its first payload with data.
          if (!object.empty() && object.size() >= std::max<size_t>(p.objectSize, 1)) {
            ScriptObject(object, objectTime, out);
            object.clear();
          }
        }
        // Set last, because the loss count above needs the previous number.
        t.lastObject = p.mediaObject;
        // Streams are interleaved and their times can step back, so the latest time of any stream
        // is kept for the next damage run.
        lastTime = std::max(lastTime, time);
      }
    }
  }
  for (auto& s : out->streams) {
    // Objects arrive in storage order, which need not be time order; the first and last below must
    // be the earliest and latest. Equal times keep their order.
    std::stable_sort(s.objects.begin(), s.objects.end(),
                     [](const Object& a, const Object& b) { return a.time < b.time; });
    if (s.objects.empty()) continue;
    const Stream* info = description->ByNumber(s.number);
    // How long the last object lasts. Audio goes by its bytes, so 4000 at 16,000 per second give
    // 2,500,000, a quarter second. Others take the stated frame time, or else the average gap; a
    // single object without either gets 0.
    int64_t length = 0;
    if (info && info->kind == "audio" && info->bytesPerSecond)
      length = int64_t(s.objects.back().bytes) * 10'000'000 / info->bytesPerSecond;
    else if (info && info->frameTime)
      length = info->frameTime;
    else if (s.objects.size() > 1)
      length = (s.objects.back().time - s.objects.front().time) / int64_t(s.objects.size() - 1);
    out->end = std::max(out->end, s.objects.back().time + length);
    // At least a tenth of a second, as the reader measures a rate: a stream of one picture
    // has a rate too, and the plug-in chooses by it.
    const int64_t span =
        std::max<int64_t>(s.objects.back().time + length - s.objects.front().time, 1'000'000);
    // Bits over the span in 100-ns units: 1,000,000 bytes in 80,000,000 units, 8 s, give 1,000,000
    // bits per second.
    for (Stream& d : description->streams)
      if (d.number == s.number)
        d.measuredBitrate = uint32_t(s.bytes * 8 * 10'000'000 / uint64_t(span));
  }
  // Lost counts of streams that had no payload after the run stay 0; drop them.
  for (auto& d : out->damage)
    d.lost.erase(std::remove_if(d.lost.begin(), d.lost.end(),
                                [](const Damage::Lost& l) { return l.objects == 0; }),
                 d.lost.end());
  // Damage, stray stamps and a cut file are results reported in `out`, not failures.
  return true;
}

}  // namespace asfinfo
