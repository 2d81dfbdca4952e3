#include "engine/asf/header.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/asf/cursor.h"
#include "engine/asf/guids.h"
#include "engine/asf/packet.h"
#include "engine/failure.h"
#include "engine/os/os.h"

namespace wmsdk::engine {
namespace {

// Headers carrying cover art run to a few megabytes; anything past this is not a header.
constexpr uint64_t kMaxHeaderSize = 64ull << 20;
constexpr size_t kObjectHeader = 24;  // GUID + 64-bit size

struct StreamExtras {
  uint16_t number = 0;
  uint32_t dataBitrate = 0;
  int64_t avgTimePerFrame = 0;
  std::vector<AsfPayloadExtensionSystem> extensions;
};

// What the object parsers gather; merged into the header's streams at the end, since the header
// extension may come before or after the stream properties it describes.
struct Context {
  AsfHeader* out;
  std::string error;
  // The objects being parsed, outermost first, and the size and offset of the innermost.
  std::vector<std::string> path = {"header"};
  uint64_t objectSize = 0;
  size_t objectAt = 0;
  bool fileProperties = false;
  std::vector<StreamExtras> extras;
  std::vector<std::pair<uint16_t, uint32_t>> bitrates;
  std::vector<std::pair<uint16_t, bool>> aspectFields;  // (stream, isY) in step with aspectValues
  std::vector<uint32_t> aspectValues;

  std::string Path() const {
    std::string joined;
    for (const auto& p : path) joined += (joined.empty() ? "" : "/") + p;
    return joined;
  }
  // "header/extension/metadata: <what>"; the first failure is the one reported.
  bool Fail(const std::string& what) {
    if (error.empty()) error = Path() + ": " + what;
    return false;
  }
  // "the header <what>", for what is said of the header as a whole.
  bool FailSentence(const std::string& what) {
    if (error.empty()) error = "the " + Path() + " " + what;
    return false;
  }
  // The innermost object ends before the fields it must hold.
  bool Short() {
    return Fail("size " + Grouped(objectSize) + " at byte " + Grouped(objectAt) +
                " is smaller than its fields");
  }
};

std::string Ordinal(uint64_t n) {
  const uint64_t tens = n % 100, ones = n % 10;
  const char* suffix = tens >= 11 && tens <= 13 ? "th"
                       : ones == 1              ? "st"
                       : ones == 2              ? "nd"
                       : ones == 3              ? "rd"
                                                : "th";
  return Grouped(n) + suffix;
}

// "a content encryption", "an extended content encryption"
std::string Article(const std::string& name) {
  const bool vowel = !name.empty() && std::string_view("aeiou").find(name[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + name;
}

using ObjectParser = bool (*)(Context&, Cursor&, size_t at);
struct ObjectKind {
  const GUID* id;
  ObjectParser parse;
};

// Walks the objects in [data, data + size), each size checked against what remains (`base` is
// the offset of `data` in the file, for messages), and hands each known one to its parser.
// `stated` is the object count the parent states (the header does), 0 when it states none.
bool WalkObjects(Context& ctx, const uint8_t* data, size_t size, size_t base,
                 const ObjectKind* kinds, size_t kindCount, uint32_t stated = 0) {
  Cursor c(data, size);
  const size_t end = base + size;
  for (uint64_t count = 0; c.left() > 0; ++count) {
    const size_t at = base + c.pos();
    // The header's own count says whether it was cut short or an object is too large.
    auto endsEarly = [&](const std::string& which) {
      if (count >= stated) return false;
      return ctx.FailSentence("ends at byte " + Grouped(end) + " but says it holds " +
                              Grouped(stated) + " objects: the " + Ordinal(count + 1) + " " +
                              which);
    };
    if (c.left() < kObjectHeader) {
      if (endsEarly("has no room at byte " + Grouped(at))) return false;
      return ctx.Fail(Grouped(c.left()) + " bytes at byte " + Grouped(at) +
                      " are too few for an object");
    }
    const uint8_t* start = c.here();
    GUID id = c.Guid();
    uint64_t objectSize = c.U64();
    const std::string name = AsfObjectName(id);
    if (objectSize < kObjectHeader) {
      ctx.path.push_back(name);
      return ctx.Fail("size " + Grouped(objectSize) + " at byte " + Grouped(at) +
                      " is smaller than an object's own 24 bytes");
    }
    if (objectSize - kObjectHeader > c.left()) {
      if (endsEarly("(" + name + ", at byte " + Grouped(at) + ") is " + Grouped(objectSize) +
                    " bytes long"))
        return false;
      ctx.path.push_back(name);
      return ctx.Fail("size " + Grouped(objectSize) + " at byte " + Grouped(at) +
                      " runs past the end of its parent at byte " + Grouped(end));
    }
    Cursor body(start + kObjectHeader, size_t(objectSize - kObjectHeader));
    for (size_t k = 0; k < kindCount; ++k) {
      if (*kinds[k].id == id) {
        const uint64_t outerSize = std::exchange(ctx.objectSize, objectSize);
        const size_t outerAt = std::exchange(ctx.objectAt, at);
        ctx.path.push_back(name);
        if (!kinds[k].parse(ctx, body, at + kObjectHeader)) return false;
        ctx.path.pop_back();
        ctx.objectSize = outerSize;
        ctx.objectAt = outerAt;
        break;
      }
    }
    c.Skip(objectSize - kObjectHeader);
  }
  return true;
}

bool ParseFileProperties(Context& ctx, Cursor& c, size_t at) {
  AsfHeader& h = *ctx.out;
  c.Guid();  // file id
  h.fileSize = c.U64();
  c.U64();  // creation date
  h.dataPacketsCount = c.U64();
  h.playDuration = c.U64();
  h.sendDuration = c.U64();
  h.prerollAt.push_back(at + c.pos());
  h.prerollMs = c.U64();
  h.flags = c.U32();
  h.packetSizeAt.push_back(at + c.pos());
  h.minPacketSize = c.U32();
  h.packetSizeAt.push_back(at + c.pos());
  h.maxPacketSize = c.U32();
  c.U32();  // max bitrate
  if (!c.ok()) return ctx.Short();
  ctx.fileProperties = true;
  return true;
}

bool ParseStreamProperties(Context& ctx, Cursor& c, size_t) {
  AsfStream s;
  s.type = c.Guid();
  c.Guid();  // error correction type
  c.U64();   // time offset
  uint32_t typeSpecific = c.U32();
  uint32_t errorCorrection = c.U32();
  uint16_t flags = c.U16();
  c.U32();  // reserved
  if (!c.ok()) return ctx.Short();
  if (uint64_t(typeSpecific) + errorCorrection > c.left())
    return ctx.Fail("its type-specific and error correction data (" +
                    Grouped(uint64_t(typeSpecific) + errorCorrection) + " bytes) run past its end");
  s.number = flags & 0x7F;
  if (s.number == 0) return ctx.Fail("stream number 0 is not a stream number (1 to 127)");
  if (s.type == kAsfVideoMedia && typeSpecific >= 4 + 4 + 1 + 2 + 12) {
    // Encoded width and height, reserved, format data size; then the bitmap header's size,
    // width and height, which say what the pictures are.
    Cursor v = c;
    v.Skip(4 + 4 + 1 + 2 + 4);
    s.width = v.U32();
    s.height = v.U32();
  }
  if ((flags & 0x8000) && !ctx.out->encrypted) {
    ctx.out->encrypted = true;
    ctx.out->encryption = "stream " + std::to_string(s.number) + " is marked as encrypted";
  }
  if (!ctx.out->Stream(s.number)) ctx.out->streams.push_back(s);
  return true;
}

bool ParseBitrates(Context& ctx, Cursor& c, size_t) {
  uint16_t count = c.U16();
  if (!c.ok()) return ctx.Short();
  if (uint64_t(count) * 6 > c.left())
    return ctx.Fail("its " + Grouped(count) + " bitrate records run past its end");
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t number = c.U16() & 0x7F;
    ctx.bitrates.emplace_back(number, c.U32());
  }
  return true;
}

bool ParseEncryption(Context& ctx, Cursor&, size_t) {
  if (!ctx.out->encrypted)
    ctx.out->encryption =
        "its header holds " + Article(ctx.path.back()) + " object (" + ctx.Path() + ")";
  ctx.out->encrypted = true;
  return true;
}

bool ParseExtendedStreamProperties(Context& ctx, Cursor& c, size_t at) {
  StreamExtras e;
  c.U64();  // start time
  c.U64();  // end time
  e.dataBitrate = c.U32();
  c.Skip(7 * 4);  // buffer size and fullness, their alternates, maximum object size, flags
  e.number = c.U16() & 0x7F;
  c.U16();  // language index
  e.avgTimePerFrame = static_cast<int64_t>(c.U64());
  uint16_t names = c.U16();
  uint16_t systems = c.U16();
  if (!c.ok()) return ctx.Short();
  for (uint16_t i = 0; i < names && c.ok(); ++i) {
    c.U16();  // language index
    c.Skip(c.U16());
  }
  for (uint16_t i = 0; i < systems && c.ok(); ++i) {
    AsfPayloadExtensionSystem x;
    x.id = c.Guid();
    x.dataSize = c.U16();
    c.Skip(c.U32());  // system info
    if (c.ok()) e.extensions.push_back(x);
  }
  if (!c.ok())
    return ctx.Fail("its " + Grouped(names) + " stream names and " + Grouped(systems) +
                    " payload extension systems run past its end");
  if (e.avgTimePerFrame < 0) e.avgTimePerFrame = 0;
  ctx.extras.push_back(std::move(e));
  // What remains may be a stream properties object of a stream the header does not list.
  if (c.left() >= kObjectHeader) {
    static const ObjectKind kEmbedded[] = {{&kStreamProperties, ParseStreamProperties}};
    return WalkObjects(ctx, c.here(), c.left(), at + c.pos(), kEmbedded, 1);
  }
  return true;
}

// Metadata and metadata library objects: the same records, of which only the pixel aspect
// ("AspectRatioX"/"AspectRatioY", integers) matters here.
bool ParseMetadata(Context& ctx, Cursor& c, size_t) {
  static const std::u16string kX = u"AspectRatioX", kY = u"AspectRatioY";
  uint16_t count = c.U16();
  for (uint16_t i = 0; i < count && c.ok(); ++i) {
    c.U16();  // reserved / language
    uint16_t number = c.U16();
    uint16_t nameLength = c.U16();
    uint16_t type = c.U16();
    uint32_t dataLength = c.U32();
    if (!c.ok() || uint64_t(nameLength) + dataLength > c.left()) break;
    std::u16string name;
    Cursor n(c.here(), nameLength);
    for (uint16_t k = 0; k + 1 < nameLength; k += 2) name.push_back(char16_t(n.U16()));
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    c.Skip(nameLength);
    Cursor d(c.here(), dataLength);
    c.Skip(dataLength);
    bool isX = name == kX, isY = name == kY;
    if (!isX && !isY) continue;
    uint64_t value = 0;
    if (type == 3 && dataLength == 4)
      value = d.U32();  // DWORD
    else if (type == 4 && dataLength == 8)
      value = d.U64();  // QWORD
    else if (type == 5 && dataLength == 2)
      value = d.U16();  // WORD
    else
      continue;
    if (value == 0 || value > UINT32_MAX) continue;
    ctx.aspectFields.emplace_back(number, isY);
    ctx.aspectValues.push_back(uint32_t(value));
  }
  if (!c.ok()) return ctx.Fail("its " + Grouped(count) + " records run past its end");
  return true;
}

constexpr ObjectKind kExtensionObjects[] = {
    {&kExtendedStreamProperties, ParseExtendedStreamProperties},
    {&kMetadata, ParseMetadata},
    {&kMetadataLibrary, ParseMetadata},
    {&kAdvancedContentEncryption, ParseEncryption},
};

bool ParseHeaderExtension(Context& ctx, Cursor& c, size_t at) {
  c.Guid();  // reserved 1
  c.U16();   // reserved 2
  uint32_t dataSize = c.U32();
  if (!c.ok()) return ctx.Short();
  if (dataSize > c.left())
    return ctx.Fail("its data of " + Grouped(dataSize) + " bytes runs past its end at byte " +
                    Grouped(at + c.pos() + c.left()));
  return WalkObjects(ctx, c.here(), dataSize, at + c.pos(), kExtensionObjects,
                     std::size(kExtensionObjects));
}

constexpr ObjectKind kHeaderObjects[] = {
    {&kFileProperties, ParseFileProperties},   {&kStreamProperties, ParseStreamProperties},
    {&kHeaderExtension, ParseHeaderExtension}, {&kStreamBitrateProperties, ParseBitrates},
    {&kContentEncryption, ParseEncryption},    {&kExtendedContentEncryption, ParseEncryption},
};

void Merge(Context& ctx) {
  for (AsfStream& s : ctx.out->streams) {
    for (const StreamExtras& e : ctx.extras) {
      if (e.number != s.number) continue;
      s.avgTimePerFrame = e.avgTimePerFrame;
      s.extensions = e.extensions;
      if (s.bitrate == 0) s.bitrate = e.dataBitrate;
    }
    for (const auto& [number, bitrate] : ctx.bitrates)
      if (number == s.number && bitrate != 0) s.bitrate = bitrate;
    for (size_t i = 0; i < ctx.aspectFields.size(); ++i) {
      if (ctx.aspectFields[i].first != s.number) continue;
      (ctx.aspectFields[i].second ? s.aspectY : s.aspectX) = ctx.aspectValues[i];
    }
  }
}

constexpr char kNotWindowsMedia[] = "it is not a Windows Media file: ";

std::string PathError(const std::string& path, const std::string& what) {
  return "\"" + path + "\" " + what;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Packets read from the data's start to find its first presentation stamp, and their most bytes.
inline constexpr uint64_t kPrerollPackets = 16;
inline constexpr uint64_t kPrerollBytes = 256 * 1024;
// No data packet is smaller than its own headers and one payload's.
inline constexpr uint64_t kMinPacketSize = 32;
// How far past the preroll the data's first stamp may lie and still follow seconds of nothing.
inline constexpr uint64_t kFarFirstStampMs = 10'000;

// The data object states its size and its packet count: packets of one size are that size
// divided by that count. A stated packet size that does not divide so, while the first packets
// parse at the size that does and not at the stated one, is damage; so is a minimum and a
// maximum that differ where one of them is the size that divides so and the packets parse at it.
void BelievePacketSize(FILE* f, uint64_t fileSize, AsfHeader* header) {
  const uint64_t stated = header->minPacketSize;
  const uint64_t count = header->dataPacketsCount;
  const bool fixed = stated == header->maxPacketSize;
  if (stated == 0 || count == 0 || header->dataObjectSize < kAsfDataObjectHead ||
      header->dataObjectSize > fileSize - std::min(fileSize, header->headerObjectSize))
    return;
  const uint64_t bytes = header->dataObjectSize - kAsfDataObjectHead;
  const uint64_t size = bytes / count;
  if (bytes % count != 0 || size < kMinPacketSize || size > (1u << 20)) return;
  if (fixed ? size == stated : size != stated && size != header->maxPacketSize) return;
  const uint64_t first = header->headerObjectSize + kAsfDataObjectHead;
  std::vector<uint8_t> packet;
  std::vector<AsfPayload> payloads;
  auto parses = [&](uint64_t at, uint64_t n) {
    packet.resize(n);
    if (at + n > fileSize || fseeko(f, int64_t(at), SEEK_SET) != 0 ||
        std::fread(packet.data(), 1, n, f) != n ||
        !ParseAsfPacket(packet.data(), n, &payloads, nullptr) || payloads.empty())
      return false;
    // Bytes that happen to parse name streams the header does not list, or carry no stamp
    // (a packet's padding zeros read as a packet header of no fields).
    for (const AsfPayload& p : payloads)
      if (!header->Stream(p.stream) || p.presentationMs < 0) return false;
    return true;
  };
  const uint64_t second = std::min<uint64_t>(count, 2);
  for (uint64_t i = 0; i < second; ++i)
    if (!parses(first + i * size, size)) return;
  if (fixed && count > 1 && parses(first + stated, stated)) return;
  header->minPacketSize = header->maxPacketSize = uint32_t(size);
  header->packetSizeRepaired = true;
}

// ASF stamps a presentation from its preroll on, so the data's first stamp is where the preroll
// lies. A stated preroll later than that stamp is damage (a cut or hostile header).
void BelievePreroll(FILE* f, uint64_t fileSize, AsfHeader* header) {
  int64_t first = 0;
  uint32_t size = 0;
  if (!AsfPacketLayout(*header, &first, &size)) return;
  std::vector<uint8_t> packet(size);
  std::vector<AsfPayload> payloads;
  int64_t earliest = INT64_MAX;
  const uint64_t packets = std::clamp<uint64_t>(kPrerollBytes / size, 1, kPrerollPackets);
  uint64_t read = 0, parsed = 0;
  for (uint64_t i = 0; i < packets; ++i) {
    const uint64_t at = uint64_t(first) + i * size;
    if (at + size > fileSize || fseeko(f, int64_t(at), SEEK_SET) != 0 ||
        std::fread(packet.data(), 1, size, f) != size)
      break;
    ++read;
    if (!ParseAsfPacket(packet.data(), size, &payloads, nullptr)) continue;
    ++parsed;
    // A media object's stamp is its first fragment's, as the demuxer reads it.
    for (const AsfPayload& p : payloads)
      if (p.presentationMs >= 0 && p.offsetInObject == 0)
        earliest = std::min(earliest, p.presentationMs);
  }
  if (earliest == INT64_MAX) return;
  // Nor is the presentation seconds of nothing before its first stamp where that stamp lies far
  // past both the preroll and any length the header states (a stream saved from its middle, a
  // damaged or hostile file): its data starts there. Not where most of the packets read do not
  // parse (bytes inserted before them): a stamp of the few that do is no evidence of a start.
  const uint64_t stamp = uint64_t(earliest);
  const bool farPast = 2 * parsed > read && stamp > header->prerollMs + kFarFirstStampMs &&
                       stamp > header->playDuration / 10'000 + kFarFirstStampMs;
  if (header->prerollMs <= stamp && !farPast) return;
  header->prerollMs = uint64_t(earliest);
  header->prerollRepaired = true;
}

}  // namespace

AsfParse ParseAsfHeader(const uint8_t* data, size_t size, AsfHeader* out, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  *out = AsfHeader{};
  if (size < 16) {
    *error = kNotWindowsMedia + std::string("it is only ") + Grouped(size) + " bytes long";
    return AsfParse::kNotAsf;
  }
  Cursor c(data, size);
  if (c.Guid() != kHeaderObject) {
    *error = kNotWindowsMedia + std::string("it does not start with an ASF header");
    return AsfParse::kNotAsf;
  }
  uint64_t headerSize = c.U64();
  // The sizes say where the objects end; the count only explains a header that ends early.
  const uint32_t objectCount = c.U32();
  c.U16();  // reserved
  if (!c.ok()) {
    *error = "the file ends at byte " + Grouped(size) + ", inside its header";
    return AsfParse::kMalformed;
  }
  if (headerSize < 30) {
    *error =
        "the header says it is " + Grouped(headerSize) + " bytes long, less than its own 30 bytes";
    return AsfParse::kMalformed;
  }
  if (headerSize > kMaxHeaderSize) {
    *error = "the header says it is " + Grouped(headerSize) +
             " bytes long, more than any header holds (" + Grouped(kMaxHeaderSize >> 20) + " MiB)";
    return AsfParse::kMalformed;
  }
  if (headerSize > size) {
    *error = "the file ends at byte " + Grouped(size) + ", inside its header of " +
             Grouped(headerSize) + " bytes";
    return AsfParse::kMalformed;
  }
  out->headerObjectSize = headerSize;

  Context ctx{out};
  if (!WalkObjects(ctx, data + 30, size_t(headerSize) - 30, 30, kHeaderObjects,
                   std::size(kHeaderObjects), objectCount)) {
    *error = ctx.error;
    return AsfParse::kMalformed;
  }
  if (!ctx.fileProperties) {
    *error = "the header has no file properties object";
    return AsfParse::kMalformed;
  }
  Merge(ctx);

  // The data object's own header follows, when the caller read that far.
  if (size - headerSize >= kAsfDataObjectHead) {
    Cursor d(data + headerSize, size - size_t(headerSize));
    if (d.Guid() != kDataObject) {
      *error = "the header ends at byte " + Grouped(headerSize) + ", and no data object follows it";
      return AsfParse::kMalformed;
    }
    out->dataObjectSize = d.U64();
  }
  return AsfParse::kOk;
}

AsfParse ReadAsfHeader(const std::string& path, AsfHeader* out, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  *out = AsfHeader{};
  // Only regular files: opening a pipe would wait for a writer that may never come.
  if (const auto facts = os::Facts(path); facts && !facts->regular) {
    *error = PathError(path, "is not a regular file");
    return AsfParse::kIoError;
  }
  File f(os::OpenStream(path, "rb"));
  if (!f) {
    *error = PathError(path, "cannot be opened: " + std::string(std::strerror(errno)));
    return AsfParse::kIoError;
  }
  uint8_t head[30];
  size_t got = std::fread(head, 1, sizeof head, f.get());
  if (got < sizeof head) {
    AsfHeader probe;
    return ParseAsfHeader(head, got, &probe, error);
  }
  Cursor c(head, sizeof head);
  GUID id = c.Guid();
  uint64_t headerSize = c.U64();
  if (id != kHeaderObject) {
    *error = kNotWindowsMedia + std::string("it does not start with an ASF header");
    return AsfParse::kNotAsf;
  }
  if (fseeko(f.get(), 0, SEEK_END) != 0) {
    *error = PathError(path, "cannot be read");
    return AsfParse::kIoError;
  }
  uint64_t fileSize = uint64_t(ftello(f.get()));
  if (headerSize < 30 || headerSize > kMaxHeaderSize) {
    AsfHeader probe;
    return ParseAsfHeader(head, sizeof head, &probe, error);  // says which bound it breaks
  }
  if (headerSize > fileSize) {
    *error = "the file ends at byte " + Grouped(fileSize) + ", inside its header of " +
             Grouped(headerSize) + " bytes";
    return AsfParse::kMalformed;
  }
  size_t want = size_t(std::min<uint64_t>(headerSize + kAsfDataObjectHead, fileSize));
  std::vector<uint8_t> bytes(want);
  if (fseeko(f.get(), 0, SEEK_SET) != 0 || std::fread(bytes.data(), 1, want, f.get()) != want) {
    *error = PathError(path, "cannot be read");
    return AsfParse::kIoError;
  }
  AsfParse r = ParseAsfHeader(bytes.data(), bytes.size(), out, error);
  if (r == AsfParse::kOk && want < headerSize + kAsfDataObjectHead) {
    *error =
        "the file ends at byte " + Grouped(fileSize) + ", after its header and before any data";
    r = AsfParse::kMalformed;
  }
  if (r == AsfParse::kOk) {
    BelievePacketSize(f.get(), fileSize, out);
    BelievePreroll(f.get(), fileSize, out);
  }
  return r;
}

void PatchRepairs(const AsfHeader& header, uint64_t at, uint8_t* bytes, size_t size) {
  auto patch = [&](uint64_t field, uint64_t value, uint64_t width) {
    for (uint64_t i = 0; i < width; ++i) {
      if (field + i >= at && field + i - at < size)
        bytes[field + i - at] = uint8_t(value >> (8 * i));
    }
  };
  if (header.prerollRepaired)
    for (uint64_t field : header.prerollAt) patch(field, header.prerollMs, 8);
  if (header.packetSizeRepaired)
    for (uint64_t field : header.packetSizeAt) patch(field, header.minPacketSize, 4);
}

}  // namespace wmsdk::engine
