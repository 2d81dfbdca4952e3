// The indexer's callback: a COM object whose only work is to tell the open that indexing ended.
#include "importer/status_callback.h"

#include <gtest/gtest.h>

#include <thread>

#include "importer/tarnwick.h"

namespace {

using Tarnwick::StatusCallback;

// Create hands the object out with a count of zero, so this holder takes the first reference and
// its destructor gives that one back.
struct Made {
  Made() {
    EXPECT_EQ(StatusCallback::Create(&callback), S_OK);
    callback->AddRef();
  }
  ~Made() {
    if (callback) callback->Release();
  }
  StatusCallback* callback = nullptr;
};

TEST(StatusCallback, CreationHoldsTheModuleUntilTheLastRelease) {
  const int32_t before = com::ModuleLockCount();
  EXPECT_EQ(StatusCallback::Create(nullptr), E_POINTER);
  StatusCallback* callback = nullptr;
  ASSERT_EQ(StatusCallback::Create(&callback), S_OK);
  EXPECT_EQ(com::ModuleLockCount(), before + 1);
  // The first AddRef answers 1, not 2: Create counts no reference for its caller, although the
  // module is already locked by then.
  EXPECT_EQ(callback->AddRef(), 1u);
  EXPECT_EQ(callback->AddRef(), 2u);
  EXPECT_EQ(callback->Release(), 1u);
  EXPECT_EQ(Tarnwick::testing::LiveStatusCallbacks(), 1);
  EXPECT_EQ(callback->Release(), 0u);
  EXPECT_EQ(Tarnwick::testing::LiveStatusCallbacks(), 0);
  EXPECT_EQ(com::ModuleLockCount(), before);

  // callback still holds the address of the object released above, so the null check below proves
  // that a failed Create clears it. The lock count must not move either.
  Tarnwick::testing::FailStatusCallbackCreation(1);
  EXPECT_EQ(StatusCallback::Create(&callback), E_OUTOFMEMORY);
  EXPECT_EQ(callback, nullptr);
  EXPECT_EQ(com::ModuleLockCount(), before);
}

TEST(StatusCallback, AnswersForItsTwoInterfacesOnly) {
  Made made;
  struct Row {
    IID iid;
    HRESULT result;
  };
  for (Row row : {Row{IID_IUnknown, S_OK}, Row{IID_IWMStatusCallback, S_OK},
                  Row{IID_IWMIndexer, E_NOINTERFACE}, Row{IID_INSSBuffer, E_NOINTERFACE}}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(made.callback->QueryInterface(row.iid, &out), row.result);
    if (row.result == S_OK) {
      EXPECT_EQ(out, static_cast<IWMStatusCallback*>(made.callback));
      // A successful query adds a reference, 1 to 2, and this Release returns to the one that made
      // holds.
      EXPECT_EQ(made.callback->Release(), 1u);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(made.callback->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(StatusCallback, OnlyAnEndOfIndexingSetsTheFlag) {
  struct Row {
    WMStatus status;
    uint8_t done;
  };
  // Each status arrives with E_FAIL, so a flag still at 0 shows that the status decides and not
  // the result code.
  for (Row row : {Row{WMT_STARTED, 0}, Row{WMT_INDEX_PROGRESS, 0}, Row{WMT_CLOSED, 1},
                  Row{WMT_ERROR, 1}, Row{static_cast<WMStatus>(7), 0}}) {
    // owner is declared before made and so is destroyed after it, which keeps the callback's
    // pointer valid throughout.
    Tarnwick::Tarnwick owner;
    Made made;
    made.callback->SetOwner(&owner.indexing);
    // Reports come from the indexer's own thread.
    std::thread([&] {
      EXPECT_EQ(made.callback->OnStatus(row.status, E_FAIL, WMT_TYPE_DWORD, nullptr, nullptr),
                S_OK);
    }).join();
    EXPECT_EQ(owner.indexing.done.load(), row.done) << row.status;
  }
}

TEST(StatusCallback, DetachedCallbackWritesNowhere) {
  Made made;
  {
    Tarnwick::Tarnwick owner;
    made.callback->SetOwner(&owner.indexing);
    // Detaching has to come before the owner's scope ends, or the report below would write through
    // a dangling pointer.
    made.callback->SetOwner(nullptr);
  }
  EXPECT_EQ(made.callback->OnStatus(WMT_CLOSED, S_OK, WMT_TYPE_DWORD, nullptr, nullptr), S_OK);
}

}  // namespace
