// Error descriptions through the system's error objects (CreateErrorInfo, SetErrorInfo,
// GetErrorInfo), whose text is a BSTR.
#include <string>

#include "platform/com/com.h"

namespace com {

// Sets the calling thread's error object; if one cannot be made, the thread keeps whatever it had.
void SetErrorDescription(std::u16string description) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || !create) return;
  create->SetDescription(reinterpret_cast<LPOLESTR>(description.data()));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
    // The thread's slot takes its own reference, so both of ours are released.
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

std::u16string TakeErrorDescription() {
  IErrorInfo* info = nullptr;
  std::u16string text;
  // Taking clears the slot, so a second call returns empty text. An empty slot gives S_FALSE,
  // which SUCCEEDED would accept.
  if (GetErrorInfo(0, &info) != S_OK || !info) return text;
  BSTR description = nullptr;
  if (SUCCEEDED(info->GetDescription(&description)) && description)
    text.assign(reinterpret_cast<const char16_t*>(description), SysStringLen(description));
  // The caller owns the BSTR; null is allowed here.
  SysFreeString(description);
  info->Release();
  return text;
}

}  // namespace com
