// Builds ASF bytes by hand, for files the `ffmpeg` program cannot make: hostile headers, payload
// extensions, compressed payloads. Header-only; every size field is filled in from the contents
// unless a test overrides it to make it lie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/wmsdk/wmsdk.h"

namespace testmedia::asf {

inline constexpr GUID kHeader = com::Guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
inline constexpr GUID kData = com::Guid("75B22636-668E-11CF-A6D9-00AA0062CE6C");
inline constexpr GUID kFileProperties = com::Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
inline constexpr GUID kStreamProperties = com::Guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
inline constexpr GUID kHeaderExtension = com::Guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
inline constexpr GUID kReserved1 = com::Guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365");
inline constexpr GUID kBitrates = com::Guid("7BF875CE-468D-11D1-8D82-006097C9A2B2");
inline constexpr GUID kContentEncryption = com::Guid("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E");
inline constexpr GUID kExtendedContentEncryption =
    com::Guid("298AE614-2622-4C17-B935-DAE07EE9289C");
inline constexpr GUID kAdvancedContentEncryption =
    com::Guid("43058533-6981-49E6-9B74-AD12CB86D58C");
inline constexpr GUID kExtendedStreamProperties = com::Guid("14E6A5CB-C672-4332-8399-A96952065B5A");
inline constexpr GUID kMetadata = com::Guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
inline constexpr GUID kPadding = com::Guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8");
inline constexpr GUID kVideoStream = com::Guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
inline constexpr GUID kAudioStream = com::Guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
inline constexpr GUID kNoErrorCorrection = com::Guid("20FB5700-5B55-11CF-A8FD-00805F5C442B");
inline constexpr GUID kPixelAspectExtension = WM_SampleExtensionGUID_PixelAspectRatio;
inline constexpr GUID kSampleDurationExtension = com::Guid("C6BD9450-867F-4907-83A3-C77921B733AD");

struct Bytes : std::vector<uint8_t> {
  Bytes& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& U8(uint64_t v) { return Le(v, 1); }
  Bytes& U16(uint64_t v) { return Le(v, 2); }
  Bytes& U32(uint64_t v) { return Le(v, 4); }
  Bytes& U64(uint64_t v) { return Le(v, 8); }
  Bytes& Id(const GUID& g) {
    U32(g.Data1).U16(g.Data2).U16(g.Data3);
    insert(end(), g.Data4, g.Data4 + 8);
    return *this;
  }
  Bytes& Add(const std::vector<uint8_t>& b) {
    insert(end(), b.begin(), b.end());
    return *this;
  }
  Bytes& Text(const std::u16string& s) {
    for (char16_t c : s) U16(c);
    return *this;
  }
  void Put(size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) (*this)[at + size_t(i)] = uint8_t(v >> (8 * i));
  }
};

// An object: GUID, size (24 + body unless `size` overrides it), body.
inline Bytes Object(const GUID& id, const Bytes& body, int64_t size = -1) {
  Bytes o;
  o.Id(id).U64(size >= 0 ? uint64_t(size) : 24 + body.size()).Add(body);
  return o;
}

inline Bytes FileProperties(uint32_t packetSize, uint64_t packets = 1,
                            uint64_t playDuration = 10'000'000, uint64_t prerollMs = 0) {
  Bytes b;
  b.Id(GUID{}).U64(0).U64(0).U64(packets).U64(playDuration + prerollMs * 10'000);
  b.U64(playDuration).U64(prerollMs).U32(0x2).U32(packetSize).U32(packetSize).U32(1'000'000);
  return Object(kFileProperties, b);
}

inline Bytes StreamProperties(uint16_t number, const GUID& type, uint16_t extraFlags = 0,
                              const Bytes& typeSpecific = {}) {
  Bytes b;
  b.Id(type).Id(kNoErrorCorrection).U64(0).U32(typeSpecific.size()).U32(0);
  b.U16(number | extraFlags).U32(0).Add(typeSpecific);
  return Object(kStreamProperties, b);
}

struct Extension {
  GUID id;
  uint16_t dataSize;
};

inline Bytes ExtendedStreamProperties(uint16_t number, uint64_t avgTimePerFrame,
                                      const std::vector<Extension>& extensions = {},
                                      uint32_t dataBitrate = 0, const Bytes& embedded = {}) {
  Bytes b;
  b.U64(0).U64(0).U32(dataBitrate).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0);
  b.U16(number).U16(0).U64(avgTimePerFrame).U16(0).U16(extensions.size());
  for (const auto& x : extensions) b.Id(x.id).U16(x.dataSize).U32(0);
  b.Add(embedded);
  return Object(kExtendedStreamProperties, b);
}

inline Bytes HeaderExtension(const Bytes& children) {
  Bytes b;
  b.Id(kReserved1).U16(6).U32(children.size()).Add(children);
  return Object(kHeaderExtension, b);
}

inline Bytes Bitrates(const std::vector<std::pair<uint16_t, uint32_t>>& records) {
  Bytes b;
  b.U16(records.size());
  for (auto [n, rate] : records) b.U16(n).U32(rate);
  return Object(kBitrates, b);
}

// One metadata record with a DWORD value.
inline Bytes Metadata(
    const std::vector<std::pair<uint16_t, std::pair<std::u16string, uint32_t>>>& records) {
  Bytes b;
  b.U16(records.size());
  for (const auto& [stream, field] : records) {
    std::u16string name = field.first + u'\0';
    b.U16(0).U16(stream).U16(name.size() * 2).U16(3).U32(4).Text(name).U32(field.second);
  }
  return Object(kMetadata, b);
}

// The header object around `children`; `count` defaults to a guess that a test may override.
inline Bytes Header(const std::vector<Bytes>& children, int64_t count = -1) {
  Bytes body;
  for (const auto& c : children) body.Add(c);
  Bytes h;
  h.Id(kHeader).U64(30 + body.size()).U32(count >= 0 ? uint64_t(count) : children.size());
  h.U8(1).U8(2).Add(body);
  return h;
}

inline Bytes DataObject(const std::vector<Bytes>& packets) {
  Bytes d;
  uint64_t size = 50;
  for (const auto& p : packets) size += p.size();
  d.Id(kData).U64(size).Id(GUID{}).U64(packets.size()).U16(0x0101);
  for (const auto& p : packets) d.Add(p);
  return d;
}

// One payload of a packet; `replicated` empty means none, one byte means compressed.
struct Payload {
  uint16_t stream;
  bool key;
  uint32_t mediaObject;
  uint32_t offsetOrTime;  // offset into the media object, or the time of a compressed payload
  Bytes replicated;
  Bytes data;
};

// Replicated data as writers make it: object size, presentation time (ms), extension data.
inline Bytes Replicated(uint32_t objectSize, uint32_t timeMs, const Bytes& extensionData = {}) {
  Bytes r;
  r.U32(objectSize).U32(timeMs).Add(extensionData);
  return r;
}

// A packet of exactly `packetSize` bytes: no error correction, dword fields for the media
// object number, offset and replicated length, padding to the size. Several payloads go in the
// multiple-payload form with word lengths.
inline Bytes Packet(uint32_t packetSize, const std::vector<Payload>& payloads,
                    uint32_t sendTimeMs = 0) {
  bool multiple = payloads.size() > 1;
  Bytes body;
  if (multiple) body.U8(0x80 | payloads.size());  // word payload lengths
  for (const auto& p : payloads) {
    body.U8(p.stream | (p.key ? 0x80 : 0)).U32(p.mediaObject).U32(p.offsetOrTime);
    body.U32(p.replicated.size()).Add(p.replicated);
    if (multiple) body.U16(p.data.size());
    body.Add(p.data);
  }
  Bytes pk;
  // Length flags: multiple?, no sequence, dword padding and packet length. Property flags: dword
  // replicated length, offset and object number, byte stream number.
  pk.U8((multiple ? 0x01 : 0x00) | 0x18 | 0x60).U8(0x03 | 0x0C | 0x30 | 0x40);
  size_t fixed = 2 + 4 + 4 + 4 + 2;
  size_t padding = packetSize > fixed + body.size() ? packetSize - fixed - body.size() : 0;
  pk.U32(packetSize).U32(padding).U32(sendTimeMs).U16(0).Add(body);
  pk.resize(packetSize, 0);
  return pk;
}

}  // namespace testmedia::asf
