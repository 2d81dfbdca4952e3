// The module object over the resource section of its own image, the allocator, the string
// helpers and the once-only unhandled-exception alert.
#include "platform/tolk/tolk.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "resources/resource_table.h"

#ifndef _WIN32
// Bounds of the resource section in the image this code is linked into; both are null when the
// image carries none.
extern "C" {
extern const uint8_t __start_tarnwick_rsrc[] __attribute__((weak, visibility("hidden")));
extern const uint8_t __stop_tarnwick_rsrc[] __attribute__((weak, visibility("hidden")));
}
#endif

namespace Tolk {
namespace {

std::atomic<int32_t> liveModules{0};
std::atomic<int32_t> liveAllocations{0};
std::atomic<int32_t> outstandingResources{0};
std::atomic<int32_t> moduleCreateFailures{0};

std::mutex& AlertMutex() {
  static std::mutex mutex;
  return mutex;
}
testing::AlertHandler& InstalledAlertHandler() {
  static testing::AlertHandler handler;
  return handler;
}

#ifdef _WIN32
// The image's own resources, in English (United States) as the plug-in carries them.
class ImageModule final : public Module {
 public:
  explicit ImageModule(HMODULE image) : image_(image) { liveModules.fetch_add(1); }
  ~ImageModule() override { liveModules.fetch_sub(1); }

  const void* LoadResourceData(uint32_t id, const char16_t* type, uint32_t* size) override {
    if (size) *size = 0;
    if (!type || id > 0xFFFF) return nullptr;
    HRSRC found = FindResourceExW(image_, reinterpret_cast<const wchar_t*>(type),
                                  MAKEINTRESOURCEW(id), resources::kLanguageEnglishUS);
    HGLOBAL loaded = found ? LoadResource(image_, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return nullptr;
    if (size) *size = SizeofResource(image_, found);
    outstandingResources.fetch_add(1);
    return data;
  }
  // Resources live as long as the image: nothing to free.
  void ReleaseResourceData(const void* data) override {
    if (data) outstandingResources.fetch_sub(1);
  }

 private:
  HMODULE image_;
};

// The image that holds `address`, or null.
HMODULE ImageOf(const void* address) {
  HMODULE image = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &image))
    return nullptr;
  return image;
}
#else
const void* ImageBase(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

class ImageModule final : public Module {
 public:
  ImageModule(const uint8_t* table, size_t size) : table_(table), size_(size) {
    liveModules.fetch_add(1);
  }
  ~ImageModule() override { liveModules.fetch_sub(1); }

  // Hands on the pointer FindEntry gave, without copying. Only a successful load raises the count,
  // so each non-null result needs one ReleaseResourceData; a failed one leaves `size` at 0.
  const void* LoadResourceData(uint32_t id, const char16_t* type, uint32_t* size) override {
    if (size) *size = 0;
    if (!type) return nullptr;
    // Type names are ASCII; anything else names no resource.
    char name[resources::kTypeSize + 1] = {};
    size_t n = 0;
    for (; type[n]; ++n) {
      // The length test comes before the write: a name of exactly kTypeSize characters fits, one
      // more is refused, and the last byte of the buffer stays zero.
      if (n == resources::kTypeSize || type[n] > 0x7F) return nullptr;
      name[n] = static_cast<char>(type[n]);
    }
    auto entry = resources::FindEntry(table_, size_, std::string_view(name, n), id);
    if (!entry) return nullptr;
    if (size) *size = entry->size;
    outstandingResources.fetch_add(1);
    return entry->data;
  }

  // Only the count changes here; no memory is freed. Null is ignored because a failed load was
  // never counted.
  void ReleaseResourceData(const void* data) override {
    if (data) outstandingResources.fetch_sub(1);
  }

 private:
  const uint8_t* table_;
  size_t size_;
};
#endif

}  // namespace

void* Allocator::Allocate(size_t bytes) {
  // malloc(0) may answer null, which would look like exhaustion, so an empty request takes one
  // byte.
  void* block = std::malloc(bytes ? bytes : 1);
  if (!block) throw std::bad_alloc();
  liveAllocations.fetch_add(1);
  return block;
}

void Allocator::Dispose(void* block, size_t /*bytes*/) {
  // Create gets here with null when its first allocation threw; that block was never counted, so
  // the count must not drop.
  if (!block) return;
  liveAllocations.fetch_sub(1);
  std::free(block);
}

Module::~Module() = default;
const void* Module::LoadResourceData(uint32_t, const char16_t*, uint32_t* size) {
  if (size) *size = 0;
  return nullptr;
}
void Module::ReleaseResourceData(const void*) {}

int32_t Module::Create(const void* instance, ObjectPtr<Module, AtomicValue>& holder) {
  constexpr int32_t kInvalidArgument = -1, kWrongImage = -2, kOutOfMemory = -3, kInjected = -4;
  if (moduleCreateFailures.load() > 0 && moduleCreateFailures.fetch_sub(1) > 0) return kInjected;
  if (!instance || holder.counter || holder.object) return kInvalidArgument;
#ifdef _WIN32
  // The instance handle is the image's base; an address inside it names it as well. The module
  // stands for the image this code is in: its resources are the ones here.
  HMODULE image = ImageOf(instance);
  if (!image || image != ImageOf(reinterpret_cast<const void*>(&ImageOf))) return kWrongImage;
#else
  const uint8_t* table = __start_tarnwick_rsrc;
  size_t size = table ? static_cast<size_t>(__stop_tarnwick_rsrc - __start_tarnwick_rsrc) : 0;
  // The module stands for the image that holds `instance`: its resources are the ones here.
  if (table && ImageBase(instance) != ImageBase(table)) return kWrongImage;
#endif
  void* block = nullptr;
  try {
    block = Allocator::Allocate(sizeof(AtomicValue));
    auto* counter = new (block) AtomicValue(1);
#ifdef _WIN32
    auto* module = new ImageModule(image);
#else
    auto* module = new ImageModule(table, size);
#endif
    holder.counter = counter;
    holder.object = module;
  } catch (const std::bad_alloc&) {
    Allocator::Dispose(block, sizeof(AtomicValue));
    return kOutOfMemory;
  }
  return 0;
}

UTF16String MakeString(const char16_t* text) { return text ? UTF16String(text) : UTF16String(); }

std::string MakeStdString(const UTF16String& text) { return kelso::utility::UTF16to8(text); }

bool ThrowAfterUnhandledExceptionAlert(std::atomic<bool>& alerted, const std::string& text) {
  testing::AlertHandler handler;
  {
    // The handler is copied under the lock and called after its release, so it may itself call
    // SetAlertHandler without deadlock.
    std::lock_guard lock(AlertMutex());
    handler = InstalledAlertHandler();
  }
  // An installed handler takes over completely: `alerted` is passed on untouched, and its answer
  // becomes the result.
  if (handler) return handler(alerted, text);
  // Shown once per flag; the host goes on with the caller's pending result.
  if (!alerted.exchange(true)) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  return false;
}

namespace testing {
void SetAlertHandler(AlertHandler handler) {
  std::lock_guard lock(AlertMutex());
  InstalledAlertHandler() = std::move(handler);
}
int32_t LiveModules() { return liveModules.load(); }
int32_t LiveAllocations() { return liveAllocations.load(); }
int32_t OutstandingResourceData() { return outstandingResources.load(); }
// Sets the number of failures still to come; it does not add to those left from an earlier call.
void FailModuleCreate(int32_t n) { moduleCreateFailures = n; }
}  // namespace testing

}  // namespace Tolk
