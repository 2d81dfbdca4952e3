// Media for the tests: files the `ffmpeg` program makes once per build tree (shared by every suite
// and every test process), the corpus beside the project, and FFmpeg's own decode as the truth.
// A missing `ffmpeg` or `ffprobe` is a hard failure: these tests never skip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testmedia {

// Generated files, by name. Each is made on first use under <build>/media (guarded by a file lock,
// so parallel test processes make it once) and reused afterwards.
inline constexpr const char* kWmv2Video25 = "wmv2-320x240-25fps-video.wmv";       // from time 0
inline constexpr const char* kWmv1Video2997 = "wmv1-176x144-29.97fps-video.wmv";  // from time 0
inline constexpr const char* kMsmpeg4OddSize = "msmpeg4-175x97-23.976fps-video.asf";
inline constexpr const char* kWmv2OddHeight5994 = "wmv2-320x179-59.94fps-video.wmv";
inline constexpr const char* kWmv1OddHeight = "wmv1-176x121-25fps-video.wmv";
inline constexpr const char* kWmv2LongGop = "wmv2-320x240-25fps-gop250-video.wmv";
inline constexpr const char* kWmv2Wmav2 = "wmv2-wmav2-stereo-25fps.wmv";  // video starts late
inline constexpr const char* kWmav1 = "wmav1-stereo-44100.wma";
inline constexpr const char* kWmav2 = "wmav2-mono-22050.wma";
inline constexpr const char* kPcm6 = "pcm-s16-6ch-48000.asf";
inline constexpr const char* kPcm71 =
    "pcm-s16-8ch-48000.asf";  // 7.1: more speakers than the host takes
inline constexpr const char* kPcm61 = "pcm-s16-7ch-48000.asf";  // 6.1: a back centre
inline constexpr const char* kMsmpeg4v2 = "msmpeg4v2-320x240-25fps-video.asf";
inline constexpr const char* kPcm24 = "pcm-s24-stereo-96000.asf";
// B-frames stamped in decode order, as WMV 9 and VC-1 files are (no encoder here makes those).
inline constexpr const char* kBframesDecodeOrder = "mpeg4-bframes-decode-order-stamps.asf";
// ISO MPEG-4 with B-frames, packets stamped with decode times only; its last frame is a key frame
// shown after two B-frames that lean on the group before.
inline constexpr const char* kMp4sBframes = "mp4s-160x120-bframes-last-key.wmv";
// A width whose rows are no multiple of 16 pixels: the BGRA conversion's vector code shows it.
inline constexpr const char* kWmv2Narrow = "wmv2-98x50-25fps-video.wmv";
inline constexpr const char* kWmav2Gap = "wmav2-stereo-44100-gap.wma";  // 0.5 s gap at 1 s
// The first 3 s of the corpus's WMA Pro stream (a decoder that holds frames back), its packet
// stamps moved on by 0.5 s from 1 s on: a real gap, with no data lost.
inline constexpr const char* kWmaproGap = "wmapro-stereo-44100-gap.wma";
// The corpus's MP3 (36 ms frames) stamped 35 ms apart, as a muxer that rounds each frame's
// duration down stamps it: by the end the stamps run half a second behind the samples.
inline constexpr const char* kMp3SlowStamps = "mp3-16k-mono-stamps-35ms-for-36ms.wma";
// The same on the corpus's 1 s WMA Lossless stream (3 to 5 frames a packet, each packet's given
// once the next is in), its stamps moved on by 0.5 s from 0.6 s on; and on the first 3 s of a
// corpus MP3 stream, from 1 s on.
inline constexpr const char* kWmalosslessGap = "wmalossless-stereo-44100-gap.wma";
inline constexpr const char* kMp3Gap = "mp3-mono-16000-gap.wma";
inline constexpr const char* kLong30s = "wmv2-wmav2-640x360-30s.wmv";  // benchmarks
// 30 fps whose stamps are the frame times rounded up to the millisecond (34, 67, 100, 134 ...):
// up to 0.67 ms after the slot they belong to, as Windows encoders stamp.
inline constexpr const char* kWmv2LateStamps = "wmv2-64x48-30fps-stamps-rounded-up.wmv";
// One WMV 8 picture beside a second of WMA 2, the video stating no rate.
inline constexpr const char* kWmv2OnePicture = "wmv2-64x48-one-picture-wmav2-1s.wmv";
// WMV 8 160x112 at 25 fps, 2 s, a key frame each second, in 512-byte packets: a key frame
// spans many packets, so cutting its object to the first one cuts the picture short.
inline constexpr const char* kWmv2SmallPackets = "wmv2-160x112-25fps-512-byte-packets.wmv";
// The first 2 s of the corpus's WMV 9 320x240 video, without its sound: a stream whose sequence
// header tests make state what FFmpeg cannot decode.
inline constexpr const char* kWmv3VideoOnly = "wmv3-320x240-15fps-video-only-2s.wmv";
// Pictures 67 and 33 ms apart in turn, stating no rate: some slots hold two pictures (the later
// is on screen), some none.
inline constexpr const char* kWmv2AlternatingSpacing = "wmv2-64x48-67-33ms-alternating.wmv";

// Ten minutes of 32x16 frames from time 0, video only, that carry their own number: each 8x8
// block of the picture is one base-4 digit (grey level 32 + 64 x digit), block 0 top left, the
// least significant, blocks in rows. NumberedFrame (below) reads it back.
inline constexpr const char* kNumbered23976 = "wmv2-32x16-23.976fps-10min-numbered.wmv";
inline constexpr const char* kNumbered24 = "wmv2-32x16-24fps-10min-numbered.wmv";
inline constexpr const char* kNumbered2997 = "wmv2-32x16-29.97fps-10min-numbered.wmv";
inline constexpr const char* kNumbered5994 = "wmv2-32x16-59.94fps-10min-numbered.wmv";
inline constexpr const char* kNumbered15 = "wmv2-32x16-15fps-10min-numbered.wmv";
inline constexpr const char* kNumbered125 = "wmv2-32x16-12.5fps-10min-numbered.wmv";

// Benchmarks: video only, evenly spaced from time 0.
inline constexpr const char* kLong30sVideo = "wmv2-640x360-30s-video.wmv";

// Path of a generated file (throws std::runtime_error when it cannot be made).
std::string Generated(const std::string& name);
// A protected copy of a generated file: a content-encryption object inserted at the front of its
// header (header size and object count adjusted). Made once, like the generated files.
std::string Protected(const std::string& name);
// The same insertion on the bytes of an ASF file (throws std::runtime_error when not ASF).
std::vector<uint8_t> InsertContentEncryption(const std::vector<uint8_t>& file);

// What the `ffmpeg` program does not write, for a copy of a generated file to carry.
struct StreamExtras {
  int64_t avgTimePerFrame = 0;  // extended stream properties of the first video stream, 100 ns
  uint32_t bitrate = 0;         // a bitrate record for every stream; 0 writes none
  uint8_t aspectX = 0;          // pixel-aspect payload extension on every video payload; 0: none
  uint8_t aspectY = 0;
};
// A copy of generated file `name` rebuilt with `extras`: the header gains extended stream
// properties (every stream) and bitrate records, and the data is packed anew, one media object
// fragment per packet, each with the extension data. The pictures and sounds stay the same.
// Made once per distinct `extras`.
std::string WithExtras(const std::string& name, const StreamExtras& extras);
// The same on bytes (throws std::runtime_error when they are not an ASF file it can read).
std::vector<uint8_t> AddExtras(const std::vector<uint8_t>& file, const StreamExtras& extras);

// An ASF file's bytes with the media object of the key frame stamped `keyMs` after the preroll
// cut to its first fragment (each of its payloads states that fragment's size), as a capture
// that lost the rest stores it: FFmpeg's decoder meets the end of the picture early and
// conceals the rest. Throws std::runtime_error when no such key frame spans two packets or more.
std::vector<uint8_t> CutKeyFrame(std::vector<uint8_t> file, int64_t keyMs);

// A file's bytes, and bytes written as a file; either throws when the file cannot be read or
// written.
std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);

// Path of a file of ../shared/corpus.
std::string Corpus(const std::string& name);
// A fresh empty directory under the build tree, for caches and outputs.
std::string TempDir(const std::string& tag);

struct StreamInfo {
  int index = -1;
  std::string codecType;  // "video" / "audio"
  std::string codecName;
  int width = 0, height = 0;
  int channels = 0, sampleRate = 0;
  double startTime = 0;  // seconds
  double duration = 0;   // seconds
};
std::vector<StreamInfo> Probe(const std::string& path);

// The first video stream decoded by the `ffmpeg` program: BGRA, top-down, one entry per decoded
// frame (-fps_mode passthrough), with best_effort_timestamp_time in 100-ns units (-1 for a frame
// FFmpeg gives no time, as the last of a stream with B-frames).
struct DecodedVideo {
  int width = 0, height = 0;
  std::vector<int64_t> timesHns;
  std::vector<std::vector<uint8_t>> frames;
};
DecodedVideo DecodeVideo(const std::string& path);

// The first audio stream decoded by the `ffmpeg` program, interleaved in the source's channel
// order: s16 (exact for 16-bit sources) and f32.
std::vector<int16_t> DecodeAudioS16(const std::string& path);
// The same, s16, placed by its frame times where the decoder gives them (`aresample=async=1`):
// silence where the stamps show a gap, from the first frame on.
std::vector<int16_t> DecodeTimedAudioS16(const std::string& path);
std::vector<float> DecodeAudioF32(const std::string& path);

// How many 16-bit steps a sample the engine gives of a stream in `codec` (FFmpeg's short name)
// may lie from FFmpeg's decode made on Linux: none, but on Windows for WMA Voice, whose decoder
// computes with the C runtime's double cos, exp and pow, which round a last bit otherwise than
// glibc's (the float functions are glibc's there too: scripts/windows-libm.sh).
int SampleSteps(const std::string& codec);
inline bool SameSample(int16_t got, int16_t want, int steps) {
  return got - want <= steps && want - got <= steps;
}

// The number a numbered frame carries, from its BGRA pixels (top-down, 32x16, rows of 128
// bytes); -1 when a block is no clear digit.
int64_t NumberedFrame(const std::vector<uint8_t>& upright);

// Video packet times (pts, 100-ns units) as ffprobe reports them, in presentation order.
std::vector<int64_t> VideoPacketTimesHns(const std::string& path);

// The sample frames of each frame FFmpeg decodes from the first audio stream, in order.
std::vector<int64_t> AudioFrameLengths(const std::string& path);

// What the `ffmpeg` or `ffprobe` program answers of file `input` (empty: of no file): `question`
// is a command for /bin/sh in which {in} stands for the input and {out} for the file the answer
// is written to. Where the programs do not run (the Windows build under Wine), the answer the
// Linux build's suites recorded for the same bytes (TARNWICK_MEDIA_RECORD; see media.cpp).
// Throws when the command fails or no answer was recorded.
std::string AnswerOf(const std::string& input, const std::string& question);

// A file the `ffmpeg` program makes by `question` (a command writing it to {out}, the format
// named, as the name has no extension), copied to `path`; `path` is returned. Where the program
// does not run, the file the Linux build's suites had it make.
std::string MadeBy(const std::string& question, const std::string& path);

// Points this process's index cache at `dir` (XDG_CACHE_HOME; LOCALAPPDATA on Windows).
void UseCache(const std::string& dir);

// Runs a command through /bin/sh; answers its exit status and fills `output` with stdout.
int Run(const std::string& command, std::string* output = nullptr);

}  // namespace testmedia
