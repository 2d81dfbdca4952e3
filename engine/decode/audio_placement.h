// Audio placement: where decoded audio goes on the grid of sample frames from time 0, learnt from
// a decoder's stamps, so that a seek gives the samples a decode from the start gives.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/ffmpeg.h"

namespace wmsdk::engine {

// Rounded to nearest, both ways, without overflowing on times a file may state.
inline int64_t FramesAt(int64_t hns, int64_t rate) {
  return av_rescale_rnd(hns, rate, kHnsPerSecond, AV_ROUND_NEAR_INF);
}
inline int64_t TimeOfFrame(int64_t frame, int64_t rate) {
  return av_rescale_rnd(frame, kHnsPerSecond, rate, AV_ROUND_NEAR_INF);
}

enum class LeadState {
  kUnlearnt,  // no stamped frame seen
  kLearning,  // some seen, the range not yet fixed
  kLearnt,    // the range is fixed
};

// How far a decoder's stamps run ahead of the samples they carry, in sample frames. A decoder
// that holds frames back (WMA Pro's frames cross packets) stamps the frame a packet completes
// with that packet's time, so stamps run ahead by a varying amount of less than a frame on top of
// a fixed lead. One that gives a packet's frames only once later packets are in (WMA Lossless)
// has them credited to their own packet first (Codec::lag), so the same holds. Learnt from the
// first stamped frames of a decode from the stream's start.
struct AudioLead {
  int64_t low = 0, high = 0;  // the range seen
  int seen = 0;               // stamped frames inside that range
  LeadState state = LeadState::kUnlearnt;
  std::vector<int64_t> aheads;                   // of every stamped frame seen
  std::vector<std::pair<int64_t, int>> lengths;  // frame lengths seen, with their counts
  int64_t Centre() const { return low + (high - low) / 2; }
  // A stamp `ahead` of where the samples before it put its frame. Amounts that stay within a
  // frame of each other are the decoder's holding back; one further out is drift or a gap.
  void Observe(int64_t ahead, int64_t frameLength);
  void Length(int64_t frameLength);
  // The codec's frame, which every position from the stream's start is a multiple of: decoders
  // may hand out runs of frames (WMA v2), and a stream's last frame is shorter.
  int64_t Grid() const;
  // The lead that places a frame after a seek: the middle of the amounts within half a frame of
  // their median, the first left out (a fresh decoder's first stamped frame stands apart), so
  // a stray one does not move it.
  int64_t SeekCentre() const;
};

}  // namespace wmsdk::engine
