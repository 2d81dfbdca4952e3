// The COM object the indexer reports to: it tells the open when indexing has ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com/com.h"
#include "platform/win/win.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick {

struct FrameIndexing;

inline constexpr CLSID CLSID_StatusCallback = com::Guid("5E3B0F4C-8D2A-4A71-9C55-2B7E4F1A6D30");

class StatusCallback final : public com::ComObject<StatusCallback, IWMStatusCallback> {
 public:
  // 0 with a new object whose count is 0; E_POINTER for a null out reference; E_OUTOFMEMORY.
  static HRESULT Create(StatusCallback** out);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  HRESULT OnStatus(WMStatus status, HRESULT hr, WMAttrType type, uint8_t* value,
                   void* context) override;
  virtual ~StatusCallback();

  // The importer's index whose `done` a closing report sets; null detaches it.
  void SetOwner(FrameIndexing* owner);

 private:
  StatusCallback();

  CRITICAL_SECTION objectLock;
  uint8_t objectLockReady = 0;
  std::atomic<FrameIndexing*> owner{nullptr};
};

namespace testing {
// The next n creations fail with E_OUTOFMEMORY, as when memory runs out.
void FailStatusCallbackCreation(int n);
// Callback objects alive now.
int32_t LiveStatusCallbacks();
}  // namespace testing

}  // namespace Tarnwick
