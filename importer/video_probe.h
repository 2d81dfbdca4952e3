// The reader calls behind a video stream's geometry and timing, apart from the arithmetic on
// what they find (importer/geometry.h). Each is given the reader alone.
#pragma once

#include <cstdint>

#include "importer/geometry.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick::probe {

// The pixel aspect the first sample of `stream` carries, where it carries one; S_OK whether or
// not it does, a failure only where the reader cannot be positioned.
HRESULT ReadSampleAspect(IWMSyncReader* reader, uint16_t stream, uint32_t& aspectX,
                         uint32_t& aspectY);

// What the first samples of `stream` tell of its spacing.
HRESULT EstimateFrameDuration(IWMSyncReader* reader, uint16_t stream,
                              geometry::SampleEstimate& seen);

// The latest sample time of `stream`, looked for from a second before the file's stated end.
HRESULT FindLastSampleTime(IWMSyncReader* reader, uint16_t stream, uint64_t& time);

}  // namespace Tarnwick::probe
