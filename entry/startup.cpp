// The library's two lifetimes: attach to detach holds the module object (the plug-in's own
// resources); kSelStartup to kSelShutdown keeps COM initialised and holds one filter graph.
#include <utility>

#include "entry/dispatch.h"
#include "platform/com/com.h"

namespace Tarnwick::entry {
namespace {

Tolk::ObjectPtr<Tolk::Module, Tolk::AtomicValue> moduleHolder;
IUnknown* filterGraph = nullptr;

// Drops the holder's share; the last one destroys the module and gives its counter back.
void ReleaseHolder(Tolk::ObjectPtr<Tolk::Module, Tolk::AtomicValue>& holder) {
  if (!holder.counter) return;
  if (InterlockedDecrement(holder.counter) != 0) return;
  delete holder.object;
  Tolk::Allocator::Dispose(holder.counter, sizeof(Tolk::AtomicValue));
}

void EmptyModuleHolder() {
  Tolk::ObjectPtr<Tolk::Module, Tolk::AtomicValue> local;
  local.object = std::exchange(moduleHolder.object, nullptr);
  local.counter = std::exchange(moduleHolder.counter, nullptr);
  ReleaseHolder(local);
}

}  // namespace

Tolk::Module* CurrentModule() { return moduleHolder.object; }

BOOL DllMain(const void* instance, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    // A failed creation leaves the holder empty; the format description then has no resources.
    Tolk::Module::Create(instance, moduleHolder);
  } else if (reason == DLL_PROCESS_DETACH) {
    EmptyModuleHolder();
  }
  return 1;
}

void ReleaseAtUnload() {
  EmptyModuleHolder();
  if (IUnknown* graph = std::exchange(filterGraph, nullptr)) graph->Release();
}

namespace {
// The C runtime's clean-up at unload.
struct UnloadCleanup {
  ~UnloadCleanup() { ReleaseAtUnload(); }
} unloadCleanup;
}  // namespace

ImportResult Startup(StartupRecord* record) {
  record->setting56 = kStartupSetting56;
  record->setting68 = 0;
  record->setting48 = 0;
  record->setting16 = kStartupSetting16;
  record->setting20 = 0;
  record->setting52 = kStartupSetting52;
  CoInitialize(nullptr);
  // Only held until shutdown; a failure leaves it null and the next start-up tries again.
  if (!filterGraph) {
    void* graph = nullptr;
    HRESULT hr =
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                         IID_IGraphBuilder, &graph);
    if (SUCCEEDED(hr)) filterGraph = static_cast<IUnknown*>(graph);
  }
  return kImportDone;
}

ImportResult Shutdown() {
  if (IUnknown* graph = std::exchange(filterGraph, nullptr)) graph->Release();
  CoUninitialize();
  return kImportDone;
}

}  // namespace Tarnwick::entry

WIN_PROCESS_ENTRY(Tarnwick::entry::DllMain);
