// COM as the plug-in and the engine use it, for Linux: result codes, GUIDs, IUnknown, error
// information, per-thread initialisation and a class registry for CoCreateInstance that holds
// the filter-graph class. Included through platform/com/com.h only; on Windows the system's
// own headers stand here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using HRESULT = int32_t;
using BOOL = int32_t;
using ULONG = uint32_t;
// The calling convention of COM methods: the platform's own on 32-bit Windows, nothing here.
#define STDMETHODCALLTYPE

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

#include "platform/com/guid.h"

inline constexpr IID IID_IUnknown = com::Guid("00000000-0000-0000-C000-000000000046");

class IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};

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

// ---- Initialisation and class creation ----

inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;

HRESULT CoInitialize(void* reserved);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** out);

inline constexpr CLSID CLSID_FilterGraph = com::Guid("E436EBB3-524F-11CE-9F53-0020AF0BA770");
inline constexpr IID IID_IGraphBuilder = com::Guid("56A868A9-0AD4-11CE-B03A-0020AF0BA770");

namespace com::testing {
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
}  // namespace com::testing
