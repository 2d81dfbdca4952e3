// COM for the plug-in and the engine: the system's own on Windows, a small one of ours on Linux
// (platform/linux/com/), and on both a reference holder, the reference-counting base of every
// COM object, error descriptions and the module lock count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#ifdef _WIN32
#include "platform/windows/com/com.h"
#else
#include "platform/linux/com/com.h"
#endif

namespace com {

// Owns one reference to T while not null.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(const ComPtr& o) {
    if (this != &o) {
      if (o.p_) o.p_->AddRef();
      Reset();
      p_ = o.p_;
    }
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference the caller already owns.
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  // For out parameters: releases what is held and hands out the slot.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  void** ReleaseAndGetVoidAddressOf() { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

  // QueryInterface into another holder; a failure leaves it null.
  template <class U>
  HRESULT As(REFIID iid, ComPtr<U>* out) const {
    if (!p_) {
      out->Reset();
      return E_POINTER;
    }
    HRESULT hr = p_->QueryInterface(iid, out->ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) *out->ReleaseAndGetAddressOf() = nullptr;
    return hr;
  }

 private:
  T* p_ = nullptr;
};

// The reference count of a COM object that implements `Interfaces` (each an IUnknown). `Self`
// derives from it and befriends it when its destructor is private; the last Release deletes it.
// An object may start at 0 references, for a creator that hands out the first one itself.
template <class Self, class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      // A stray Release while the object is being destroyed cannot reach 0 again.
      refs_.store(kDestroying, std::memory_order_relaxed);
      delete static_cast<Self*>(this);
    }
    return left;
  }

 protected:
  explicit ComObject(ULONG references = 1) : refs_(references) {}
  ~ComObject() = default;

  // Hands out `iface` with a new reference.
  template <class I>
  HRESULT Give(I* iface, void** out) {
    AddRef();
    *out = iface;
    return S_OK;
  }

 private:
  static constexpr ULONG kDestroying = 0xC0000001u;
  std::atomic<ULONG> refs_;
};

}  // namespace com

namespace com {
// Leaves `description` as the calling thread's error information (SetErrorInfo).
void SetErrorDescription(std::u16string description);
// Takes the calling thread's error description; empty when there is none.
std::u16string TakeErrorDescription();

// The plug-in module's lock count (COM objects of the module hold it while they live).
void ModuleLock();
void ModuleUnlock();
int32_t ModuleLockCount();
}  // namespace com
