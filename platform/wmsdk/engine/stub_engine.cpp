// Placeholder until the engine lands: every factory call fails.
#include "platform/wmsdk/engine/engine.h"

namespace wmsdk::engine {
HRESULT CreateSyncReader(IWMSyncReader** reader) {
  *reader = nullptr;
  return E_NOTIMPL;
}
HRESULT CreateIndexer(IWMIndexer** indexer) {
  *indexer = nullptr;
  return E_NOTIMPL;
}
Stats GetStats() { return {}; }
void ResetStats() {}
}  // namespace wmsdk::engine
