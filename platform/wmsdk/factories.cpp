/*
 * Creates sync readers and indexers through replaceable hooks, or through the engine when no hook
 * is set. The creators copy the hook under the mutex that SetFactoryHooks takes as well.
 */
#include <mutex>

#include "engine/engine.h"
#include "platform/wmsdk/wmsdk.h"

namespace {
std::mutex gHookMutex;
wmsdk::FactoryHooks gHooks;
}  // namespace

namespace wmsdk {

void SetFactoryHooks(FactoryHooks hooks) {
  std::lock_guard lock(gHookMutex);
  gHooks = std::move(hooks);
}

void ClearFactoryHooks() { SetFactoryHooks({}); }

}  // namespace wmsdk

HRESULT WMCreateSyncReader(IUnknown* /*certificate*/, uint32_t /*rights*/, IWMSyncReader** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  std::function<HRESULT(IWMSyncReader**)> hook;
  {
    std::lock_guard lock(gHookMutex);
    // The copy lets the hook run after the lock is released, so it may replace the hooks itself
    // without deadlock.
    hook = gHooks.createSyncReader;
  }
  return hook ? hook(reader) : wmsdk::engine::CreateSyncReader(reader);
}

HRESULT WMCreateIndexer(IWMIndexer** indexer) {
  if (!indexer) return E_POINTER;
  *indexer = nullptr;
  std::function<HRESULT(IWMIndexer**)> hook;
  {
    std::lock_guard lock(gHookMutex);
    hook = gHooks.createIndexer;
  }
  return hook ? hook(indexer) : wmsdk::engine::CreateIndexer(indexer);
}
