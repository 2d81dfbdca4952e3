/*
 * Turns the header of an ASF file into an AsfHeader, splits data packets into payloads and fetches
 * the bytes of one payload extension. ReadAsfHeader loads the header and the first bytes of the
 * data object, and ParseAsfHeader walks the nested objects through tables of parsers. These gather
 * into a shared Context, which Merge folds into the streams once the walk is over.
 * ReadPayloadExtension needs such a parsed header: AsfPacketLayout gives it the packet positions
 * and ParseAsfPacket the payloads. Cursor's failure state sticks, so a parser can read several
 * fields and check once.
 */
#include "platform/wmsdk/engine/asf_header.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace wmsdk::engine {
namespace {

// Headers carrying cover art run to a few megabytes; anything past this is not a header.
constexpr uint64_t kMaxHeaderSize = 64ull << 20;
// Bounds the buffer ReadPayloadExtension allocates, since AsfPacketLayout refuses larger packets.
constexpr uint32_t kMaxPacketSize = 1u << 20;
constexpr size_t kObjectHeader = 24;    // GUID + 64-bit size
// 16 + 8 + 16 + 8 + 2 bytes; the first packet starts right after them.
constexpr size_t kDataObjectHead = 50;  // GUID, size, file id, packet count, reserved

// Cursor::Guid reads the first three fields little-endian, so this one begins with the bytes 30 26
// B2 75 in the file.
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

// A bounded little-endian cursor: reads past the end set `ok` to false and yield zeros.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  // Zero after a failure, so loops that run while bytes are left also stop on a failed read.
  size_t left() const { return ok_ ? size_ - pos_ : 0; }
  const uint8_t* here() const { return data_ + pos_; }

  // Compares n with the remainder instead of adding it to pos_, so a huge 64-bit n cannot wrap;
  // pos_ never passes size_.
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
    // Starts at the highest byte: 34 12 gives 0x12, then 0x1234. With zero bytes the result is 0
    // and the position stays, which Sized uses for absent fields.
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
    // The mask lets callers pass a flag byte that is only shifted, with unrelated higher bits
    // still set.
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

// What an extended stream properties object says about one stream, held until Merge finds the
// stream with the same number.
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
  bool fileProperties = false;
  std::vector<StreamExtras> extras;
  std::vector<std::pair<uint16_t, uint32_t>> bitrates;
  std::vector<std::pair<uint16_t, bool>> aspectFields;  // (stream, isY) in step with aspectValues
  std::vector<uint32_t> aspectValues;

  // Keeps the first message, and returns false so that a parser can fail in one return statement.
  bool Fail(const std::string& what, size_t at) {
    if (error.empty()) error = what + " at offset " + std::to_string(at);
    return false;
  }
};

using ObjectParser = bool (*)(Context&, Cursor&, size_t at);
struct ObjectKind {
  const GUID* id;
  ObjectParser parse;
};

// Walks the objects in [data, data + size), each size checked against what remains (`base` is
// the offset of `data` in the file, for messages), and hands each known one to its parser.
bool WalkObjects(Context& ctx, const uint8_t* data, size_t size, size_t base,
                 const ObjectKind* kinds, size_t kindCount) {
  Cursor c(data, size);
  while (c.left() > 0) {
    size_t at = base + c.pos();
    if (c.left() < kObjectHeader) return ctx.Fail("truncated object", at);
    const uint8_t* start = c.here();
    GUID id = c.Guid();
    uint64_t objectSize = c.U64();
    // The size counts the 24-byte object header itself; a smaller value would wrap the
    // subtractions below.
    if (objectSize < kObjectHeader)
      return ctx.Fail("object of size " + std::to_string(objectSize), at);
    if (objectSize - kObjectHeader > c.left())
      return ctx.Fail("object of size " + std::to_string(objectSize) + " overruns its parent", at);
    // The parser gets its own cursor over the body, so however much it reads, the walk goes on at
    // the declared size. An object of 100 bytes has a body of 76.
    Cursor body(start + kObjectHeader, size_t(objectSize - kObjectHeader));
    for (size_t k = 0; k < kindCount; ++k) {
      if (*kinds[k].id == id) {
        if (!kinds[k].parse(ctx, body, at + kObjectHeader)) return false;
        break;
      }
    }
    // Objects of an unknown kind are passed over here too, without an error.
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
  h.prerollMs = c.U64();
  h.flags = c.U32();
  h.minPacketSize = c.U32();
  h.maxPacketSize = c.U32();
  c.U32();  // max bitrate
  if (!c.ok()) return ctx.Fail("short file properties object", at);
  // ParseAsfHeader refuses a header in which no file properties object set this.
  ctx.fileProperties = true;
  return true;
}

bool ParseStreamProperties(Context& ctx, Cursor& c, size_t at) {
  AsfStream s;
  s.type = c.Guid();
  c.Guid();  // error correction type
  c.U64();   // time offset
  uint32_t typeSpecific = c.U32();
  uint32_t errorCorrection = c.U32();
  uint16_t flags = c.U16();
  c.U32();  // reserved
  // The sum is taken in 64 bits, since two 32-bit lengths could wrap. The two blocks are only
  // checked to fit; their bytes are not read.
  if (!c.ok() || uint64_t(typeSpecific) + errorCorrection > c.left())
    return ctx.Fail("short stream properties object", at);
  // The low 7 bits are the stream number and bit 15 marks encryption: 0x8002 is stream 2,
  // encrypted.
  s.number = flags & 0x7F;
  if (s.number == 0) return ctx.Fail("stream number 0", at);
  if (flags & 0x8000) ctx.out->encrypted = true;
  // The first object for a number wins; a later one adds no second stream, though its encryption
  // flag has already counted.
  if (!ctx.out->Stream(s.number)) ctx.out->streams.push_back(s);
  return true;
}

bool ParseBitrates(Context& ctx, Cursor& c, size_t at) {
  uint16_t count = c.U16();
  // A record is a 2-byte stream number and a 4-byte bitrate, so 3 records need 18 bytes.
  if (!c.ok() || uint64_t(count) * 6 > c.left())
    return ctx.Fail("bitrate record count " + std::to_string(count) + " overruns its object", at);
  for (uint16_t i = 0; i < count; ++i) {
    // Read in its own statement, because the evaluation order of two reads inside one call's
    // arguments is not fixed.
    uint16_t number = c.U16() & 0x7F;
    ctx.bitrates.emplace_back(number, c.U32());
  }
  return true;
}

// The mere presence of an encryption object marks the file; its body is not read.
bool ParseEncryption(Context& ctx, Cursor&, size_t) {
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
  // Both counts come before the two variable-length lists, names first and then systems.
  uint16_t names = c.U16();
  uint16_t systems = c.U16();
  if (!c.ok()) return ctx.Fail("short extended stream properties object", at);
  for (uint16_t i = 0; i < names && c.ok(); ++i) {
    c.U16();  // language index
    // The inner read takes the length in bytes, the outer call jumps over the name. If the length
    // cannot be read, it yields 0 and the loop ends on ok().
    c.Skip(c.U16());
  }
  for (uint16_t i = 0; i < systems && c.ok(); ++i) {
    AsfPayloadExtensionSystem x;
    x.id = c.Guid();
    x.dataSize = c.U16();
    c.Skip(c.U32());  // system info
    // Adds only entries that fit completely. Their order must be kept, because
    // ReadPayloadExtension finds an extension's data by walking the same order.
    if (c.ok()) e.extensions.push_back(x);
  }
  if (!c.ok()) return ctx.Fail("stream name or payload extension counts overrun their object", at);
  // A 64-bit value with the top bit set turns negative in the cast and is stored as 0.
  if (e.avgTimePerFrame < 0) e.avgTimePerFrame = 0;
  ctx.extras.push_back(std::move(e));
  // What remains may be a stream properties object of a stream the header does not list.
  if (c.left() >= kObjectHeader) {
    // Only stream properties are recognised here, so this walk cannot nest any further.
    static const ObjectKind kEmbedded[] = {{&kStreamProperties, ParseStreamProperties}};
    return WalkObjects(ctx, c.here(), c.left(), at + c.pos(), kEmbedded, 1);
  }
  return true;
}

// Metadata and metadata library objects: the same records, of which only the pixel aspect
// ("AspectRatioX"/"AspectRatioY", integers) matters here.
bool ParseMetadata(Context& ctx, Cursor& c, size_t at) {
  static const std::u16string kX = u"AspectRatioX", kY = u"AspectRatioY";
  uint16_t count = c.U16();
  for (uint16_t i = 0; i < count && c.ok(); ++i) {
    c.U16();  // reserved / language
    // Not masked to 7 bits as in the other parsers. A record for stream 0 matches nothing in
    // Merge, because ParseStreamProperties refuses that number.
    uint16_t number = c.U16();
    uint16_t nameLength = c.U16();
    uint16_t type = c.U16();
    uint32_t dataLength = c.U32();
    // A name or value that runs past the object ends the loop but keeps the fields gathered so
    // far. The parse fails only when the count or a record's 12 fixed bytes are cut short.
    if (!c.ok() || uint64_t(nameLength) + dataLength > c.left()) break;
    std::u16string name;
    Cursor n(c.here(), nameLength);
    // Takes whole 16-bit units, so the last byte of an odd length is ignored. Trailing zeros are
    // dropped next, so names match with or without a terminator.
    for (uint16_t k = 0; k + 1 < nameLength; k += 2) name.push_back(char16_t(n.U16()));
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    c.Skip(nameLength);
    Cursor d(c.here(), dataLength);
    // Both skips come before the filters below, so each continue leaves the cursor at the next
    // record.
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
    // Zero is no usable ratio part, and larger values would be cut when stored in 32 bits.
    if (value == 0 || value > UINT32_MAX) continue;
    ctx.aspectFields.emplace_back(number, isY);
    ctx.aspectValues.push_back(uint32_t(value));
  }
  if (!c.ok()) return ctx.Fail("metadata record count overruns its object", at);
  return true;
}

// The header extension itself is not listed, so one inside another is skipped and the recursion
// depth stays bounded.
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
  if (!c.ok() || dataSize > c.left()) return ctx.Fail("header extension data size overrun", at);
  // Walks just the declared data size. The fixed fields take 16 + 2 + 4 bytes, so the first object
  // lies 22 bytes into the body.
  return WalkObjects(ctx, c.here(), dataSize, at + c.pos(), kExtensionObjects,
                     std::size(kExtensionObjects));
}

constexpr ObjectKind kHeaderObjects[] = {
    {&kFileProperties, ParseFileProperties},   {&kStreamProperties, ParseStreamProperties},
    {&kHeaderExtension, ParseHeaderExtension}, {&kStreamBitrateProperties, ParseBitrates},
    {&kContentEncryption, ParseEncryption},    {&kExtendedContentEncryption, ParseEncryption},
};

// Joins the gathered facts to the streams by number; entries for unknown streams are dropped. A
// nonzero rate from the bitrate records beats the extended properties: with 300000 there and
// 320000 in a record, the stream ends with 320000. Among several matching records the last nonzero
// one counts.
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

std::string PathError(const std::string& path, const std::string& what) {
  return "\"" + path + "\" " + what;
}

// unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A short read counts as failure, so on success the whole buffer is filled.
bool ReadAt(FILE* f, int64_t offset, uint8_t* buffer, size_t size) {
  return fseeko(f, offset, SEEK_SET) == 0 && std::fread(buffer, 1, size, f) == size;
}

}  // namespace

// `data` must start at the file's first byte; it may end right after the header or run on into the
// data object. `out` is reset first and may be partly filled when the result is not kOk. `error`
// may be null.
AsfParse ParseAsfHeader(const uint8_t* data, size_t size, AsfHeader* out, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  *out = AsfHeader{};
  if (size < 16) {
    *error = "not an ASF file: too short";
    return AsfParse::kNotAsf;
  }
  Cursor c(data, size);
  if (c.Guid() != kHeaderObject) {
    *error = "not an ASF file: no header object";
    return AsfParse::kNotAsf;
  }
  uint64_t headerSize = c.U64();
  c.U32();  // object count: the sizes say where the objects end
  c.U16();  // reserved
  // The fixed part is 16 + 8 + 4 + 2 = 30 bytes, and headerSize includes it. Without the lower
  // bound, the subtraction for the walk below would wrap.
  if (!c.ok() || headerSize < 30 || headerSize > kMaxHeaderSize) {
    *error = "header object size " + std::to_string(headerSize) + " out of range";
    return AsfParse::kMalformed;
  }
  if (headerSize > size) {
    *error = "header object of " + std::to_string(headerSize) + " bytes is truncated";
    return AsfParse::kMalformed;
  }
  out->headerObjectSize = headerSize;

  Context ctx{out};
  // The base of 30 makes the offsets in error messages count from the start of the file.
  if (!WalkObjects(ctx, data + 30, size_t(headerSize) - 30, 30, kHeaderObjects,
                   std::size(kHeaderObjects))) {
    *error = ctx.error;
    return AsfParse::kMalformed;
  }
  if (!ctx.fileProperties) {
    *error = "no file properties object";
    return AsfParse::kMalformed;
  }
  Merge(ctx);

  // The data object's own header follows, when the caller read that far.
  if (size - headerSize >= kDataObjectHead) {
    Cursor d(data + headerSize, size - size_t(headerSize));
    if (d.Guid() != kDataObject) {
      *error = "no data object after the header";
      return AsfParse::kMalformed;
    }
    // With fewer than 50 bytes after the header this is not reached and the result is still kOk;
    // ReadAsfHeader checks for that case itself.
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
  // If stat fails, fopen is still tried, so that its errno supplies the message.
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
    // Too short for the fixed part, so the parser only serves to classify it: under 16 bytes or
    // with another GUID it is not ASF, while 20 bytes with the right GUID are a truncated header.
    // The probe keeps `out` empty.
    AsfHeader probe;
    if (ParseAsfHeader(head, got, &probe, nullptr) == AsfParse::kNotAsf) {
      *error = PathError(path, "is not an ASF file");
      return AsfParse::kNotAsf;
    }
    *error = PathError(path, "is truncated inside its header");
    return AsfParse::kMalformed;
  }
  Cursor c(head, sizeof head);
  GUID id = c.Guid();
  uint64_t headerSize = c.U64();
  if (id != kHeaderObject) {
    *error = PathError(path, "is not an ASF file: no header object");
    return AsfParse::kNotAsf;
  }
  if (fseeko(f.get(), 0, SEEK_END) != 0) {
    *error = PathError(path, "cannot be read");
    return AsfParse::kIoError;
  }
  // The claimed header size is checked against the real file size before a buffer of that size is
  // allocated.
  uint64_t fileSize = uint64_t(ftello(f.get()));
  if (headerSize < 30 || headerSize > kMaxHeaderSize || headerSize > fileSize) {
    *error = PathError(path, "has a header object size of " + std::to_string(headerSize) +
                                 " for a file of " + std::to_string(fileSize) + " bytes");
    return AsfParse::kMalformed;
  }
  // A header of 5000 bytes in a file of 5030 gives 5030 here, less than the 5050 needed, and the
  // check after the parse reports the missing data object.
  size_t want = size_t(std::min<uint64_t>(headerSize + kDataObjectHead, fileSize));
  std::vector<uint8_t> bytes(want);
  if (!ReadAt(f.get(), 0, bytes.data(), want)) {
    *error = PathError(path, "cannot be read");
    return AsfParse::kIoError;
  }
  AsfParse r = ParseAsfHeader(bytes.data(), bytes.size(), out, error);
  if (r == AsfParse::kOk && want < headerSize + kDataObjectHead) {
    *error = "no data object after the header";
    r = AsfParse::kMalformed;
  }
  if (r != AsfParse::kOk) *error = PathError(path, "is malformed: " + *error);
  return r;
}

// Packet positions can be computed only when all packets have one size, hence minimum and maximum
// must agree and not be zero. A header of 5000 bytes puts the first packet at 5050. On false the
// outputs are left untouched.
bool AsfPacketLayout(const AsfHeader& header, int64_t* firstPacket, uint32_t* packetSize) {
  if (header.minPacketSize == 0 || header.minPacketSize != header.maxPacketSize ||
      header.minPacketSize > kMaxPacketSize || header.headerObjectSize == 0)
    return false;
  *firstPacket = int64_t(header.headerObjectSize + kDataObjectHead);
  *packetSize = header.minPacketSize;
  return true;
}

// The payloads point into `packet`, so that buffer must outlive them. On failure the list is left
// empty; an `error` of null is allowed.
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
    // The low 4 bits count the correction bytes: 0x82 skips 2.
    c.Skip(first & 0x0F);
  } else {
    // Without error correction the byte just read was already the length flags, so reading starts
    // over.
    c = Cursor(packet, size);
  }
  uint8_t lengthFlags = c.U8();
  uint8_t propertyFlags = c.U8();
  bool multiple = lengthFlags & 0x01;
  // Two bits of the flags give each field's width, and the fields come in this order. With 0x09,
  // length and sequence are absent, padding takes 1 byte and bit 0 announces multiple payloads.
  uint32_t packetLength = c.Sized(lengthFlags >> 5);
  c.Sized(lengthFlags >> 1);  // sequence
  uint32_t padding = c.Sized(lengthFlags >> 3);
  c.U32();  // send time
  c.U16();  // duration
  if (!c.ok()) return fail("truncated packet header");
  if (packetLength == 0) packetLength = uint32_t(size);
  // Also guarantees that the subtraction on the next line cannot wrap.
  if (packetLength > size || packetLength < c.pos()) return fail("packet length out of range");
  if (padding > packetLength - c.pos()) return fail("padding longer than the packet");
  // Payloads must stop here: 3200 bytes with 200 of padding leave 3000.
  const size_t end = packetLength - padding;

  int repType = propertyFlags & 3, offsetType = (propertyFlags >> 2) & 3,
      objectType = (propertyFlags >> 4) & 3;
  int count = 1, lengthType = 0;
  if (multiple) {
    // Low 6 bits for the count, top 2 for the width type of each payload's length: 0x82 means 2
    // payloads with 2-byte lengths.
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
    // A replicated length of exactly 1 marks grouped small objects. The single byte is then the
    // time step, and the offset field holds the first object's presentation time.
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
      // A single payload carries no length; it fills the packet up to the padding.
      dataLength = uint32_t(end - c.pos());
    }
    // The position is compared first, so `end - c.pos()` cannot wrap.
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
        // A length of 0 yields an empty payload; the loop still advances, since the length byte is
        // consumed.
        if (n > sub.left()) return fail("sub-payload overruns its payload");
        AsfPayload s = p;
        s.offsetInObject = 0;
        s.objectSize = n;
        s.presentationMs = time;
        s.data = sub.here();
        s.dataSize = n;
        sub.Skip(n);
        payloads->push_back(s);
        // With object 7, time 1000 and delta 40, the sub-payloads become objects 7, 8 and 9 at
        // 1000, 1040 and 1080.
        ++p.mediaObject;
        time += delta;
      }
    }
    c.Skip(dataLength);
  }
  return true;
}

// Returns the data of extension `system` from the first payload of `stream` in the packet holding
// `packetOffset`. With the first packet at 5050 and packets of 3200 bytes, offset 9000 reads the
// packet at 8250. An empty result can mean a failure, no such data or an entry of length 0.
std::vector<uint8_t> ReadPayloadExtension(const std::string& path, const AsfHeader& header,
                                          uint16_t stream, const GUID& system,
                                          int64_t packetOffset) {
  const AsfStream* s = header.Stream(stream);
  int64_t first = 0;
  uint32_t packetSize = 0;
  if (!s || !AsfPacketLayout(header, &first, &packetSize) || packetOffset < first) return {};
  bool listed = false;
  // Settled before the file is opened, so a stream without this extension costs no I/O.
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
    // The first payload of the stream decides; later ones in the packet are not tried.
    if (p.replicatedSize < 8) return {};
    // Extension data follows the object size and presentation time, one entry per system in
    // the order of the stream's extended properties; 0xFFFF marks a length-prefixed entry.
    Cursor r(p.replicated + 8, p.replicatedSize - 8);
    for (const auto& x : s->extensions) {
      uint32_t n = x.dataSize == 0xFFFF ? r.U16() : x.dataSize;
      if (!r.ok() || n > r.left()) return {};
      if (x.id == system) return std::vector<uint8_t>(r.here(), r.here() + n);
      // Earlier entries must be stepped over by their own sizes: after one of 2 bytes, the next
      // starts at byte 2.
      r.Skip(n);
    }
    return {};
  }
  return {};
}

}  // namespace wmsdk::engine
