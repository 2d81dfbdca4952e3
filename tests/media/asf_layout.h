// Where the fields of an ASF file's header are, for tests and the sweep that set them to values a
// hostile file might hold. Header-only; reads never run past the bytes given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/media/asf_builder.h"

namespace testmedia::asf {

// Builds the value from the highest byte down, so the file's little-endian bytes 34 12 with n = 2
// give 0x1234. Bytes past the end count as zero, so a short buffer yields a smaller number instead
// of a read outside it.
inline uint64_t Get(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | (at + size_t(i) < b.size() ? b[at + i] : 0);
  return v;
}
// Writes little-endian in place and stops at the end of the bytes: a field that lies half outside
// is changed only in its first part, and the buffer does not grow.
inline void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n && at + size_t(i) < b.size(); ++i)
    b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
inline GUID GuidAt(const std::vector<uint8_t>& b, size_t at) {
  GUID g{};
  g.Data1 = uint32_t(Get(b, at, 4));
  g.Data2 = uint16_t(Get(b, at + 4, 2));
  g.Data3 = uint16_t(Get(b, at + 6, 2));
  for (int i = 0; i < 8; ++i) g.Data4[i] = at + 8 + i < b.size() ? b[at + 8 + i] : 0;
  return g;
}

// ---- Where things are in an ASF file ----

struct Field {
  // Counted from the start of the file, not of the object, so it goes straight to Get and Put.
  size_t at;
  int width;
  const char* name;
};

// Keeps its zeros and empty lists when the bytes do not start with an ASF header. Names in
// `fields` repeat when a file has several objects of a kind.
struct Layout {
  // As the file states it, not cut to the bytes present.
  uint64_t headerSize = 0;
  std::vector<std::pair<size_t, uint64_t>> objects;  // top-level header objects: offset, size
  std::vector<Field> fields;
  size_t firstPacket = 0;
  uint32_t packetSize = 0;
  // Whole packets that fit in the bytes present, not the count that the file states.
  size_t packets = 0;
};

inline void StreamFields(const std::vector<uint8_t>& b, size_t at, uint64_t size,
                         std::vector<Field>& f) {
  // The 24 bytes skipped are the object's GUID and size. Two GUIDs and an 8-byte time offset
  // follow, which puts the first length at 16 + 16 + 8 = 40.
  const size_t body = at + 24;
  f.push_back({body + 40, 4, "stream type-specific length"});
  f.push_back({body + 44, 4, "stream error-correction length"});
  f.push_back({body + 48, 2, "stream flags"});
  const size_t ts = body + 54;
  // Eleven bytes are the fixed video part: width 4, height 4, flags 1, format size 2. An object
  // without room for them lists only the three general fields above.
  if (ts + 11 > at + size) return;
  GUID type = GuidAt(b, body);
  if (type == asf::kAudioStream) {
    f.push_back({ts + 0, 2, "audio format tag"});
    f.push_back({ts + 2, 2, "audio channels"});
    f.push_back({ts + 4, 4, "audio sample rate"});
    f.push_back({ts + 8, 4, "audio bytes per second"});
    f.push_back({ts + 12, 2, "audio block align"});
    f.push_back({ts + 14, 2, "audio bits per sample"});
    f.push_back({ts + 16, 2, "audio extra size"});
  } else if (type == asf::kVideoStream) {
    f.push_back({ts + 0, 4, "video encoded width"});
    f.push_back({ts + 4, 4, "video encoded height"});
    f.push_back({ts + 9, 2, "video format data size"});
    const size_t bmi = ts + 11;
    f.push_back({bmi + 0, 4, "bitmap header size"});
    f.push_back({bmi + 4, 4, "bitmap width"});
    f.push_back({bmi + 8, 4, "bitmap height"});
    f.push_back({bmi + 14, 2, "bitmap bit count"});
    f.push_back({bmi + 16, 4, "bitmap compression"});
    f.push_back({bmi + 20, 4, "bitmap image size"});
  }
}

inline void ExtensionFields(const std::vector<uint8_t>& b, size_t at, uint64_t size,
                            std::vector<Field>& f) {
  const size_t dataAt = at + 24 + 22;
  const uint64_t dataSize = Get(b, at + 24 + 18, 4);
  f.push_back({at + 24 + 18, 4, "header extension data size"});
  size_t p = dataAt;
  // The smaller of the two ends wins, so a data size that is set too large cannot lead the walk
  // out of the extension object.
  const size_t end = size_t(std::min<uint64_t>(at + size, dataAt + dataSize));
  while (p + 24 <= end) {
    const uint64_t n = Get(b, p + 16, 8);
    f.push_back({p + 16, 8, "extension object size"});
    if (GuidAt(b, p) == asf::kExtendedStreamProperties) {
      f.push_back({p + 24 + 16, 4, "extended data bitrate"});
      f.push_back({p + 24 + 40, 4, "extended maximum object size"});
      f.push_back({p + 24 + 48, 2, "extended stream number"});
      f.push_back({p + 24 + 52, 8, "extended average time per frame"});
      f.push_back({p + 24 + 60, 2, "extended stream name count"});
      f.push_back({p + 24 + 62, 2, "extended payload extension count"});
      // With no stream names, the first payload extension follows the 64 fixed bytes: a 16-byte
      // GUID, then this size.
      if (p + 24 + 64 + 18 <= end) f.push_back({p + 24 + 64 + 16, 2, "payload extension size"});
    } else if (GuidAt(b, p) == asf::kMetadata) {
      f.push_back({p + 24, 2, "metadata record count"});
      f.push_back({p + 24 + 6, 2, "metadata name length"});
      f.push_back({p + 24 + 10, 4, "metadata data length"});
    }
    // The size was listed above before this test, so a bad one can still be found by name. Going
    // on with a size of 0 would loop forever; comparing with end - p avoids a sum that could
    // overflow.
    if (n < 24 || n > end - p) break;
    p += size_t(n);
  }
}

inline Layout Describe(const std::vector<uint8_t>& b) {
  Layout l;
  if (b.size() < 30 || !(GuidAt(b, 0) == asf::kHeader)) return l;
  l.headerSize = Get(b, 16, 8);
  l.fields.push_back({16, 8, "header object size"});
  l.fields.push_back({24, 4, "header object count"});
  const size_t end = size_t(std::min<uint64_t>(l.headerSize, b.size()));
  // Children start after GUID 16, size 8, count 4 and two reserved bytes.
  size_t p = 30;
  while (p + 24 <= end) {
    const uint64_t size = Get(b, p + 16, 8);
    if (size < 24 || size > end - p) break;
    l.objects.emplace_back(p, size);
    l.fields.push_back({p + 16, 8, "object size"});
    const GUID id = GuidAt(b, p);
    if (id == asf::kFileProperties) {
      const size_t body = p + 24;
      l.fields.push_back({body + 16, 8, "file size"});
      l.fields.push_back({body + 32, 8, "data packet count"});
      l.fields.push_back({body + 40, 8, "play duration"});
      l.fields.push_back({body + 48, 8, "send duration"});
      l.fields.push_back({body + 56, 8, "preroll"});
      l.fields.push_back({body + 64, 4, "file flags"});
      l.fields.push_back({body + 68, 4, "minimum packet size"});
      l.fields.push_back({body + 72, 4, "maximum packet size"});
      l.fields.push_back({body + 76, 4, "maximum bitrate"});
      // The minimum packet size stands for the size of all packets, as in files where minimum and
      // maximum are equal.
      l.packetSize = uint32_t(Get(b, body + 68, 4));
    } else if (id == asf::kStreamProperties) {
      StreamFields(b, p, size, l.fields);
    } else if (id == asf::kHeaderExtension) {
      ExtensionFields(b, p, size, l.fields);
    } else if (id == asf::kBitrates) {
      l.fields.push_back({p + 24, 2, "bitrate record count"});
      l.fields.push_back({p + 24 + 4, 4, "bitrate"});
    }
    p += size_t(size);
  }
  if (l.headerSize + 50 <= b.size() && GuidAt(b, l.headerSize) == asf::kData) {
    l.fields.push_back({size_t(l.headerSize) + 16, 8, "data object size"});
    l.fields.push_back({size_t(l.headerSize) + 40, 8, "data object packet count"});
    l.firstPacket = size_t(l.headerSize) + 50;
    // Zero would divide by zero. With 2048-byte packets and 5000 bytes after firstPacket, the
    // count is 2; the cut third packet is left out.
    if (l.packetSize > 0 && l.packetSize < (1u << 20))
      l.packets = (b.size() - l.firstPacket) / l.packetSize;
  }
  return l;
}

// The offset of the first field called `name` (counting from 0 by `nth`); false when absent.
inline bool FindField(const Layout& l, const std::string& name, Field* out, int nth = 0) {
  // `nth` goes down only on a matching name, because && stops early: nth = 1 skips one match and
  // returns the second. `*out` is left alone when nothing matches.
  for (const Field& f : l.fields)
    if (f.name == name && nth-- == 0) return *out = f, true;
  return false;
}

}  // namespace testmedia::asf
