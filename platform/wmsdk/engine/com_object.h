// Reference counting shared by the engine's COM objects. `Self` declares QueryInterface and a
// private destructor, and befriends this base.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com/com.h"

namespace wmsdk::engine {

template <class Self, class... Interfaces>
class ComObject : public Interfaces... {
 public:
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;

  // Hands out `iface` with a new reference.
  template <class I>
  HRESULT Give(I* iface, void** out) {
    AddRef();
    *out = iface;
    return S_OK;
  }

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace wmsdk::engine
