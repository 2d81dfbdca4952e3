// Placeholder until the reader lands.
#include "platform/wmsdk/engine/engine.h"

namespace wmsdk::engine {
HRESULT CreateSyncReader(IWMSyncReader** reader) {
  *reader = nullptr;
  return E_NOTIMPL;
}
}  // namespace wmsdk::engine
