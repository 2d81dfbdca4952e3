// Placeholder: opening lands with the open work.
#include "importer/tarnwick.h"

namespace Tarnwick {
// Answers opening, the sample probes and the index build with fixed failure codes, touching
// neither arguments nor object, so out references keep what the caller put there.
ImportResult Tarnwick::OpenFile(FileHandleRecord*, FileOpenRecord*) { return kImportFailed; }
HRESULT Tarnwick::ReadSampleAspect(uint16_t, uint32_t&, uint32_t&) { return E_NOTIMPL; }
HRESULT Tarnwick::EstimateFrameDuration(uint16_t, uint64_t&) { return E_NOTIMPL; }
HRESULT Tarnwick::FindLastSampleTime(uint16_t, uint64_t&) { return E_NOTIMPL; }
ImportResult Tarnwick::BuildFrameIndex(FileOpenRecord*) { return kImportReaderCreateFailed; }
}  // namespace Tarnwick
