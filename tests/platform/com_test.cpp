/*
 * Drives the COM layer through its public calls and compares the results with counters kept for
 * tests: initialisations per thread, filter graphs and their references, and module locks. Tests
 * that read the initialisation or filter graph counters call Reset first, because the counts
 * outlive a single test, and creating an object also needs CoInitialize on the calling thread.
 * Reference counting is checked once more on a small object derived from the shared base, and GUID
 * parsing against a known class id.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The 0x4 context in the failure table shares no bit with these two flags, so it does not ask for
// an in-process object.
constexpr uint32_t kInproc = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;

TEST(Com, InitCountsArePerThreadAndBalanced) {
  com::testing::Reset();
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);  // nested
  EXPECT_EQ(com::testing::InitCount(), 2);
  // This thread already holds two initialisations, yet the new one starts at 0 and gets S_OK
  // rather than S_FALSE.
  std::thread([] {
    EXPECT_EQ(com::testing::InitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  CoUninitialize();  // unbalanced: counted as a call, undoes nothing
  EXPECT_EQ(com::testing::InitCount(), 0);
  // The call totals span threads, unlike InitCount: two initialisations here and one in the thread
  // make 3, and three undone here and one there make 4.
  EXPECT_EQ(com::testing::InitializeCalls(), 3);
  EXPECT_EQ(com::testing::UninitializeCalls(), 4);
}

TEST(Com, FilterGraphIsCreatedAndCountsItsReferences) {
  com::testing::Reset();
  CoInitialize(nullptr);
  void* out = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, kInproc, IID_IGraphBuilder, &out), S_OK);
  ASSERT_NE(out, nullptr);
  auto* graph = static_cast<IUnknown*>(out);
  EXPECT_EQ(com::testing::FilterGraphObjects(), 1);
  EXPECT_EQ(com::testing::FilterGraphReferences(), 1);
  {
    com::ComPtr<IUnknown> unknown;
    // The temporary ComPtr adds a reference and drops it when the statement ends, so only the one
    // held by unknown stays: 1 + 1 = 2.
    EXPECT_EQ(com::ComPtr<IUnknown>(graph).As(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(com::testing::FilterGraphReferences(), 2);
    com::ComPtr<IUnknown> other;
    EXPECT_EQ(unknown.As(com::Guid("11111111-2222-3333-4444-555555555555"), &other), E_NOINTERFACE);
    EXPECT_FALSE(other);
  }
  EXPECT_EQ(com::testing::FilterGraphReferences(), 1);
  EXPECT_EQ(graph->Release(), 0u);
  EXPECT_EQ(com::testing::FilterGraphObjects(), 0);
  EXPECT_EQ(com::testing::FilterGraphReferences(), 0);
  // This is a running total, so it stays at 1 after the graph is gone, while FilterGraphObjects
  // counts live ones.
  EXPECT_EQ(com::testing::FilterGraphsCreated(), 1);
  CoUninitialize();
}

TEST(Com, CreateInstanceFailures) {
  const GUID unknownClass = com::Guid("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  const GUID unknownInterface = com::Guid("76543210-89AB-CDEF-0123-456789ABCDEF");
  // No object lives at this address; it only has to be non-null, since aggregation must be refused
  // before the pointer is used.
  IUnknown* outer = reinterpret_cast<IUnknown*>(uintptr_t{16});
  struct Case {
    const char* name;
    bool initialized;
    const CLSID* clsid;
    IUnknown* outer;
    uint32_t context;
    const IID* iid;
    HRESULT expected;
  } cases[] = {
      {"not initialised", false, &CLSID_FilterGraph, nullptr, kInproc, &IID_IGraphBuilder,
       static_cast<HRESULT>(0x800401F0)},
      {"unknown class", true, &unknownClass, nullptr, kInproc, &IID_IGraphBuilder,
       REGDB_E_CLASSNOTREG},
      {"aggregation", true, &CLSID_FilterGraph, outer, kInproc, &IID_IGraphBuilder,
       static_cast<HRESULT>(0x80040110)},
      {"out-of-process context", true, &CLSID_FilterGraph, nullptr, 0x4, &IID_IGraphBuilder,
       REGDB_E_CLASSNOTREG},
      {"unknown interface", true, &CLSID_FilterGraph, nullptr, kInproc, &unknownInterface,
       E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com::testing::Reset();
    if (c.initialized) CoInitialize(nullptr);
    // Starting from a non-null value shows that each failure writes null to the output instead of
    // leaving it alone.
    void* out = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(CoCreateInstance(*c.clsid, c.outer, c.context, *c.iid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(com::testing::FilterGraphObjects(), 0);
    if (c.initialized) CoUninitialize();
  }
  // The last case has uninitialised this thread again, so E_POINTER here also shows that the null
  // output is noticed before the missing initialisation.
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, kInproc, IID_IGraphBuilder, nullptr),
            E_POINTER);
}

TEST(Com, InjectedFailuresRunOutAndCreationResumes) {
  com::testing::Reset();
  CoInitialize(nullptr);
  com::testing::FailCreateInstance(2, E_OUTOFMEMORY);
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, kInproc, IID_IGraphBuilder, &out),
            E_OUTOFMEMORY);
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, kInproc, IID_IGraphBuilder, &out),
            E_OUTOFMEMORY);
  // Injected failures use up their count of two without creating anything, so the third call is
  // the first to make a graph.
  EXPECT_EQ(com::testing::FilterGraphsCreated(), 0);
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, kInproc, IID_IGraphBuilder, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(com::testing::FilterGraphObjects(), 0);
  CoUninitialize();
}

// Each thread keeps one lock, 1000 - 999, so four threads leave 4; a lost update would give
// another number. The exact comparison needs a count of zero on entry, and the four locks stay
// held afterwards.
TEST(Com, ModuleLockCountsAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) com::ModuleLock();
      for (int i = 0; i < 999; ++i) com::ModuleUnlock();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(com::ModuleLockCount(), 4);
}

// An object on the counting base every COM object shares.
int countedDestroyed = 0;
class Counted final : public com::ComObject<Counted, IUnknown> {
 public:
  explicit Counted(uint32_t references) : ComObject(references) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown) return Give(static_cast<IUnknown*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // The destructor is private, so the base needs this friendship to delete the object on the last
  // Release.
  friend ComObject;
  ~Counted() { ++countedDestroyed; }
};

TEST(Com, ComObjectCountsFromItsStartAndTheLastReleaseDeletesIt) {
  for (uint32_t start : {0u, 1u}) {
    SCOPED_TRACE(start);
    countedDestroyed = 0;
    auto* object = new Counted(start);
    EXPECT_EQ(object->AddRef(), start + 1);
    void* out = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, &out), S_OK);  // one more reference
    EXPECT_EQ(out, static_cast<IUnknown*>(object));
    // Each Release answers what is left. From start 0, AddRef and the query make 2, so the loop
    // sees 1; from start 1 they make 3, and it sees 2, then 1. The final reference is left for the
    // check below.
    for (uint32_t left = start + 1; left > 0; --left) EXPECT_EQ(object->Release(), left);
    EXPECT_EQ(countedDestroyed, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(countedDestroyed, 1);
  }
}

TEST(Com, GuidTextRoundTrips) {
  GUID g{};
  // Parsing takes braces and lower case, while the text written back is upper case without braces.
  ASSERT_TRUE(com::ParseGuid("{e436ebb3-524f-11ce-9f53-0020af0ba770}", &g));
  EXPECT_EQ(g, CLSID_FilterGraph);
  EXPECT_EQ(com::GuidToString(g), "E436EBB3-524F-11CE-9F53-0020AF0BA770");
  for (const char* bad :
       {"", "E436EBB3-524F-11CE-9F53-0020AF0BA77", "E436EBB3+524F-11CE-9F53-0020AF0BA770",
        "E436EBB3-524F-11CE-9F53-0020AF0BA77G", "{E436EBB3-524F-11CE-9F53-0020AF0BA770"})
    EXPECT_FALSE(com::ParseGuid(bad, &g)) << bad;
}

}  // namespace
