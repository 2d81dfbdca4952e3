#include "engine/asf/header.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/failure.h"

namespace wmsdk::engine {
namespace {

// Headers carrying cover art run to a few megabytes; anything past this is not a header.
constexpr uint64_t kMaxHeaderSize = 64ull << 20;
constexpr uint32_t kMaxPacketSize = 1u << 20;
constexpr size_t kObjectHeader = 24;    // GUID + 64-bit size
constexpr size_t kDataObjectHead = 50;  // GUID, size, file id, packet count, reserved

constexpr GUID kHeaderObject = com::Guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
constexpr GUID kDataObject = com::Guid("75B22636-668E-11CF-A6D9-00AA0062CE6C");
constexpr GUID kFileProperties = com::Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
constexpr GUID kStreamProperties = com::Guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
constexpr GUID kHeaderExtension = com::Guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
constexpr GUID kStreamBitrateProperties = com::Guid("7BF875CE-468D-11D1-8D82-006097C9A2B2");
constexpr GUID kContentEncryption = com::Guid("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E");
constexpr GUID kExtendedContentEncryption = com::Guid("298AE614-2622-4C17-B935-DAE07EE9289C");
constexpr GUID kAdvancedContentEncryption = com::Guid("43058533-6981-49E6-9B74-AD12CB86D58C");
constexpr GUID kExtendedStreamProperties = com::Guid("14E6A5CB-C672-4332-8399-A96952065B5A");
constexpr GUID kMetadata = com::Guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
constexpr GUID kMetadataLibrary = com::Guid("44231C94-9498-49D1-A141-1D134E457054");

// What each object is called in messages, parsed here or not, so an error says where it is.
struct ObjectName {
  GUID id;
  const char* name;
};
constexpr ObjectName kObjectNames[] = {
    {kHeaderObject, "header"},
    {kDataObject, "data"},
    {kFileProperties, "file properties"},
    {kStreamProperties, "stream properties"},
    {kHeaderExtension, "extension"},
    {kStreamBitrateProperties, "stream bitrate properties"},
    {kContentEncryption, "content encryption"},
    {kExtendedContentEncryption, "extended content encryption"},
    {kAdvancedContentEncryption, "advanced content encryption"},
    {kExtendedStreamProperties, "extended stream properties"},
    {kMetadata, "metadata"},
    {kMetadataLibrary, "metadata library"},
    {com::Guid("86D15240-311D-11D0-A3A4-00A0C90348F6"), "codec list"},
    {com::Guid("1EFB1A30-0B62-11D0-A39B-00A0C90348F6"), "script command"},
    {com::Guid("F487CD01-A951-11CF-8EE6-00C00C205365"), "marker"},
    {com::Guid("D6E229DC-35DA-11D1-9034-00A0C90349BE"), "bitrate mutual exclusion"},
    {com::Guid("75B22635-668E-11CF-A6D9-00AA0062CE6C"), "error correction"},
    {com::Guid("75B22633-668E-11CF-A6D9-00AA0062CE6C"), "content description"},
    {com::Guid("D2D0A440-E307-11D2-97F0-00A0C95EA850"), "extended content description"},
    {com::Guid("2211B3FA-BD23-11D2-B4B7-00A0C955FC6E"), "content branding"},
    {com::Guid("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E"), "digital signature"},
    {com::Guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8"), "padding"},
    {com::Guid("A08649CF-4775-4670-8A16-6E35357566CD"), "advanced mutual exclusion"},
    {com::Guid("D1465A40-5A79-4338-B71B-E36B8FD6C249"), "group mutual exclusion"},
    {com::Guid("D4FED15B-88D3-454F-81F0-ED5C45999E24"), "stream prioritization"},
    {com::Guid("A69609E6-517B-11D2-B6AF-00C04FD908E9"), "bandwidth sharing"},
    {com::Guid("7C4346A9-EFE0-4BFC-B229-393EDE415C85"), "language list"},
    {com::Guid("D6E229DF-35DA-11D1-9034-00A0C90349BE"), "index parameters"},
    {com::Guid("6B203BAD-3F11-48E4-ACA8-D7613DE2CFA7"), "media object index parameters"},
    {com::Guid("F55E496D-9797-4B5D-8C8B-604DFE9BFB24"), "timecode index parameters"},
    {com::Guid("26F18B5D-4584-47EC-9F5F-0E651F0452C9"), "compatibility"},
};

// A bounded little-endian cursor: reads past the end set `ok` to false and yield zeros.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return ok_ ? size_ - pos_ : 0; }
  const uint8_t* here() const { return data_ + pos_; }

  bool Skip(uint64_t n) {
    if (!ok_ || n > size_ - pos_) return ok_ = false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  uint64_t Le(int bytes) {
    if (!ok_ || size_t(bytes) > size_ - pos_) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | data_[pos_ + size_t(i)];
    pos_ += size_t(bytes);
    return v;
  }
  uint8_t U8() { return uint8_t(Le(1)); }
  uint16_t U16() { return uint16_t(Le(2)); }
  uint32_t U32() { return uint32_t(Le(4)); }
  uint64_t U64() { return Le(8); }
  // The ASF variable-width fields: length type 0 (absent), 1 byte, 2 word, 3 dword.
  uint32_t Sized(int lengthType) {
    static constexpr int kWidth[4] = {0, 1, 2, 4};
    return uint32_t(Le(kWidth[lengthType & 3]));
  }
  GUID Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    for (auto& b : g.Data4) b = U8();
    return g;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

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

std::string NameOf(const GUID& id) {
  for (const auto& n : kObjectNames)
    if (n.id == id) return n.name;
  return "object " + com::GuidToString(id);
}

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
    const std::string name = NameOf(id);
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

bool ParseFileProperties(Context& ctx, Cursor& c, size_t) {
  AsfHeader& h = *ctx.out;
  c.Guid();  // file id
  h.fileSize = c.U64();
  c.U64();  // creation date
  h.dataPacketsCount = c.U64();
  h.playDuration = c.U64();
  h.sendDuration = c.U64();
  h.prerollMs = c.U64();
  h.flags = c.U32();
  h.minPacketSize = c.U32();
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

bool ReadAt(FILE* f, int64_t offset, uint8_t* buffer, size_t size) {
  return fseeko(f, offset, SEEK_SET) == 0 && std::fread(buffer, 1, size, f) == size;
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
  if (size - headerSize >= kDataObjectHead) {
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
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = PathError(path, "is not a regular file");
    return AsfParse::kIoError;
  }
  File f(std::fopen(path.c_str(), "rb"));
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
  size_t want = size_t(std::min<uint64_t>(headerSize + kDataObjectHead, fileSize));
  std::vector<uint8_t> bytes(want);
  if (!ReadAt(f.get(), 0, bytes.data(), want)) {
    *error = PathError(path, "cannot be read");
    return AsfParse::kIoError;
  }
  AsfParse r = ParseAsfHeader(bytes.data(), bytes.size(), out, error);
  if (r == AsfParse::kOk && want < headerSize + kDataObjectHead) {
    *error =
        "the file ends at byte " + Grouped(fileSize) + ", after its header and before any data";
    r = AsfParse::kMalformed;
  }
  return r;
}

bool AsfPacketLayout(const AsfHeader& header, int64_t* firstPacket, uint32_t* packetSize) {
  if (header.minPacketSize == 0 || header.minPacketSize != header.maxPacketSize ||
      header.minPacketSize > kMaxPacketSize || header.headerObjectSize == 0)
    return false;
  *firstPacket = int64_t(header.headerObjectSize + kDataObjectHead);
  *packetSize = header.minPacketSize;
  return true;
}

bool ParseAsfPacket(const uint8_t* packet, size_t size, std::vector<AsfPayload>* payloads,
                    std::string* error) {
  payloads->clear();
  auto fail = [&](const char* what) {
    if (error) *error = what;
    payloads->clear();
    return false;
  };
  Cursor c(packet, size);
  uint8_t first = c.U8();
  if (first & 0x80) {  // error correction data
    if (first & 0x60) return fail("unknown error correction length type");
    c.Skip(first & 0x0F);
  } else {
    c = Cursor(packet, size);
  }
  uint8_t lengthFlags = c.U8();
  uint8_t propertyFlags = c.U8();
  bool multiple = lengthFlags & 0x01;
  uint32_t packetLength = c.Sized(lengthFlags >> 5);
  c.Sized(lengthFlags >> 1);  // sequence
  uint32_t padding = c.Sized(lengthFlags >> 3);
  c.U32();  // send time
  c.U16();  // duration
  if (!c.ok()) return fail("truncated packet header");
  if (packetLength == 0) packetLength = uint32_t(size);
  if (packetLength > size || packetLength < c.pos()) return fail("packet length out of range");
  if (padding > packetLength - c.pos()) return fail("padding longer than the packet");
  const size_t end = packetLength - padding;

  int repType = propertyFlags & 3, offsetType = (propertyFlags >> 2) & 3,
      objectType = (propertyFlags >> 4) & 3;
  int count = 1, lengthType = 0;
  if (multiple) {
    uint8_t pf = c.U8();
    count = pf & 0x3F;
    lengthType = pf >> 6;
    if (lengthType == 0) return fail("multiple payloads without lengths");
  }
  for (int i = 0; i < count; ++i) {
    AsfPayload p;
    uint8_t streamByte = c.U8();
    p.stream = streamByte & 0x7F;
    p.key = streamByte & 0x80;
    p.mediaObject = c.Sized(objectType);
    p.offsetInObject = c.Sized(offsetType);
    uint32_t repLength = c.Sized(repType);
    if (!c.ok() || repLength > c.left()) return fail("replicated data overruns the packet");
    p.replicated = c.here();
    p.replicatedSize = repLength;
    c.Skip(repLength);
    bool compressed = repLength == 1;
    if (repLength >= 8) {
      Cursor r(p.replicated, repLength);
      p.objectSize = r.U32();
      p.presentationMs = r.U32();
    }
    uint32_t dataLength;
    if (multiple) {
      dataLength = c.Sized(lengthType);
    } else {
      if (c.pos() > end) return fail("payload header overruns the packet");
      dataLength = uint32_t(end - c.pos());
    }
    if (!c.ok() || c.pos() > end || dataLength > end - c.pos())
      return fail("payload overruns the packet");
    if (!compressed) {
      p.data = c.here();
      p.dataSize = dataLength;
      payloads->push_back(p);
    } else {
      // Each sub-payload is a whole media object: its length byte, then its bytes.
      Cursor sub(c.here(), dataLength);
      int64_t time = p.offsetInObject;
      uint8_t delta = p.replicated[0];
      while (sub.left() > 0) {
        uint8_t n = sub.U8();
        if (n > sub.left()) return fail("sub-payload overruns its payload");
        AsfPayload s = p;
        s.offsetInObject = 0;
        s.objectSize = n;
        s.presentationMs = time;
        s.data = sub.here();
        s.dataSize = n;
        sub.Skip(n);
        payloads->push_back(s);
        ++p.mediaObject;
        time += delta;
      }
    }
    c.Skip(dataLength);
  }
  return true;
}

std::vector<uint8_t> ReadPayloadExtension(const std::string& path, const AsfHeader& header,
                                          uint16_t stream, const GUID& system,
                                          int64_t packetOffset) {
  const AsfStream* s = header.Stream(stream);
  int64_t first = 0;
  uint32_t packetSize = 0;
  if (!s || !AsfPacketLayout(header, &first, &packetSize) || packetOffset < first) return {};
  bool listed = false;
  for (const auto& x : s->extensions) listed = listed || x.id == system;
  if (!listed) return {};

  // An offset inside a packet (a demuxer's payload position) stands for that packet.
  packetOffset = first + (packetOffset - first) / packetSize * packetSize;
  File f(std::fopen(path.c_str(), "rb"));
  std::vector<uint8_t> packet(packetSize);
  if (!f || !ReadAt(f.get(), packetOffset, packet.data(), packet.size())) return {};
  std::vector<AsfPayload> payloads;
  if (!ParseAsfPacket(packet.data(), packet.size(), &payloads, nullptr)) return {};
  for (const AsfPayload& p : payloads) {
    if (p.stream != stream) continue;
    if (p.replicatedSize < 8) return {};
    // Extension data follows the object size and presentation time, one entry per system in
    // the order of the stream's extended properties; 0xFFFF marks a length-prefixed entry.
    Cursor r(p.replicated + 8, p.replicatedSize - 8);
    for (const auto& x : s->extensions) {
      uint32_t n = x.dataSize == 0xFFFF ? r.U16() : x.dataSize;
      if (!r.ok() || n > r.left()) return {};
      if (x.id == system) return std::vector<uint8_t>(r.here(), r.here() + n);
      r.Skip(n);
    }
    return {};
  }
  return {};
}

}  // namespace wmsdk::engine
