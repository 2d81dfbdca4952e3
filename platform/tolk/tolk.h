// TolkFoundation: the module object with the library's embedded resources, a shared-counter
// holder, the allocator, string helpers and the unhandled-exception alert.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kelso/kelso.h"

namespace Tolk {

// The counter the system's interlocked operations work on: a LONG on Windows.
#ifdef _WIN32
using AtomicValue = long;
#else
using AtomicValue = std::atomic<int32_t>;
#endif

// Two words: the shared counter, then the object. Empty when both are null.
template <class T, class Counter>
struct ObjectPtr {
  Counter* counter = nullptr;
  T* object = nullptr;
};

struct Allocator {
  static void* Allocate(size_t bytes);
  static void Dispose(void* block, size_t bytes);
};

class Module {
 public:
  // Makes the module object for the library image that holds `instance` (any address inside
  // it) and fills `holder` with a count of 1. Answers 0, or negative when it cannot.
  static int32_t Create(const void* instance, ObjectPtr<Module, AtomicValue>& holder);

  virtual ~Module();
  // Data of the resource (type, id) of the library's own image, or null. `size` receives bytes.
  virtual const void* LoadResourceData(uint32_t id, const char16_t* type, uint32_t* size);
  virtual void ReleaseResourceData(const void* data);

 protected:
  Module() = default;
};

UTF16String MakeString(const char16_t* text);
std::string MakeStdString(const UTF16String& text);  // UTF-8

// Shows `text` once (standard error, or the installed handler), may set `alerted`; true asks the
// caller to rethrow.
bool ThrowAfterUnhandledExceptionAlert(std::atomic<bool>& alerted, const std::string& text);

namespace testing {
using AlertHandler = std::function<bool(std::atomic<bool>& alerted, const std::string& text)>;
void SetAlertHandler(AlertHandler handler);  // empty restores the default
int32_t LiveModules();
int32_t LiveAllocations();
// Resource data loaded and not yet released.
int32_t OutstandingResourceData();
// The next n Module::Create calls fail, leaving the holder empty.
void FailModuleCreate(int32_t n);
}  // namespace testing

}  // namespace Tolk
