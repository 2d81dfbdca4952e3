/*
 * Builds a small ASF file by hand around a JPEG picture that FFmpeg encodes. The header objects
 * come first, then one packet for the picture and, with audio, one for each 100 ms of PCM. Stream
 * numbers and the packet count are stated in the header and must agree with the packets added
 * later. The samples are computed, so a test can call ImageStreamAudio() for the exact values the
 * file holds.
 */
#include "tests/media/image_stream.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/media/asf_builder.h"
#include "tests/media/media.h"

namespace testmedia {
namespace {

constexpr GUID kJfifStream = com::Guid("B61BE100-5B4E-11CF-A8FD-00805F5C442B");
constexpr uint32_t kPacket = 2048;
constexpr uint32_t kRate = 8000;
constexpr uint32_t kChunkMs = 100;

asf::Bytes Jpeg() {
  const std::string jpeg =
      AnswerOf("",
               "ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=16x16 -frames:v 1 -c:v mjpeg "
               "-f mjpeg -y {out}");
  asf::Bytes bytes;
  bytes.assign(jpeg.begin(), jpeg.end());
  // Half a packet is the limit, which leaves ample space for the packet and payload headers around
  // the unsplit picture.
  if (bytes.empty() || bytes.size() > kPacket / 2)
    throw std::runtime_error("the JPEG picture does not fit a packet");
  return bytes;
}

}  // namespace

std::vector<int16_t> ImageStreamAudio() {
  std::vector<int16_t> samples(kRate);
  // A sawtooth within -8192..8191: sample 77 is 8055 and sample 78 wraps to -8118.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t((i * 211) % 16384 - 8192);
  return samples;
}

std::string ImageStreamFile(bool withAudio) {
  const std::string dir = TempDir("image-stream");
  const asf::Bytes jpeg = Jpeg();
  const auto samples = ImageStreamAudio();
  const uint32_t chunks = withAudio ? 1000 / kChunkMs : 0;

  asf::Bytes image = asf::Bytes().U32(16).U32(16).U32(0);  // width, height, reserved
  asf::Bytes wave;                                         // PCM, mono, 8 kHz, 16-bit
  wave.U16(1).U16(1).U32(kRate).U32(kRate * 2).U16(2).U16(16).U16(0);
  std::vector<asf::Bytes> objects = {asf::FileProperties(kPacket, 1 + chunks, 10'000'000),
                                     asf::StreamProperties(1, kJfifStream, 0, image)};
  if (withAudio) objects.push_back(asf::StreamProperties(2, asf::kAudioStream, 0, wave));
  asf::Bytes file = asf::Header(objects);

  std::vector<asf::Bytes> packets = {
      asf::Packet(kPacket, {{1, true, 0, 0, asf::Replicated(jpeg.size(), 0), jpeg}})};
  // 8000 * 100 / 1000 = 800 samples, or 1600 bytes, which fits one 2048-byte packet without
  // fragments.
  const size_t perChunk = kRate * kChunkMs / 1000;
  for (uint32_t i = 0; i < chunks; ++i) {
    asf::Bytes pcm;
    for (size_t k = 0; k < perChunk; ++k) pcm.U16(uint16_t(samples[i * perChunk + k]));
    packets.push_back(asf::Packet(
        kPacket, {{2, true, i, 0, asf::Replicated(pcm.size(), i * kChunkMs), pcm}}, i * kChunkMs));
  }
  file.Add(asf::DataObject(packets));
  const std::string path = dir + (withAudio ? "/image-and-audio.wma" : "/image-only.asf");
  // The temporary stream closes at the end of this statement, so the file is flushed before its
  // path is returned.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return path;
}

}  // namespace testmedia
