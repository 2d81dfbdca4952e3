// Rebuilds a generated file with the header objects and payload extensions that the `ffmpeg`
// program never writes. The media objects are taken apart with the engine's packet parser and
// packed again with the hand builder; FFmpeg decoding the result is the check that both agree.
#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "engine/asf/packet.h"
#include "tests/media/asf_builder.h"
#include "tests/media/asf_layout.h"
#include "tests/media/media.h"

namespace testmedia {
namespace {

using namespace wmsdk::engine;

// Every packet written here has this size, and the file properties must state the same value
// because readers step through packets by it.
constexpr uint32_t kPacketSize = 3200;
// asf::Packet's fixed part and one payload's header (stream, object, offset, replicated length).
constexpr uint32_t kPacketOverhead = 16 + 13;

// One frame or audio block, joined from its fragments. statedSize comes from the first payload and
// is only compared with data.size() once every packet has been read.
struct MediaObject {
  uint16_t stream;
  bool key;
  uint32_t timeMs;  // preroll included, as stamped
  uint32_t statedSize;
  std::vector<uint8_t> data;
};

// Walks the packets in file order and joins payloads into whole objects, listed in the order their
// first fragments appear. Any gap, disorder or missing tail throws, so the caller gets complete
// objects only.
std::vector<MediaObject> MediaObjects(const std::vector<uint8_t>& file, const AsfHeader& h) {
  int64_t first = 0;
  uint32_t size = 0;
  if (!AsfPacketLayout(h, &first, &size)) throw std::runtime_error("no fixed packet size");
  uint64_t end = file.size();
  // An index may follow the data object and must not be parsed as packets. 50 bytes is the data
  // object's own header; a smaller stated size, such as 0, is ignored and the end of the file is
  // the limit.
  if (h.dataObjectSize >= 50) end = std::min<uint64_t>(end, h.headerObjectSize + h.dataObjectSize);
  std::vector<MediaObject> objects;
  // Fragments of different streams may interleave, so each stream has its own open object. It is
  // kept as an index because push_back can move the objects.
  std::map<uint16_t, size_t> filling;  // stream -> the object its next fragment continues
  std::vector<AsfPayload> payloads;
  for (uint64_t at = uint64_t(first); at + size <= end; at += size) {
    std::string error;
    if (!ParseAsfPacket(file.data() + at, size, &payloads, &error))
      throw std::runtime_error("packet at " + std::to_string(at) + ": " + error);
    for (const AsfPayload& p : payloads) {
      if (p.offsetInObject == 0) {
        if (p.presentationMs < 0) throw std::runtime_error("a payload without a time");
        objects.push_back({p.stream, p.key, uint32_t(p.presentationMs), p.objectSize, {}});
        filling[p.stream] = objects.size() - 1;
      } else {
        // A continuation must start exactly where the collected bytes end: after 1000 bytes only
        // offset 1000 is accepted, so lost and repeated fragments both throw.
        auto it = filling.find(p.stream);
        if (it == filling.end() || objects[it->second].data.size() != p.offsetInObject)
          throw std::runtime_error("a fragment out of order");
      }
      auto& data = objects[filling[p.stream]].data;
      data.insert(data.end(), p.data, p.data + p.dataSize);
    }
  }
  // The offset check cannot notice a missing last fragment; comparing the totals does.
  for (const auto& o : objects)
    if (o.statedSize != o.data.size()) throw std::runtime_error("a media object cut short");
  return objects;
}

// The GUID goes through the builder so that both sides are in file byte order. The caller must
// make sure that 16 bytes exist at `at`.
bool GuidAt(const std::vector<uint8_t>& b, size_t at, const GUID& id) {
  asf::Bytes g;
  g.Id(id);
  return std::memcmp(b.data() + at, g.data(), 16) == 0;
}

// Little-endian, read from the highest byte down: 2E 00 00 00 00 00 00 00 gives 46. There is no
// bounds check.
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
  return v;
}

}  // namespace

std::vector<uint8_t> AddExtras(const std::vector<uint8_t>& file, const StreamExtras& extras) {
  AsfHeader h;
  std::string error;
  if (ParseAsfHeader(file.data(), file.size(), &h, &error) != AsfParse::kOk)
    throw std::runtime_error("not an ASF file it can read: " + error);
  const std::vector<MediaObject> objects = MediaObjects(file, h);

  // 0 means no video stream was found. Only the first video stream gets the frame time; the others
  // state 0.
  uint16_t firstVideo = 0;
  for (const auto& s : h.streams)
    if (!firstVideo && s.type == asf::kVideoStream) firstVideo = s.number;
  const bool aspect = extras.aspectX && extras.aspectY;

  asf::Bytes extended;  // one extended stream properties object per stream
  for (const auto& s : h.streams) {
    bool video = s.type == asf::kVideoStream;
    std::vector<asf::Extension> systems;
    // The 2 is the byte length of the extension and must match the two U8 values added to each
    // video payload below, or readers would split the replicated data wrongly.
    if (video && aspect) systems.push_back({asf::kPixelAspectExtension, 2});
    extended.Add(asf::ExtendedStreamProperties(
        s.number, s.number == firstVideo ? uint64_t(extras.avgTimePerFrame) : 0, systems,
        extras.bitrate));
  }

  // The header's objects in their order; the extension gains the new objects, file properties
  // are patched once the size is known.
  std::vector<asf::Bytes> children;
  // An index into children rather than a byte offset, since the extension object may grow and move
  // what follows it.
  size_t fileProperties = SIZE_MAX;
  bool extensionSeen = false;
  // Child objects start after the 30-byte header prefix, and each begins with a 16-byte GUID and
  // an 8-byte size.
  for (size_t at = 30; at + 24 <= h.headerObjectSize;) {
    uint64_t size = Le64(file, at + 16);
    // A size below 24 could stop the loop from advancing, and one beyond the remaining header
    // would copy bytes that are not part of it.
    if (size < 24 || size > h.headerObjectSize - at) throw std::runtime_error("a bad object size");
    asf::Bytes object;
    object.insert(object.end(), file.begin() + long(at), file.begin() + long(at + size));
    if (GuidAt(file, at, asf::kFileProperties)) fileProperties = children.size();
    if (GuidAt(file, at, asf::kHeaderExtension)) {
      // The first 46 bytes are the extension's own fields, including its data length. They are
      // dropped and built anew around the old inner objects followed by the new ones.
      asf::Bytes inner;
      inner.insert(inner.end(), object.begin() + 46, object.end());
      object = asf::HeaderExtension(inner.Add(extended));
      extensionSeen = true;
    }
    children.push_back(object);
    at += size;
  }
  if (!extensionSeen) children.push_back(asf::HeaderExtension(extended));
  if (extras.bitrate) {
    std::vector<std::pair<uint16_t, uint32_t>> records;
    for (const auto& s : h.streams) records.emplace_back(s.number, extras.bitrate);
    children.push_back(asf::Bitrates(records));
  }

  std::vector<asf::Bytes> packets;
  // Numbers count from 0 separately for each stream; all fragments of an object share one number.
  std::map<uint16_t, uint32_t> objectNumbers;
  for (const MediaObject& o : objects) {
    const AsfStream* stream = h.Stream(o.stream);
    asf::Bytes ext;
    if (aspect && stream && stream->type == asf::kVideoStream)
      ext.U8(extras.aspectX).U8(extras.aspectY);
    asf::Bytes replicated = asf::Replicated(uint32_t(o.data.size()), o.timeMs, ext);
    // Each packet carries one payload. With 10 replicated bytes the room is 3200 - 29 - 10 = 3161,
    // so a 7000-byte object becomes fragments of 3161, 3161 and 678 bytes at offsets 0, 3161 and
    // 6322.
    const size_t room = kPacketSize - kPacketOverhead - replicated.size();
    uint32_t number = objectNumbers[o.stream]++;
    size_t offset = 0;
    // The test comes last so that an empty object still gets a packet.
    do {
      size_t n = std::min(room, o.data.size() - offset);
      asf::Bytes fragment;
      fragment.insert(fragment.end(), o.data.begin() + long(offset),
                      o.data.begin() + long(offset + n));
      packets.push_back(asf::Packet(
          kPacketSize, {{o.stream, o.key, number, uint32_t(offset), replicated, fragment}},
          o.timeMs));
      offset += n;
    } while (offset < o.data.size());
  }

  if (fileProperties == SIZE_MAX) throw std::runtime_error("no file properties object");
  asf::Bytes header = asf::Header(children);
  asf::Bytes data = asf::DataObject(packets);
  // File properties: file size at 40, packet count at 56, packet sizes at 92 and 96 of the
  // object; find it again in the new header.
  size_t at = 30;
  for (size_t i = 0; i < fileProperties; ++i) at += children[i].size();
  // This must run before the data is appended, as header.size() would then count the data twice.
  // Nothing that followed the source's data object is carried over.
  header.Put(at + 40, header.size() + data.size(), 8);
  header.Put(at + 56, packets.size(), 8);
  header.Put(at + 92, kPacketSize, 4);
  header.Put(at + 96, kPacketSize, 4);
  header.Add(data);
  return header;
}

// Makes a key frame claim to be only as long as its first fragment, by overwriting the object size
// in each of its payloads. No bytes are removed, so packet positions stay valid.
std::vector<uint8_t> CutKeyFrame(std::vector<uint8_t> file, int64_t keyMs) {
  AsfHeader header;
  std::string error;
  if (ParseAsfHeader(file.data(), file.size(), &header, &error) != AsfParse::kOk)
    throw std::runtime_error("not an ASF file: " + error);
  const asf::Layout l = asf::Describe(file);
  // Payload times include the preroll: with 3000 ms of preroll, keyMs 1000 is looked up as 4000.
  const int64_t stamp = int64_t(header.prerollMs) + keyMs;
  std::vector<size_t> sizes;  // where the key frame's payloads state its size
  uint32_t first = 0;
  std::vector<AsfPayload> payloads;
  for (size_t k = 0; k < l.packets; ++k) {
    const uint8_t* packet = file.data() + l.firstPacket + k * l.packetSize;
    if (!ParseAsfPacket(packet, l.packetSize, &payloads, &error))
      throw std::runtime_error("packet " + std::to_string(k) + ": " + error);
    for (const AsfPayload& p : payloads) {
      // Replicated data shorter than 8 bytes has no room for the object size and time, so there is
      // no size to patch.
      if (!p.key || p.presentationMs != stamp || p.replicatedSize < 8) continue;
      if (p.offsetInObject == 0) first = p.dataSize;
      sizes.push_back(size_t(p.replicated - file.data()));
    }
  }
  // With a single payload the first fragment is the whole frame, and writing its size would cut
  // nothing.
  if (sizes.size() < 2 || first == 0)
    throw std::runtime_error("no key frame at " + std::to_string(keyMs) + " ms spans packets");
  for (size_t at : sizes) asf::Put(file, at, first, 4);
  return file;
}

}  // namespace testmedia
