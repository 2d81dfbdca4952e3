// Per-frame decode timing: a counter read at the start of DecodeFrame, and a trace line once the
// frame's picture is in the host's frame, when the "Tarnwick" category is traced at level 6.
#pragma once

#include <cstdint>

namespace Tarnwick::decode_trace {

int64_t StartTimer();
void StopTimerAndTrace(int64_t startCount, uint64_t frameNumber);

}  // namespace Tarnwick::decode_trace
