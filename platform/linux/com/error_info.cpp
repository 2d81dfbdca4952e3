// Per-thread error information: the words a failing call leaves for its caller.
#include <utility>

#include "platform/com/com.h"

namespace {

// Holds at most one error object per thread. SetErrorDescription wraps a text and stores it, and
// TakeErrorDescription fetches it through GetErrorInfo, which empties the slot, so each
// description is read once and only on the thread that set it.
class ErrorInfo final : public com::ComObject<ErrorInfo, IErrorInfo> {
 public:
  explicit ErrorInfo(std::u16string description) : description_(std::move(description)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IErrorInfo)
      return Give(static_cast<IErrorInfo*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetDescription(std::u16string* description) override {
    if (!description) return E_POINTER;
    *description = description_;
    return S_OK;
  }

 private:
  friend ComObject;
  ~ErrorInfo() = default;
  const std::u16string description_;
};

thread_local com::ComPtr<IErrorInfo> threadError;

}  // namespace

HRESULT SetErrorInfo(uint32_t /*reserved*/, IErrorInfo* info) {
  threadError = com::ComPtr<IErrorInfo>(info);
  return S_OK;
}

// The slot's reference passes to the caller, who must release it.
HRESULT GetErrorInfo(uint32_t /*reserved*/, IErrorInfo** info) {
  if (!info) return E_POINTER;
  *info = threadError.Detach();
  return *info ? S_OK : S_FALSE;
}

namespace com {

void SetErrorDescription(std::u16string description) {
  ComPtr<IErrorInfo> info;
  // Attach adopts the new object's first reference; the slot takes its own.
  info.Attach(new ErrorInfo(std::move(description)));
  SetErrorInfo(0, info.Get());
}

std::u16string TakeErrorDescription() {
  ComPtr<IErrorInfo> info;
  std::u16string text;
  // With no error stored, the text stays empty.
  if (GetErrorInfo(0, info.ReleaseAndGetAddressOf()) == S_OK && info) info->GetDescription(&text);
  return text;
}

}  // namespace com
