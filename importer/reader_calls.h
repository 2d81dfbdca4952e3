// Small wrappers over the reader calls the importer repeats: interface lookup, the next sample
// of a stream, one header attribute, letting a reader go.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick {

// The interface `iid` of `object`, or null when it has none.
template <class I>
com::ComPtr<I> Query(IUnknown* object, REFIID iid) {
  com::ComPtr<I> result;
  if (object && FAILED(object->QueryInterface(iid, result.ReleaseAndGetVoidAddressOf())))
    *result.ReleaseAndGetAddressOf() = nullptr;
  return result;
}

// The next sample of `stream` and its time; a failure leaves `sample` null.
inline HRESULT NextSample(IWMSyncReader* reader, uint16_t stream, com::ComPtr<INSSBuffer>& sample,
                          uint64_t& time) {
  uint64_t duration = 0;
  uint32_t flags = 0, output = 0;
  uint16_t streamOut = 0;
  HRESULT hr = reader->GetNextSample(stream, sample.ReleaseAndGetAddressOf(), &time, &duration,
                                     &flags, &output, &streamOut);
  if (FAILED(hr)) *sample.ReleaseAndGetAddressOf() = nullptr;
  return hr;
}

// What the reader's decoder logged as errors while it made `sample` (our engine's own property);
// empty when it tells nothing.
inline std::string DecodeErrorsOf(INSSBuffer* sample) {
  auto extended = Query<INSSBuffer3>(sample, IID_INSSBuffer3);
  uint32_t size = 0;
  if (!extended ||
      FAILED(extended->GetProperty(WM_SampleExtensionGUID_DecodeErrors, nullptr, &size)) ||
      size == 0 || size > 4096)
    return {};
  std::string what(size, '\0');
  if (FAILED(extended->GetProperty(WM_SampleExtensionGUID_DecodeErrors, what.data(), &size)))
    return {};
  what.resize(std::min<size_t>(size, what.size()));
  return what;
}

// Reads attribute `name` of `stream` (0: the whole file) into `value`, at most `length` bytes.
inline HRESULT ReadAttribute(IWMHeaderInfo* header, uint16_t stream, const char16_t* name,
                             WMAttrType type, void* value, uint16_t length) {
  return header->GetAttributeByName(&stream, name, &type, static_cast<uint8_t*>(value), &length);
}

// Closes and releases one reader, if any. The field is cleared first and the reference goes back
// even when Close throws, so nothing is left half released.
inline void DropReader(com::ComPtr<IWMSyncReader>& field) {
  IWMSyncReader* reader = field.Detach();
  if (!reader) return;
  try {
    reader->Close();
  } catch (...) {
    reader->Release();
    throw;
  }
  reader->Release();
}

}  // namespace Tarnwick
