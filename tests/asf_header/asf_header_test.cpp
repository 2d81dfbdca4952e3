/*
 * Checks the ASF header and packet parsers on three kinds of input: corpus files, files generated
 * for the tests, and bytes assembled in memory by the asf:: builders. Header tests go through
 * Parse, which hands a byte vector to ParseAsfHeader, or through ReadAsfHeader, which takes a path
 * and can also fail with kIoError. For scans over whole files, AsfPacketLayout turns the parsed
 * header into the first packet's offset and the packet size, and ParseAsfPacket then splits one
 * packet at a time into payloads. The hostile header cases compare complete error messages, so the
 * byte offsets in them depend on the exact sizes the builders produce.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "engine/asf/packet.h"
#include "platform/wmsdk/wmsdk.h"
#include "tests/media/asf_builder.h"
#include "tests/media/media.h"

namespace {

using namespace wmsdk::engine;
namespace asf = testmedia::asf;
using asf::Bytes;

// The empty braces become a default-constructed iterator, which marks the end of the stream. A
// file that cannot be opened gives an empty vector and no error, so a wrong path shows up later,
// as a parse of zero bytes.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncation lets a test write one path again and again with shorter content and keep no tail of
// the previous case. The stream closes on return, so the bytes are in the file before the caller
// opens it.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The vector's size plays the part of the file's length, which is why messages from this route
// speak of where "the file ends". The error pointer may be null when a test needs just the result.
AsfParse Parse(const std::vector<uint8_t>& b, AsfHeader* h, std::string* error) {
  return ParseAsfHeader(b.data(), b.size(), h, error);
}

// A small valid file: one video stream, one packet.
Bytes MinimalHeader(std::vector<Bytes> extra = {}) {
  // The header's own 30 bytes and these two objects come to 212, so the first extra child starts
  // at byte 212. The messages expected in HostileHeadersFailWithAReason spell that offset out and
  // change if either object grows.
  std::vector<Bytes> children = {asf::FileProperties(256),
                                 asf::StreamProperties(1, asf::kVideoStream)};
  for (auto& e : extra) children.push_back(e);
  return asf::Header(children);
}

TEST(AsfHeader, CorpusFiles) {
  struct Case {
    const char* file;
    AsfParse result;
    std::vector<uint16_t> streams;
    const char* errorPart;
  } cases[] = {
      {"asf.wma", AsfParse::kOk, {1}, ""},
      {"silence-1.wma", AsfParse::kOk, {1}, ""},
      {"lossless.wma", AsfParse::kOk, {1}, ""},
      {"elephant.asf", AsfParse::kOk, {1, 2}, ""},
      {"CWE-835.wma",
       AsfParse::kMalformed,
       {},
       "header/extended content description: size 0 at byte 180 is smaller than an object's own "
       "24 bytes"},
      {"malformed-header-size-understated.wma",
       AsfParse::kMalformed,
       {},
       "the header ends at byte 3,781, and no data object follows it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    AsfHeader h;
    std::string error;
    // An ASSERT here ends the whole test at the first wrong result and prints the parser's reason;
    // the checks below would mean little on a header that was not parsed as expected.
    ASSERT_EQ(ReadAsfHeader(testmedia::Corpus(c.file), &h, &error), c.result) << error;
    std::vector<uint16_t> numbers;
    for (const auto& s : h.streams) numbers.push_back(s.number);
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    if (c.result == AsfParse::kOk) {
      // Comparing whole vectors fixes the order of the streams as well as their numbers.
      EXPECT_EQ(numbers, c.streams);
      EXPECT_FALSE(h.encrypted);
      // The header object's size counts its own 30 bytes of fields, so a header with children has
      // to be larger than that.
      EXPECT_GT(h.headerObjectSize, 30u);
      EXPECT_GT(h.minPacketSize, 0u);
    }
  }
  // The truncated download keeps the header's claims; its data ends long before them.
  AsfHeader h;
  ASSERT_EQ(ReadAsfHeader(testmedia::Corpus("asf.wma"), &h, nullptr), AsfParse::kOk);
  // Durations are in units of 100 nanoseconds, ten million to the second. The division drops the
  // fraction, so any value from 2,440,000,000 up to 2,449,999,999 passes as 244 seconds.
  EXPECT_EQ(h.playDuration / 10'000'000, 244u);
  EXPECT_EQ(h.prerollMs, 1579u);
  EXPECT_GT(h.dataObjectSize, FileBytes(testmedia::Corpus("asf.wma")).size());
  EXPECT_EQ(h.streams[0].bitrate, 192639u);  // from its bitrate records
}

TEST(AsfHeader, GeneratedFilesMatchFfprobe) {
  for (const char* name :
       {testmedia::kWmv2Wmav2, testmedia::kWmav2, testmedia::kPcm6, testmedia::kMsmpeg4OddSize}) {
    SCOPED_TRACE(name);
    std::string path = testmedia::Generated(name);
    AsfHeader h;
    std::string error;
    ASSERT_EQ(ReadAsfHeader(path, &h, &error), AsfParse::kOk) << error;
    // ffprobe serves as the independent witness: the stream count and the kind of each stream come
    // from it and not from numbers written into the test.
    auto probe = testmedia::Probe(path);
    // This must be an ASSERT, since the loop below indexes h.streams by the probe's count.
    ASSERT_EQ(h.streams.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
      // Stream numbers start at 1 while the probe's list starts at 0, so entry 0 has to be stream
      // 1.
      EXPECT_EQ(h.streams[i].number, i + 1);
      EXPECT_EQ(h.streams[i].type,
                probe[i].codecType == "video" ? asf::kVideoStream : asf::kAudioStream);
    }
    EXPECT_EQ(h.prerollMs, 3100u);
    EXPECT_FALSE(h.encrypted);
    EXPECT_LE(h.dataObjectSize + h.headerObjectSize, FileBytes(path).size());  // index after
    // The data object's size includes its own 50 bytes of fields, so anything above 50 means that
    // packets follow them.
    EXPECT_GT(h.dataObjectSize, 50u);
  }
}

TEST(AsfHeader, ProtectedFixtureIsEncryptedAndOtherwiseTheSame) {
  AsfHeader plain, locked;
  ASSERT_EQ(ReadAsfHeader(testmedia::Generated(testmedia::kWmv2Wmav2), &plain, nullptr),
            AsfParse::kOk);
  std::string error;
  ASSERT_EQ(ReadAsfHeader(testmedia::Protected(testmedia::kWmv2Wmav2), &locked, &error),
            AsfParse::kOk)
      << error;
  EXPECT_FALSE(plain.encrypted);
  // Encryption is reported as a property of a header that parsed well, not as a failure: both
  // files give kOk and differ in this flag.
  EXPECT_TRUE(locked.encrypted);
  EXPECT_EQ(locked.streams.size(), plain.streams.size());
  EXPECT_EQ(locked.playDuration, plain.playDuration);
  // The marks of protection take up room in the header, so the protected copy's header must be the
  // larger one, while the stream count and duration checked above stay equal.
  EXPECT_GT(locked.headerObjectSize, plain.headerObjectSize);
}

// The fixture for what FFmpeg does not write: the parser reads the extras back, every video
// payload carries its pixel aspect, and FFmpeg decodes the same pictures and sound as before.
TEST(AsfHeader, ExtrasFixture) {
  // In order: the frame time in 100 ns units (333,333 is about 30 frames a second), the bitrate,
  // and the pixel aspect's x and y. The checks below find the first on the video stream alone, the
  // bitrate on both streams, and the aspect in the video payloads.
  const testmedia::StreamExtras extras{333'333, 456'000, 8, 9};
  std::string plain = testmedia::Generated(testmedia::kWmv2Wmav2);
  std::string path = testmedia::WithExtras(testmedia::kWmv2Wmav2, extras);
  AsfHeader h;
  std::string error;
  ASSERT_EQ(ReadAsfHeader(path, &h, &error), AsfParse::kOk) << error;
  ASSERT_EQ(h.streams.size(), 2u);
  EXPECT_EQ(h.Stream(1)->avgTimePerFrame, 333'333);
  EXPECT_EQ(h.Stream(2)->avgTimePerFrame, 0);
  EXPECT_EQ(h.Stream(1)->bitrate, 456'000u);
  EXPECT_EQ(h.Stream(2)->bitrate, 456'000u);
  // The header's aspect and the payloads' aspect are separate values: here the header says 1 while
  // each video payload below says 8 to 9. Neither may overwrite the other.
  EXPECT_EQ(h.Stream(1)->aspectX, 1u) << "the metadata FFmpeg wrote stays";
  ASSERT_EQ(h.Stream(1)->extensions.size(), 1u);
  EXPECT_TRUE(h.Stream(2)->extensions.empty());

  std::vector<uint8_t> file = FileBytes(path);
  int64_t first;
  uint32_t size;
  ASSERT_TRUE(AsfPacketLayout(h, &first, &size));
  int videoPackets = 0;
  std::vector<AsfPayload> payloads;
  // Packets have a fixed size, so the scan steps by it and stops when fewer than that many bytes
  // remain. A shorter tail, such as a small index, is therefore never handed to the packet parser.
  for (int64_t at = first; at + size <= int64_t(file.size()); at += size) {
    ASSERT_TRUE(ParseAsfPacket(file.data() + at, size, &payloads, &error)) << error;
    // The checks below look at payloads[0] alone, which covers the packet only while it holds a
    // single payload.
    ASSERT_EQ(payloads.size(), 1u);
    // This call opens the file again by path and takes the packet's byte offset in the file, so
    // `at` must count from the start of the file and not from the first packet.
    auto ext = ReadPayloadExtension(path, h, payloads[0].stream, asf::kPixelAspectExtension, at);
    const std::vector<uint8_t> expected =
        payloads[0].stream == 1 ? std::vector<uint8_t>{8, 9} : std::vector<uint8_t>{};
    EXPECT_EQ(ext, expected);
    // The comparison adds 1 for a video payload and 0 for any other.
    videoPackets += payloads[0].stream == 1;
  }
  // Without a lower bound the loop could pass on a file with few video payloads or none, and the
  // aspect check would prove nothing.
  EXPECT_GT(videoPackets, 75);

  auto before = testmedia::DecodeVideo(plain), after = testmedia::DecodeVideo(path);
  EXPECT_EQ(after.timesHns, before.timesHns);
  // A mismatch of frames reports just "false" here; EXPECT_EQ would try to print both lists of
  // pictures.
  EXPECT_TRUE(after.frames == before.frames);
  EXPECT_EQ(testmedia::DecodeAudioS16(path), testmedia::DecodeAudioS16(plain));
}

TEST(AsfHeader, EveryTruncationOfARealHeaderFails) {
  std::vector<uint8_t> file = FileBytes(testmedia::Generated(testmedia::kWmv2Wmav2));
  AsfHeader whole;
  ASSERT_EQ(Parse(file, &whole, nullptr), AsfParse::kOk);
  // Each length short of the full header is tried, from 0 up to one byte less. The full length is
  // left out because a header with nothing behind it parses, as
  // StreamDetailsFromTheHeaderExtension shows.
  for (size_t n = 0; n < whole.headerObjectSize; ++n) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + long(n));
    AsfHeader h;
    AsfParse r = Parse(cut, &h, nullptr);
    // The first 16 bytes are the GUID that identifies the format. With 15 bytes the data cannot be
    // known as ASF at all; with 16 it is ASF, but cut off.
    EXPECT_EQ(r, n < 16 ? AsfParse::kNotAsf : AsfParse::kMalformed) << "at " << n;
  }
}

TEST(AsfHeader, StreamDetailsFromTheHeaderExtension) {
  // The extension comes first, as in encoder-made files, and names a hidden stream of its own.
  Bytes hidden = asf::StreamProperties(3, asf::kAudioStream);
  // Details of stream 1 appear here before the object that declares stream 1, so the parser has to
  // join them by stream number and cannot rely on the order of objects. The Title record on stream
  // 3 must leave that stream's aspect at 0.
  Bytes extension = asf::HeaderExtension(
      Bytes()
          .Add(asf::ExtendedStreamProperties(
              1, 416'666,
              {{asf::kSampleDurationExtension, 2}, {asf::kPixelAspectExtension, 0xFFFF}}, 5000))
          .Add(asf::ExtendedStreamProperties(3, 0, {}, 7000, hidden))
          .Add(asf::Metadata(
              {{1, {u"AspectRatioX", 4}}, {1, {u"AspectRatioY", 3}}, {3, {u"Title", 9}}})));
  Bytes header = asf::Header(
      {asf::FileProperties(256), extension, asf::StreamProperties(1, asf::kVideoStream),
       asf::StreamProperties(2, asf::kAudioStream), asf::Bitrates({{2, 64000}, {3, 96000}})});
  AsfHeader h;
  std::string error;
  ASSERT_EQ(Parse(header, &h, &error), AsfParse::kOk) << error;
  ASSERT_EQ(h.streams.size(), 3u);
  const AsfStream* video = h.Stream(1);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->avgTimePerFrame, 416'666);
  EXPECT_EQ(video->bitrate, 5000u);  // no bitrate record: the extended properties' rate
  EXPECT_EQ(video->aspectX, 4u);
  EXPECT_EQ(video->aspectY, 3u);
  ASSERT_EQ(video->extensions.size(), 2u);
  EXPECT_EQ(video->extensions[1].id, asf::kPixelAspectExtension);
  // 0xFFFF is the mark for an extension of variable length, whose size each payload states for
  // itself. The parser has to keep the value as it stands, because ReadPayloadExtension needs it
  // to step through the data.
  EXPECT_EQ(video->extensions[1].dataSize, 0xFFFF);
  EXPECT_EQ(h.Stream(2)->bitrate, 64000u);
  EXPECT_EQ(h.Stream(3)->bitrate, 96000u);  // the record wins over the extended properties
  EXPECT_EQ(h.Stream(3)->aspectX, 0u);
  EXPECT_EQ(h.dataObjectSize, 0u);  // only the header was given
}

TEST(AsfHeader, EncryptionMarks) {
  // Each says which mark it found, for the reason a protected file is refused.
  struct Case {
    // Added to the minimal header as its third child. Three of the cases are recognised by the
    // object's mere presence, even with an empty body; the last one sets 0x8000, the top bit of
    // the 16-bit flags whose low bits hold the stream number, so 2 must still be read as 2.
    Bytes extra;
    const char* says;
  } cases[] = {
      {asf::Object(asf::kContentEncryption, Bytes().U32(0).U32(0)),
       "its header holds a content encryption object (header/content encryption)"},
      {asf::Object(asf::kExtendedContentEncryption, Bytes()),
       "its header holds an extended content encryption object (header/extended content "
       "encryption)"},
      {asf::HeaderExtension(asf::Object(asf::kAdvancedContentEncryption, Bytes().U16(0))),
       "its header holds an advanced content encryption object (header/extension/advanced content "
       "encryption)"},
      {asf::StreamProperties(2, asf::kAudioStream, 0x8000), "stream 2 is marked as encrypted"},
  };
  for (const auto& c : cases) {
    AsfHeader h;
    ASSERT_EQ(Parse(MinimalHeader({c.extra}), &h, nullptr), AsfParse::kOk) << c.says;
    EXPECT_TRUE(h.encrypted) << c.says;
    // The text includes the path of the object that carries the mark, so an object nested in the
    // header extension is told apart from one directly in the header.
    EXPECT_EQ(h.encryption, c.says);
  }
  // The counterpart: an extra object that is not an encryption object must leave the flag off.
  AsfHeader h;
  ASSERT_EQ(Parse(MinimalHeader({asf::Object(asf::kPadding, Bytes().U32(0))}), &h, nullptr),
            AsfParse::kOk);
  EXPECT_FALSE(h.encrypted);
}

TEST(AsfHeader, HostileHeadersFailWithAReason) {
  auto withData = [](Bytes h, const GUID& id) {
    // The fields of a data object add up to 16 + 8 + 16 + 8 + 2 = 50 bytes, the size written into
    // it. Passing another GUID gives bytes of the same shape that are not a data object.
    h.Add(Bytes().Id(id).U64(50).Id(GUID{}).U64(0).U16(0));
    return h;
  };
  // Errors name where they lie: the object path inside the header, the byte, what is wrong.
  struct Case {
    const char* what;
    // A function and not finished bytes, so that a case can build an object and then damage one
    // field of it.
    std::function<Bytes()> make;
    AsfParse result;
    const char* error;
  } cases[] = {
      {"empty", [] { return Bytes(); }, AsfParse::kNotAsf,
       "it is not a Windows Media file: it is only 0 bytes long"},
      {"not ASF", [] { return Bytes().Id(asf::kData).U64(24); }, AsfParse::kNotAsf,
       "it is not a Windows Media file: it does not start with an ASF header"},
      {"header size below its own fields",
       [] {
         Bytes h = MinimalHeader();
         // Put takes an offset, a value and a width in bytes. Each ASF object starts with a
         // 16-byte GUID and an 8-byte size, so offset 16 is the size field here and in the cases
         // below.
         h.Put(16, 29, 8);
         return h;
       },
       AsfParse::kMalformed, "the header says it is 29 bytes long, less than its own 30 bytes"},
      {"header size past the bytes",
       [] {
         Bytes h = MinimalHeader();
         // One byte more than there is: 213 claimed, 212 present.
         h.Put(16, h.size() + 1, 8);
         return h;
       },
       AsfParse::kMalformed, "the file ends at byte 212, inside its header of 213 bytes"},
      {"header size absurd",
       [] {
         Bytes h = MinimalHeader();
         // A size this large is refused by the 64 MiB limit before it is compared with the bytes
         // at hand, so the message names the limit and not the end of the file.
         h.Put(16, uint64_t(1) << 62, 8);
         return h;
       },
       AsfParse::kMalformed,
       "the header says it is 4,611,686,018,427,387,904 bytes long, more than any header holds "
       "(64 MiB)"},
      {"child of size 0", [] { return MinimalHeader({asf::Object(asf::kPadding, {}, 0)}); },
       AsfParse::kMalformed,
       "header/padding: size 0 at byte 212 is smaller than an object's own 24 bytes"},
      {"child of size 23", [] { return MinimalHeader({asf::Object(asf::kPadding, {}, 23)}); },
       AsfParse::kMalformed,
       "header/padding: size 23 at byte 212 is smaller than an object's own 24 bytes"},
      {"unknown child of size 0",
       [] {
         return MinimalHeader(
             {asf::Object(com::Guid("01234567-89AB-CDEF-0123-456789ABCDEF"), {}, 0)});
       },
       AsfParse::kMalformed,
       "header/object 01234567-89AB-CDEF-0123-456789ABCDEF: size 0 at byte 212 is smaller than "
       "an object's own 24 bytes"},
      {"child overruns the header it is counted in",
       [] { return MinimalHeader({asf::Object(asf::kPadding, Bytes().U32(0), 1000)}); },
       AsfParse::kMalformed,
       "the header ends at byte 240 but says it holds 3 objects: the 3rd (padding, at byte 212) "
       "is 1,000 bytes long"},
      {"child size wraps around",
       [] {
         Bytes o = asf::Object(asf::kPadding, Bytes().U32(0));
         // The value is 2^64 - 9. Added to the start at byte 212 it wraps round to 203, which lies
         // below the header's end at 240, so a check on the sum alone would accept it.
         o.Put(16, UINT64_MAX - 8, 8);
         return MinimalHeader({o});
       },
       AsfParse::kMalformed,
       "the header ends at byte 240 but says it holds 3 objects: the 3rd (padding, at byte 212) "
       "is 18,446,744,073,709,551,607 bytes long"},
      {"uncounted child overruns the header",
       [] {
         // The trailing 2 is the child count written into the header although three children
         // follow. The third is still checked, but the message speaks of its parent's end, while a
         // counted child that overruns is reported by its place in the count.
         return asf::Header({asf::FileProperties(256), asf::StreamProperties(1, asf::kVideoStream),
                             asf::Object(asf::kPadding, Bytes().U32(0), 1000)},
                            2);
       },
       AsfParse::kMalformed,
       "header/padding: size 1,000 at byte 212 runs past the end of its parent at byte 240"},
      {"no file properties",
       [] { return asf::Header({asf::StreamProperties(1, asf::kVideoStream)}); },
       AsfParse::kMalformed, "the header has no file properties object"},
      {"short file properties",
       [] { return asf::Header({asf::Object(asf::kFileProperties, Bytes().U64(0))}); },
       AsfParse::kMalformed,
       "header/file properties: size 32 at byte 30 is smaller than its fields"},
      {"stream type-specific data overrun",
       [] {
         Bytes s = asf::StreamProperties(2, asf::kAudioStream);
         // Past the 24 bytes of the object header come two GUIDs and an 8-byte time offset, 40
         // bytes in all, and then the 4-byte length of the type-specific data.
         s.Put(24 + 40, 5000, 4);
         return MinimalHeader({s});
       },
       AsfParse::kMalformed,
       "header/stream properties: its type-specific and error correction data (5,000 bytes) run "
       "past its end"},
      {"stream number 0",
       [] { return MinimalHeader({asf::StreamProperties(0, asf::kAudioStream)}); },
       AsfParse::kMalformed,
       "header/stream properties: stream number 0 is not a stream number (1 to 127)"},
      {"bitrate count overrun",
       [] {
         Bytes b = asf::Bitrates({{1, 1000}});
         // The 2-byte record count comes right after the object header. The object holds one
         // record, so a parser that trusted the count of 9,000 would read far outside it.
         b.Put(24, 9000, 2);
         return MinimalHeader({b});
       },
       AsfParse::kMalformed,
       "header/stream bitrate properties: its 9,000 bitrate records run past its end"},
      {"header extension data size overrun",
       [] {
         Bytes x = asf::HeaderExtension(asf::Metadata({}));
         // The data size sits behind a GUID and a 2-byte field, at 24 + 18, and is 4 bytes wide,
         // so the nested objects begin 46 bytes into the extension. That is why the cases below
         // report them at 212 + 46 = 258.
         x.Put(24 + 18, 100000, 4);
         return MinimalHeader({x});
       },
       AsfParse::kMalformed,
       "header/extension: its data of 100,000 bytes runs past its end at byte 284"},
      {"header extension child of size 0",
       [] { return MinimalHeader({asf::HeaderExtension(asf::Object(asf::kMetadata, {}, 0))}); },
       AsfParse::kMalformed,
       "header/extension/metadata: size 0 at byte 258 is smaller than an object's own 24 bytes"},
      {"header extension child overruns the extension",
       [] {
         return MinimalHeader(
             {asf::HeaderExtension(asf::Object(asf::kMetadata, Bytes().U32(0), 1000))});
       },
       AsfParse::kMalformed,
       "header/extension/metadata: size 1,000 at byte 258 runs past the end of its parent at byte "
       "286"},
      {"payload extension count overrun",
       [] {
         Bytes e = asf::ExtendedStreamProperties(1, 0, {{asf::kPixelAspectExtension, 2}});
         // The 2-byte counts of stream names and of payload extension systems are the last fixed
         // fields, at 60 and 62 past the object header. This case inflates the second and the next
         // one the first; one message reports both.
         e.Put(24 + 62, 500, 2);
         return MinimalHeader({asf::HeaderExtension(e)});
       },
       AsfParse::kMalformed,
       "header/extension/extended stream properties: its 0 stream names and 500 payload extension "
       "systems run past its end"},
      {"stream name count overrun",
       [] {
         Bytes e = asf::ExtendedStreamProperties(1, 0);
         e.Put(24 + 60, 3, 2);
         return MinimalHeader({asf::HeaderExtension(e)});
       },
       AsfParse::kMalformed,
       "header/extension/extended stream properties: its 3 stream names and 0 payload extension "
       "systems run past its end"},
      {"short extended stream properties",
       [] {
         return MinimalHeader(
             {asf::HeaderExtension(asf::Object(asf::kExtendedStreamProperties, Bytes().U64(0)))});
       },
       AsfParse::kMalformed,
       "header/extension/extended stream properties: size 32 at byte 258 is smaller than its "
       "fields"},
      {"short stream properties inside extended stream properties",
       [] {
         // The nested object begins after the outer one's 24 + 64 bytes, at 258 + 88 = 346. The
         // path in the message gains a level for it.
         const Bytes inner = asf::Object(asf::kStreamProperties, Bytes().U64(0));
         return MinimalHeader(
             {asf::HeaderExtension(asf::ExtendedStreamProperties(3, 0, {}, 0, inner))});
       },
       AsfParse::kMalformed,
       "header/extension/extended stream properties/stream properties: size 32 at byte 346 is "
       "smaller than its fields"},
      {"metadata count overrun",
       [] {
         Bytes m = asf::Metadata({{1, {u"AspectRatioX", 4}}});
         // The object holds a single record; its count, directly behind the object header, is
         // raised to 40.
         m.Put(24, 40, 2);
         return MinimalHeader({asf::HeaderExtension(m)});
       },
       AsfParse::kMalformed, "header/extension/metadata: its 40 records run past its end"},
      {"something else where the data object belongs",
       [&] { return withData(MinimalHeader(), asf::kPadding); }, AsfParse::kMalformed,
       "the header ends at byte 212, and no data object follows it"},
  };
  for (const auto& c : cases) {
    AsfHeader h;
    std::string error;
    EXPECT_EQ(Parse(c.make(), &h, &error), c.result) << c.what;
    // The full text is compared, so rewording a message in the parser means changing it here too.
    EXPECT_EQ(error, c.error) << c.what;
  }
  AsfHeader h;
  // The same helper with the right GUID parses, which shows that the last case above fails because
  // of the GUID and not because of the bytes around it.
  EXPECT_EQ(Parse(withData(MinimalHeader(), asf::kData), &h, nullptr), AsfParse::kOk);
  EXPECT_EQ(h.dataObjectSize, 50u);
}

TEST(AsfHeader, ReadingFilesThatAreNotWhole) {
  std::string dir = testmedia::TempDir("asf-header");
  std::vector<uint8_t> real = FileBytes(testmedia::Generated(testmedia::kWmav2));
  AsfHeader parsed;
  ASSERT_EQ(Parse(real, &parsed, nullptr), AsfParse::kOk);
  const uint64_t header = parsed.headerObjectSize;
  // A comma goes before a digit when the number of digits left, that one included, is a multiple
  // of three. The test on i keeps a comma from leading a number such as 123456.
  auto grouped = [](uint64_t n) {  // 1234 as "1,234"
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i)
      out += (i > 0 && (digits.size() - i) % 3 == 0 ? "," : "") + std::string(1, digits[i]);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    AsfParse result;
    // Held as a string because two of the messages are put together at run time from the real
    // header's size; a plain pointer would outlive the text it points to.
    std::string error;
  } cases[] = {
      {"empty", {}, AsfParse::kNotAsf, "it is not a Windows Media file: it is only 0 bytes long"},
      {"text",
       {'h', 'e', 'l', 'l', 'o'},
       AsfParse::kNotAsf,
       "it is not a Windows Media file: it is only 5 bytes long"},
      {"cut in the header's own fields",
       {real.begin(), real.begin() + 20},
       AsfParse::kMalformed,
       "the file ends at byte 20, inside its header"},
      {"cut in the header",
       {real.begin(), real.begin() + 100},
       AsfParse::kMalformed,
       "the file ends at byte 100, inside its header of " + grouped(header) + " bytes"},
      {"cut before the data object",
       {real.begin(), real.begin() + long(header) + 10},
       AsfParse::kMalformed,
       "the file ends at byte " + grouped(header + 10) + ", after its header and before any data"},
      {"cut in the data", {real.begin(), real.begin() + long(header) + 60}, AsfParse::kOk, ""},
  };
  // The lengths step through the places where a file can end. At 20 bytes the size field (bytes 16
  // to 23) is itself incomplete, so the message cannot name a size; at 100 it can. At header + 10
  // the data object's fields are cut, and at header + 60 its 50 bytes of fields are whole and the
  // file is accepted although its packets are missing.
  for (const auto& c : cases) {
    std::string path = dir + "/file.wma";
    WriteFile(path, c.bytes);
    AsfHeader h;
    std::string error;
    EXPECT_EQ(ReadAsfHeader(path, &h, &error), c.result) << c.what << ": " << error;
    if (c.result != AsfParse::kOk) {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  AsfHeader h;
  std::string error;
  EXPECT_EQ(ReadAsfHeader(dir + "/missing.wma", &h, &error), AsfParse::kIoError);
  EXPECT_NE(error.find("missing.wma"), std::string::npos);
  // A folder exists but is not a file, and has to be reported as an input error and not as a file
  // of the wrong format.
  EXPECT_EQ(ReadAsfHeader(dir, &h, &error), AsfParse::kIoError);
}

#ifndef _WIN32
// A pipe with no writer would block a reader for ever.
TEST(AsfHeader, APipeIsNoFile) {
  const std::string dir = testmedia::TempDir("asf-header-pipe");
  AsfHeader h;
  std::string error;
  // The mode lets the owner read and write, so the refusal comes from the kind of file and not
  // from its permissions.
  ASSERT_EQ(::mkfifo((dir + "/pipe.wma").c_str(), 0600), 0);
  EXPECT_EQ(ReadAsfHeader(dir + "/pipe.wma", &h, &error), AsfParse::kIoError);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}
#endif

// Payload starts of the video stream, as a packet scan sees them, against ffprobe's packets.
TEST(AsfPacket, ScanFindsEveryVideoPacketOfGeneratedFiles) {
  for (const char* name : {testmedia::kWmv2Wmav2, testmedia::kWmv1Video2997,
                           testmedia::kWmv2OddHeight5994, testmedia::kWmv1OddHeight}) {
    SCOPED_TRACE(name);
    std::string path = testmedia::Generated(name);
    std::vector<uint8_t> file = FileBytes(path);
    AsfHeader h;
    ASSERT_EQ(Parse(file, &h, nullptr), AsfParse::kOk);
    int64_t first;
    uint32_t size;
    ASSERT_TRUE(AsfPacketLayout(h, &first, &size));
    std::vector<int64_t> times;
    int keys = 0;
    std::vector<AsfPayload> payloads;
    for (int64_t at = first; at + size <= int64_t(file.size()); at += size) {
      std::string error;
      ASSERT_TRUE(ParseAsfPacket(file.data() + at, size, &payloads, &error)) << error;
      for (const auto& p : payloads) {
        // An object may be split over several payloads; the one with offset 0 is its start.
        // Skipping the others gives one time per object, to be matched with one ffprobe packet.
        if (p.stream != 1 || p.offsetInObject != 0) continue;
        // Times in packets include the preroll and are in milliseconds; the expected ones start at
        // zero in 100 ns units. With a preroll of 3,100, a payload at 3,140 becomes 40 * 10,000 =
        // 400,000.
        times.push_back((p.presentationMs - int64_t(h.prerollMs)) * 10'000);
        keys += p.key;
      }
    }
    // Sorting makes the comparison one of times alone, whatever order the packets have in the
    // file.
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, testmedia::VideoPacketTimesHns(path));
    EXPECT_GE(keys, 1);
  }
}

TEST(AsfPacket, PayloadForms) {
  // Two payloads: a fragment continuing an object, then a compressed run of three objects.
  Bytes packet =
      asf::Packet(200, {{2, false, 7, 100, asf::Replicated(300, 1000), Bytes().U32(0xAABBCCDD)},
                        {1, true, 10, 5000, Bytes().U8(40),
                         Bytes().U8(2).U16(0x1111).U8(1).U8(0x22).U8(3).U16(0x3333).U8(0x33)}});
  std::vector<AsfPayload> p;
  std::string error;
  ASSERT_TRUE(ParseAsfPacket(packet.data(), packet.size(), &p, &error)) << error;
  // One fragment and three objects from the compressed run: the caller sees four payloads and need
  // not know that three of them shared one payload header.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].stream, 2);
  EXPECT_EQ(p[0].offsetInObject, 100u);
  // The object's size and time come from the replicated data, so a fragment knows the whole object
  // is 300 bytes although it carries 4 of them, from offset 100.
  EXPECT_EQ(p[0].objectSize, 300u);
  EXPECT_EQ(p[0].presentationMs, 1000);
  EXPECT_EQ(p[0].dataSize, 4u);
  // In a compressed payload the offset field holds the first object's time, here 5000, and the
  // single replicated byte the step between objects, here 40. The run yields objects 10, 11 and 12
  // at 5000, 5040 and 5080 ms, each complete and so at offset 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p[1 + i].stream, 1);
    EXPECT_TRUE(p[1 + i].key);
    EXPECT_EQ(p[1 + i].offsetInObject, 0u);
    EXPECT_EQ(p[1 + i].mediaObject, 10u + i);
    EXPECT_EQ(p[1 + i].presentationMs, 5000 + 40 * i);
  }
  // A length byte precedes each object of the run: 2, 1 and 3. The middle one is the single byte
  // 0x22.
  EXPECT_EQ(p[2].dataSize, 1u);
  EXPECT_EQ(p[2].data[0], 0x22);
  EXPECT_EQ(p[3].dataSize, 3u);

  // A single payload runs to the padding.
  Bytes single = asf::Packet(120, {{1, true, 0, 0, asf::Replicated(10, 0), Bytes().U32(1)}});
  ASSERT_TRUE(ParseAsfPacket(single.data(), single.size(), &p, &error)) << error;
  // The vector still held the four payloads of the first packet, so a count of 1 shows that the
  // parser replaces its content and does not append.
  ASSERT_EQ(p.size(), 1u);
  // A lone payload stores no length of its own. Its 4 bytes are what remains of the 120 once the
  // headers and the padding are taken off.
  EXPECT_EQ(p[0].dataSize, 4u);
}

TEST(AsfPacket, HostilePacketsFail) {
  Bytes good = asf::Packet(100, {{1, true, 0, 0, asf::Replicated(4, 0), Bytes().U32(1)},
                                 {2, false, 0, 0, asf::Replicated(4, 0), Bytes().U32(2)}});
  // Offsets in a two-payload packet from asf::Packet: flags 0-1, packet length 2, padding 6,
  // send time 10, duration 14, payload flags 16, first payload 17 (replicated length at 26).
  struct Case {
    const char* what;
    // Damages a fresh copy of the good packet in place. Setting byte 16 to 0x02 keeps two payloads
    // but takes away their length fields, and 0x80 | 0x3F claims 63 payloads. Offset 38 is the
    // first payload's length: 26, plus 4 bytes of replicated length, plus 8 of replicated data.
    std::function<void(Bytes&)> spoil;
    // The number of bytes handed to the parser. It is 100, the true size, except in the first
    // case, where an undamaged packet is cut after 10 bytes.
    size_t size;
  } cases[] = {
      {"truncated packet header", [](Bytes&) {}, 10},
      {"packet length past the packet", [](Bytes& b) { b.Put(2, 101, 4); }, 100},
      {"padding longer than the packet", [](Bytes& b) { b.Put(6, 99, 4); }, 100},
      {"multiple payloads without lengths", [](Bytes& b) { b[16] = 0x02; }, 100},
      {"more payloads than bytes", [](Bytes& b) { b[16] = 0x80 | 0x3F; }, 100},
      {"replicated data overrun", [](Bytes& b) { b.Put(26, 5000, 4); }, 100},
      {"payload length overrun", [](Bytes& b) { b.Put(38, 5000, 2); }, 100},
      {"unknown error correction form", [](Bytes& b) { b[0] = 0xE2; }, 100},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.spoil(b);
    std::vector<AsfPayload> p;
    std::string error;
    EXPECT_FALSE(ParseAsfPacket(b.data(), c.size, &p, &error)) << c.what;
    // On failure the list must be empty, even if a payload before the damaged spot could be read,
    // so a caller never works with half a packet.
    EXPECT_TRUE(p.empty()) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  std::vector<AsfPayload> p;
  // The undamaged packet has to parse, or the failures above could have another cause than the
  // damage.
  EXPECT_TRUE(ParseAsfPacket(good.data(), good.size(), &p, nullptr));
  EXPECT_EQ(p.size(), 2u);

  // The first object of the run takes 2 bytes as stated; the second states 9 and has 1 left.
  Bytes compressed =
      asf::Packet(60, {{1, true, 0, 0, Bytes().U8(40), Bytes().U8(2).U16(1).U8(9).U8(1)}});
  EXPECT_FALSE(ParseAsfPacket(compressed.data(), compressed.size(), &p, nullptr))
      << "sub-payload overrun";
}

TEST(AsfPacket, PayloadExtensionOfAStream) {
  const uint32_t kPacket = 128;
  // Stream 1 carries three extension systems: a fixed two-byte one, a variable one and the pixel
  // aspect (x, y bytes).
  Bytes extensions =
      asf::HeaderExtension(asf::ExtendedStreamProperties(1, 400'000,
                                                         {{asf::kSampleDurationExtension, 2},
                                                          {asf::kAdvancedContentEncryption, 0xFFFF},
                                                          {asf::kPixelAspectExtension, 2}}));
  Bytes header = asf::Header({asf::FileProperties(kPacket, 2), extensions,
                              asf::StreamProperties(1, asf::kVideoStream),
                              asf::StreamProperties(2, asf::kAudioStream)});
  // The extension data follow the order in which the stream lists its systems, with no tags
  // between them: 2 bytes of duration, then a 2-byte length of 3 and the bytes 7, 8, 9, then the
  // aspect 4, 3. Reaching the aspect means stepping over 2 + 2 + 3 = 7 bytes.
  Bytes ext = Bytes().U16(40).U16(3).U8(7).U8(8).U8(9).U8(4).U8(3);
  Bytes file = header;
  // In the first packet the audio payload comes before the video one, so the lookup has to search
  // for the stream and cannot take the first payload. The second packet continues with a payload
  // of stream 1 that has no extension data.
  file.Add(asf::DataObject(
      {asf::Packet(kPacket, {{2, true, 0, 0, asf::Replicated(4, 0), Bytes().U32(0)},
                             {1, true, 0, 0, asf::Replicated(4, 0, ext), Bytes().U32(0)}}),
       asf::Packet(kPacket, {{1, false, 1, 0, asf::Replicated(4, 40), Bytes().U32(0)}})}));
  std::string path = testmedia::TempDir("asf-extension") + "/aspect.wmv";
  WriteFile(path, file);

  AsfHeader h;
  std::string error;
  ASSERT_EQ(ReadAsfHeader(path, &h, &error), AsfParse::kOk) << error;
  // The first packet begins after the header and the data object's own 50 bytes.
  int64_t first = int64_t(h.headerObjectSize) + 50;
  EXPECT_EQ(ReadPayloadExtension(path, h, 1, asf::kPixelAspectExtension, first),
            (std::vector<uint8_t>{4, 3}));
  EXPECT_EQ(ReadPayloadExtension(path, h, 1, asf::kAdvancedContentEncryption, first),
            (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(ReadPayloadExtension(path, h, 1, asf::kPixelAspectExtension, first + 40),
            (std::vector<uint8_t>{4, 3}))
      << "an offset inside the packet stands for the packet";
  // Each of these gives an empty result, so a caller cannot tell from it why the data are absent.
  // The file holds two packets, which puts first + 2 * kPacket exactly at its end.
  struct Absent {
    const char* what;
    uint16_t stream;
    GUID system;
    int64_t offset;
  } absent[] = {
      {"a system the stream does not list", 1, asf::kMetadata, first},
      {"a stream without extensions", 2, asf::kPixelAspectExtension, first},
      {"an unknown stream", 9, asf::kPixelAspectExtension, first},
      {"a packet whose payload carries no extension data", 1, asf::kPixelAspectExtension,
       first + kPacket},
      {"an offset inside the header", 1, asf::kPixelAspectExtension, 10},
      {"an offset past the end", 1, asf::kPixelAspectExtension, first + 2 * kPacket},
  };
  for (const auto& a : absent)
    EXPECT_TRUE(ReadPayloadExtension(path, h, a.stream, a.system, a.offset).empty()) << a.what;
}

}  // namespace
