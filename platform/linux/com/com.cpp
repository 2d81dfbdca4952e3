// Per-thread initialisation and the class registry behind CoCreateInstance.
#include "platform/com/com.h"

#include <atomic>
#include <mutex>

namespace {

// Keeps a nesting count of initialisations for each thread and creates objects from a small class
// table. CoCreateInstance refuses a thread whose count is zero, so CoInitialize has to run first
// on that same thread. The other counters are process-wide atomics that the testing functions
// read, and a mutex guards the injected failure because its count and result must change together.
constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x800401F0);  // CO_E_NOTINITIALIZED
constexpr HRESULT kNoAggregation = static_cast<HRESULT>(0x80040110);   // CLASS_E_NOAGGREGATION

thread_local int32_t threadInitCount = 0;
std::atomic<int32_t> initializeCalls{0};
std::atomic<int32_t> uninitializeCalls{0};

std::atomic<int32_t> filterGraphObjects{0};
std::atomic<int32_t> filterGraphReferences{0};
std::atomic<int32_t> filterGraphsCreated{0};

std::mutex failureMutex;
int failuresLeft = 0;
HRESULT failureResult = REGDB_E_CLASSNOTREG;

// The filter graph is only ever held, never used: it answers for itself and counts references.
class FilterGraph final : public com::ComObject<FilterGraph, IUnknown> {
 public:
  // Starts with no references; CoCreateInstance takes the first one.
  FilterGraph() : ComObject(0) {
    filterGraphObjects.fetch_add(1);
    filterGraphsCreated.fetch_add(1);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IGraphBuilder)
      return Give(static_cast<IUnknown*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Counted for the tests as well: the references held on every filter graph.
  ULONG STDMETHODCALLTYPE AddRef() override {
    filterGraphReferences.fetch_add(1);
    return ComObject::AddRef();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    filterGraphReferences.fetch_sub(1);
    return ComObject::Release();
  }

 private:
  friend ComObject;
  ~FilterGraph() { filterGraphObjects.fetch_sub(1); }
};

struct ClassEntry {
  const CLSID* clsid;
  IUnknown* (*make)();
};

const ClassEntry kClasses[] = {
    {&CLSID_FilterGraph, [] { return static_cast<IUnknown*>(new FilterGraph); }},
};

// Uses up one armed failure per call; when none is left, hr stays unwritten.
bool TakeInjectedFailure(HRESULT* hr) {
  std::lock_guard lock(failureMutex);
  if (failuresLeft <= 0) return false;
  --failuresLeft;
  *hr = failureResult;
  return true;
}

}  // namespace

HRESULT CoInitialize(void* /*reserved*/) {
  initializeCalls.fetch_add(1);
  // As on the platform: the first call on a thread answers S_OK, nested ones S_FALSE.
  return threadInitCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  uninitializeCalls.fetch_add(1);
  // An unbalanced call finds nothing to undo.
  if (threadInitCount > 0) --threadInitCount;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid,
                         void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT injected;
  // Comes before the other checks, so a call that would have failed anyway still uses up an
  // injected failure; a null `out` does not.
  if (TakeInjectedFailure(&injected)) return injected;
  if (threadInitCount == 0) return kNotInitialized;
  if (outer) return kNoAggregation;
  // Either in-process bit is enough: context 0x3 passes, while 0x4 alone masks to 0 and is
  // refused.
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  for (const ClassEntry& entry : kClasses) {
    if (!(*entry.clsid == clsid)) continue;
    IUnknown* object = entry.make();
    // This temporary reference keeps the object alive through the query. On success the count goes
    // 1, 2, then 1, leaving the caller's reference; on E_NOINTERFACE the Release drops it to 0 and
    // the object goes.
    object->AddRef();
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  return REGDB_E_CLASSNOTREG;
}

namespace com {

namespace testing {

int32_t InitCount() { return threadInitCount; }
int32_t InitializeCalls() { return initializeCalls.load(); }
int32_t UninitializeCalls() { return uninitializeCalls.load(); }
int32_t FilterGraphObjects() { return filterGraphObjects.load(); }
int32_t FilterGraphReferences() { return filterGraphReferences.load(); }
int32_t FilterGraphsCreated() { return filterGraphsCreated.load(); }

void FailCreateInstance(int n, HRESULT hr) {
  std::lock_guard lock(failureMutex);
  failuresLeft = n;
  failureResult = hr;
}

// Clears the init count of the calling thread only. Live objects and references are left alone,
// since graphs still held will count themselves down later.
void Reset() {
  initializeCalls = 0;
  uninitializeCalls = 0;
  filterGraphsCreated = 0;
  threadInitCount = 0;
  FailCreateInstance(0);
}

}  // namespace testing
}  // namespace com
