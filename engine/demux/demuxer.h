// The file's packets: one FFmpeg demuxer, one position for the file, and per stream the packets
// read but not yet used. Streams are FFmpeg's indexes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "engine/demux/sample_times.h"
#include "engine/ffmpeg.h"
#include "engine/index/frame_index.h"

namespace wmsdk::engine {

// The data's packets, where they are of one size: `size` bytes each from `first` to `end`, in
// the file `fd` (size 0: they vary).
struct DataPackets {
  int fd = -1;
  int64_t first = 0;
  int64_t end = 0;
  uint32_t size = 0;
};

class Demuxer {
 public:
  Demuxer() = default;
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  ~Demuxer() { Close(); }

  // Takes `format`, every stream discarded. `streams`: those that Select switches between.
  // Payloads stamped past `stampLimit` lose their stamp as they are read.
  void Attach(AVFormatContext* format, std::vector<int> streams, std::optional<int64_t> stampLimit);
  void Close();  // the queues cleared, the input closed
  // Packets of one size let reading go on past one the demuxer cannot read, at the next.
  void SetPackets(const DataPackets& packets) { packets_ = packets; }
  // Seeks of `stream` go to the packet where the index's key frame begins, not where FFmpeg's
  // search (or an index in the file) puts a time.
  void UseIndex(int stream, std::shared_ptr<const FrameIndex> index);

  // Packets of `stream` read are stamped with their times by samples, and seeks go by them.
  void Retime(int stream, std::shared_ptr<const SampleTimes> times);
  // Packets of `stream` without a stamp (or whose stamp was forgotten) follow the latest before
  // by `step` (100-ns units; 0: by the smallest of the steps between its last stamped packets).
  void CarryStamps(int stream, int64_t step);
  // Whether seeks count in the statistics (not for a shadow reader's).
  void CountSeeks(bool count) { countSeeks_ = count; }
  // Reads keep `stream`'s packets and pass over the others'.
  void Select(int stream);
  // The next packet of `stream`: a queued one, else one read; null at its end.
  PacketPtr Next(int stream);
  const AVPacket* Peek(int stream) const;  // the first queued, or null
  void PushFront(int stream, PacketPtr packet);
  void SetQueue(int stream, std::deque<PacketPtr> packets);
  // Seeks to the key frame at or before `t` (the start when that fails) and answers where it
  // landed; every queue is cleared.
  int64_t Seek(int stream, int64_t t);
  // Seeks so that the next packet of `stream` is the first at or after `exactKey` (>= 0), or a
  // key frame (`requireKey`) at or before `acceptBefore`, going further back while a landing is
  // too late. Answers where it landed, or nothing when no such packet was found.
  std::optional<int64_t> SeekToKey(int stream, int64_t target, int64_t exactKey,
                                   int64_t acceptBefore, bool requireKey);
  // The latest time of a packet of `stream` read since the last seek (100-ns units; -1 when
  // none was): at the stream's end, where its last packet lies.
  int64_t LatestTime(int stream) const { return latest_[static_cast<size_t>(stream)]; }
  // A packet's presentation time in 100-ns units, 0 when it has none.
  int64_t PacketTime(int stream, const AVPacket* packet) const;

 private:
  void ForgetStrayStamp(int stream, AVPacket* packet) const;
  void CarryStamp(int stream, AVPacket* packet);

  // A stream's packet times since the last seek, where packets without a stamp carry on from.
  struct Carry {
    bool on = false;
    int64_t nominal = 0;  // the stream's stated step, 0 when it states none
    // The steps between its stamped packets that ran on, the last kSteps of them (by count
    // modulo kSteps; kept across seeks): the smallest is its frame spacing, as a gap in the
    // stamps is not.
    static constexpr size_t kSteps = 8;
    std::array<int64_t, kSteps> steps{};
    size_t stepCount = 0;
    std::optional<int64_t> last;
    int64_t Step() const;  // 0: none known
  };
  // Moves the demuxer past a damaged packet it stopped at, reading from `before`; false when no
  // whole packet follows it.
  bool SkipDamagedPacket(int64_t before, bool ended);
  // Moves the demuxer to the data packet at file offset `at`, a packet's start.
  bool SeekToPacket(int64_t at);

  AVFormatContext* format_ = nullptr;
  std::vector<int> streams_;
  std::optional<int> active_;
  std::vector<std::deque<PacketPtr>> queued_;  // by stream
  std::optional<int64_t> stampLimit_;
  std::vector<Carry> carry_;                                 // by stream
  std::vector<std::shared_ptr<const FrameIndex>> indexes_;   // by stream, where one is used
  std::vector<std::shared_ptr<const SampleTimes>> retimed_;  // by stream, where one is used
  std::vector<int64_t> latest_;                              // by stream: see LatestTime
  int64_t seekedTo_ = 0;                                     // where the last seek went
  DataPackets packets_;
  bool countSeeks_ = true;
};

}  // namespace wmsdk::engine
