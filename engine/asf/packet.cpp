/*
 * Splits one fixed-size ASF data packet into its payloads, and fetches one extension system's
 * bytes for a stream from a packet on disk. The parser walks the packet with a single cursor, from
 * the optional error correction data through the length fields to the payloads, and gives up on
 * the whole packet at the first length that does not fit. The lookup takes the packet grid from
 * the header, rounds the offset down to a packet start, reads that packet and parses it. Nothing
 * is kept between calls.
 */
#include "engine/asf/packet.h"

#include <cstdio>
#include <memory>

#include "engine/asf/cursor.h"
#include "engine/asf/guids.h"
#include "engine/os/os.h"

namespace wmsdk::engine {
namespace {

// Also bounds the buffer ReadPayloadExtension allocates, since the size comes from the file.
constexpr uint32_t kMaxPacketSize = 1u << 20;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A short read counts as failure, so a packet cut off by the end of the file is not parsed.
bool ReadAt(FILE* f, int64_t offset, uint8_t* buffer, size_t size) {
  return fseeko(f, offset, SEEK_SET) == 0 && std::fread(buffer, 1, size, f) == size;
}

}  // namespace

// The outputs are written only on success.
bool AsfPacketLayout(const AsfHeader& header, int64_t* firstPacket, uint32_t* packetSize) {
  if (header.minPacketSize == 0 || header.minPacketSize != header.maxPacketSize ||
      header.minPacketSize > kMaxPacketSize || header.headerObjectSize == 0)
    return false;
  *firstPacket = int64_t(header.headerObjectSize + kAsfDataObjectHead);
  *packetSize = header.minPacketSize;
  return true;
}

// The payloads point into `packet`, which must outlive them. On failure the list is left empty,
// and `error` may be null.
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
    // Without error correction the byte just read is already the length flags, so reading starts
    // over.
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
  // A stated length of 0 means the packet fills its fixed size.
  if (packetLength == 0) packetLength = uint32_t(size);
  if (packetLength > size || packetLength < c.pos()) return fail("packet length out of range");
  // The check before keeps the position within packetLength, so this subtraction cannot wrap.
  if (padding > packetLength - c.pos()) return fail("padding longer than the packet");
  const size_t end = packetLength - padding;

  int repType = propertyFlags & 3, offsetType = (propertyFlags >> 2) & 3,
      objectType = (propertyFlags >> 4) & 3;
  int count = 1, lengthType = 0;
  if (multiple) {
    uint8_t pf = c.U8();
    // Six bits of count, two of length type: 0x82 is two payloads with lengths of type 2. A count
    // of 0 gives an empty list and still succeeds.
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
    // One byte of replicated data marks a compressed payload: that byte is the time step, and the
    // offset field holds the first time instead.
    bool compressed = repLength == 1;
    // Other lengths below 8 leave the size at 0 and the time at -1.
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
    // Checked against `end`, not the cursor's own limit, which would let data run into the
    // padding.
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
      // With a first time of 5000 and a step of 40, three sub-payloads get 5000, 5040 and 5080,
      // and consecutive object numbers.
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

// With packets of 1000 bytes from offset 5050, offset 6200 reads the packet at 6050.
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
  File f(os::OpenStream(path, "rb"));
  std::vector<uint8_t> packet(packetSize);
  if (!f || !ReadAt(f.get(), packetOffset, packet.data(), packet.size())) return {};
  std::vector<AsfPayload> payloads;
  if (!ParseAsfPacket(packet.data(), packet.size(), &payloads, nullptr)) return {};
  for (const AsfPayload& p : payloads) {
    if (p.stream != stream) continue;
    // Only the stream's first payload in the packet is consulted; later ones are not tried.
    if (p.replicatedSize < 8) return {};
    // Extension data follows the object size and presentation time, one entry per system in
    // the order of the stream's extended properties; 0xFFFF marks a length-prefixed entry.
    Cursor r(p.replicated + 8, p.replicatedSize - 8);
    // Entries carry no id, so the earlier ones must be stepped over: after a fixed 2-byte entry, a
    // variable one has its length at bytes 10-11 and its data from 12.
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
