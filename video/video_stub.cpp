// Placeholder: frame delivery lands with the delivery work.
#include "importer/tarnwick.h"

namespace Tarnwick {
ImportResult Tarnwick::FillFileInfo(intptr_t, FileInfoRecord*) { return kImportDone; }
ImportResult Tarnwick::FetchFrames(intptr_t, FrameRequestRecord*) { return kImportFailed; }
int32_t Tarnwick::DecodeFrame(FrameHandle*, int64_t) { return -1; }
}  // namespace Tarnwick
