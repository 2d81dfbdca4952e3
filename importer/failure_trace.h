// Why a request failed, for the host: one trace line in the plug-in's category at level 1,
//   "<thread> <Tarnwick> <1> Open failed (result 31): the header ends at byte 9,917 ...\r\n".
// Result codes are all a host record carries; the words travel through the trace facility, which
// a host reads (its log, or the file KELSO_TRACE_FILE names).
#pragma once

#include <string>

#include "host/host.h"

namespace Tarnwick::failure_trace {

inline constexpr int32_t kLevel = 1;

// The reason a reader call left on this thread (GetErrorInfo), taken and cleared; empty when none.
std::string TakeReaderReason();
// Drops any reason left on this thread, so a later failure is not explained by an older one.
void ClearReaderReason();
// Writes the line for `request` ("Open") when `reason` is not empty and the level is traced.
void Trace(const char* request, ImportResult result, const std::string& reason);
// A picture, or a block of audio, that the decoder logged errors making, at `time` (100-ns
// units), with what it logged:
//   "<thread> <Tarnwick> <1> Decoder error in the picture at 22800000: 3 errors, the first: ...".
inline constexpr char kDamagedPicture[] = "Decoder error in the picture at ";
inline constexpr char kDamagedAudio[] = "Decoder error in the audio at ";
void TraceDamage(const char* head, uint64_t time, const std::string& what);

}  // namespace Tarnwick::failure_trace
