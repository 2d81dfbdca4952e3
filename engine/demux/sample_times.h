// Where an audio stream's packets lie by their samples, for a stream whose stamps part from its
// samples: a muxer that stamped each 26.12 ms MP3 frame 26 ms after the one before has its last
// packet a quarter of a second before the sound of those before it ends. Decoded audio follows
// on by its count of samples, so a seek and the stream's length must go by that count too.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ffmpeg.h"

namespace wmsdk::engine {

// Packets of a stream read to tell whether its stamps keep to its samples; packets held at most.
inline constexpr size_t kSampleTimesProbe = 512;
inline constexpr size_t kSampleTimesMax = size_t{1} << 18;

class SampleTimes {
 public:
  struct Packet {
    int64_t stamp;  // as the file has it, 100-ns units
    int64_t time;   // where its samples start
  };
  explicit SampleTimes(std::vector<Packet> packets, int64_t end)
      : packets_(std::move(packets)), end_(end) {}

  // A stamp of the file as a time by samples, and back; between packets by the stamps' pace,
  // before the first and past the last by their offset.
  int64_t TimeOf(int64_t stamp) const;
  int64_t StampOf(int64_t time) const;
  int64_t end() const { return end_; }  // where the last packet's samples end

 private:
  std::vector<Packet> packets_;  // in file order; stamps and times both rising
  int64_t end_;
};

// For the audio stream `stream` of a codec whose frames FFmpeg's parser counts (MP3, MPEG
// audio): its packets' times by samples, where those part from its stamps by more than a frame
// within its first kSampleTimesProbe packets; null where they keep to them, or cannot be
// counted. A packet starts where the samples before it end, or at its stamp where that is later
// (a gap), but for a stamp past `believed` (where that is above 0: the end the data supports), a
// jump no silence is delivered for. Reads the stream from the start; leaves the demuxer there
// with every stream discarded.
std::shared_ptr<const SampleTimes> MeasureSampleTimes(AVFormatContext* format, int stream,
                                                      int64_t believed);

}  // namespace wmsdk::engine
