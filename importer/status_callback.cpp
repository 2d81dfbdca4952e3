#include "importer/status_callback.h"

#include <new>

#include "importer/tarnwick.h"

namespace Tarnwick {

namespace {
std::atomic<int> gFailCreations{0};
std::atomic<int32_t> gLive{0};
}  // namespace

namespace testing {
void FailStatusCallbackCreation(int n) { gFailCreations = n; }
int32_t LiveStatusCallbacks() { return gLive.load(); }
}  // namespace testing

HRESULT StatusCallback::Create(StatusCallback** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (gFailCreations.load() > 0 && gFailCreations.fetch_sub(1) > 0) return E_OUTOFMEMORY;
  auto* callback = new (std::nothrow) StatusCallback;
  if (!callback) return E_OUTOFMEMORY;
  if (!InitializeCriticalSectionAndSpinCount(&callback->objectLock, 0)) {
    delete callback;
    return E_OUTOFMEMORY;
  }
  callback->objectLockReady = 1;
  *out = callback;
  return S_OK;
}

StatusCallback::StatusCallback() : ComObject(0) {
  com::ModuleLock();
  ++gLive;
}

StatusCallback::~StatusCallback() {
  com::ModuleUnlock();
  if (objectLockReady) {
    DeleteCriticalSection(&objectLock);
    objectLockReady = 0;
  }
  --gLive;
}

HRESULT STDMETHODCALLTYPE StatusCallback::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IWMStatusCallback) {
    *out = static_cast<IWMStatusCallback*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT StatusCallback::OnStatus(WMStatus status, HRESULT, WMAttrType, uint8_t*, void*) {
  // Only the end of indexing matters; a failed index ends the wait like a finished one.
  // The lock keeps a report from landing in an owner that is detaching (and about to go).
  if (status == WMT_ERROR || status == WMT_CLOSED) {
    EnterCriticalSection(&objectLock);
    if (FrameIndexing* target = owner.load()) target->done.store(1);
    LeaveCriticalSection(&objectLock);
  }
  return S_OK;
}

void StatusCallback::SetOwner(FrameIndexing* target) {
  EnterCriticalSection(&objectLock);
  owner.store(target);
  LeaveCriticalSection(&objectLock);
}

}  // namespace Tarnwick
