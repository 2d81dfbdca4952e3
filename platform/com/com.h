// A small COM: result codes, GUIDs, IUnknown, a reference holder, the reference-counting base of
// every COM object, per-thread initialisation, a class registry for CoCreateInstance and the
// module lock count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

using HRESULT = int32_t;
using BOOL = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace com {

namespace detail {
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", braces optional. Returns false on bad text.
constexpr bool ParseGuid(std::string_view text, GUID* out) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return false;
  uint8_t bytes[16] = {};
  size_t b = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    int hi = detail::HexDigit(text[i]);
    int lo = detail::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  GUID g{};
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
            bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  *out = g;
  return true;
}

// GUID from a literal; a malformed literal is a compile-time error where used in constexpr.
consteval GUID Guid(std::string_view text) {
  GUID g{};
  if (!ParseGuid(text, &g)) throw "malformed GUID literal";
  return g;
}

std::string GuidToString(const GUID& g);  // upper case, no braces

}  // namespace com

inline constexpr IID IID_IUnknown = com::Guid("00000000-0000-0000-C000-000000000046");

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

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
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      // A stray Release while the object is being destroyed cannot reach 0 again.
      refs_.store(kDestroying, std::memory_order_relaxed);
      delete static_cast<Self*>(this);
    }
    return left;
  }

 protected:
  explicit ComObject(uint32_t references = 1) : refs_(references) {}
  ~ComObject() = default;

  // Hands out `iface` with a new reference.
  template <class I>
  HRESULT Give(I* iface, void** out) {
    AddRef();
    *out = iface;
    return S_OK;
  }

 private:
  static constexpr uint32_t kDestroying = 0xC0000001u;
  std::atomic<uint32_t> refs_;
};

}  // namespace com

// ---- Error information ----

// Why the last failing call on this thread failed, in words: a COM object leaves it for its caller
// (SetErrorInfo) and the caller takes it (GetErrorInfo), as on the platform. Descriptions are
// UTF-16, like every string that crosses the interfaces.
inline constexpr IID IID_IErrorInfo = com::Guid("1CF2B120-547D-101B-8E65-08002B2BD119");

class IErrorInfo : public IUnknown {
 public:
  virtual HRESULT GetDescription(std::u16string* description) = 0;

 protected:
  ~IErrorInfo() = default;
};

// Replaces the calling thread's error object (null clears it); takes a reference of its own.
HRESULT SetErrorInfo(uint32_t reserved, IErrorInfo* info);
// Hands the calling thread's error object over and clears it: S_FALSE and null when there is none.
HRESULT GetErrorInfo(uint32_t reserved, IErrorInfo** info);

namespace com {
// An error object holding `description`, with one reference for the caller.
IErrorInfo* MakeErrorInfo(std::u16string description);
// SetErrorInfo with a new error object holding `description`.
void SetErrorDescription(std::u16string description);
// Takes the calling thread's error description; empty when there is none.
std::u16string TakeErrorDescription();
}  // namespace com

// ---- Initialisation, class creation, module lock ----

inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;

HRESULT CoInitialize(void* reserved);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** out);

inline constexpr CLSID CLSID_FilterGraph = com::Guid("E436EBB3-524F-11CE-9F53-0020AF0BA770");
inline constexpr IID IID_IGraphBuilder = com::Guid("56A868A9-0AD4-11CE-B03A-0020AF0BA770");

namespace com {

// The plug-in module's lock count (COM objects of the module hold it while they live).
void ModuleLock();
void ModuleUnlock();
int32_t ModuleLockCount();

namespace testing {
// CoInitialize calls minus CoUninitialize calls on the calling thread.
int32_t InitCount();
// Total calls, all threads.
int32_t InitializeCalls();
int32_t UninitializeCalls();
// Filter-graph objects alive, and references held on them in total.
int32_t FilterGraphObjects();
int32_t FilterGraphReferences();
int32_t FilterGraphsCreated();
// The next n CoCreateInstance calls fail with `hr`.
void FailCreateInstance(int n, HRESULT hr = REGDB_E_CLASSNOTREG);
void Reset();
}  // namespace testing

}  // namespace com
