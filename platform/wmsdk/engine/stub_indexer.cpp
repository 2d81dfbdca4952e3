// Placeholder until the indexer lands.
#include "platform/wmsdk/engine/engine.h"

namespace wmsdk::engine {
HRESULT CreateIndexer(IWMIndexer** indexer) {
  *indexer = nullptr;
  return E_NOTIMPL;
}
}  // namespace wmsdk::engine
