// A reader whose every call is refused: a base for a test's own small reader, which overrides
// the calls it plays and its reference counting.
#pragma once

#include "platform/wmsdk/wmsdk.h"

namespace scripted {

// Answers the reader calls with E_NOTIMPL and interface queries with E_NOINTERFACE, and writes to
// no out parameter. A subclass replaces just the calls its test plays, so a call the test did not
// foresee comes back as a failure instead of as made-up data. Callers must go by the returned
// status, since what they passed for output keeps its old value.
class StubReader : public IWMSyncReader {
 public:
  virtual ~StubReader() = default;
  // A subclass that has to be found through another interface must override this too.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  HRESULT Open(const char16_t*) override { return E_NOTIMPL; }
  HRESULT Close() override { return E_NOTIMPL; }
  HRESULT SetRange(uint64_t, int64_t) override { return E_NOTIMPL; }
  HRESULT GetNextSample(uint16_t, INSSBuffer**, uint64_t*, uint64_t*, uint32_t*, uint32_t*,
                        uint16_t*) override {
    return E_NOTIMPL;
  }
  HRESULT GetStreamSelected(uint16_t, WMStreamSelection*) override { return E_NOTIMPL; }
  HRESULT SetReadStreamSamples(uint16_t, BOOL) override { return E_NOTIMPL; }
  HRESULT SetOutputSetting(uint32_t, const char16_t*, WMAttrType, const uint8_t*,
                           uint16_t) override {
    return E_NOTIMPL;
  }
  HRESULT GetOutputCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetOutputProps(uint32_t, IWMOutputMediaProps**) override { return E_NOTIMPL; }
  HRESULT SetOutputProps(uint32_t, IWMOutputMediaProps*) override { return E_NOTIMPL; }
  HRESULT GetOutputFormatCount(uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetOutputFormat(uint32_t, uint32_t, IWMOutputMediaProps**) override { return E_NOTIMPL; }
  HRESULT GetOutputNumberForStream(uint16_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetMaxOutputSampleSize(uint32_t, uint32_t*) override { return E_NOTIMPL; }
};

}  // namespace scripted
