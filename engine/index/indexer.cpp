#include "engine/index/indexer.h"

#include <new>

#include "engine/asf/header.h"
#include "engine/engine.h"
#include "engine/index/frame_index.h"
#include "engine/playlist/asx.h"
#include "engine/stats.h"
#include "platform/utf16/utf16.h"

namespace wmsdk::engine {
namespace {

constexpr HRESULT kAborted = static_cast<HRESULT>(0x80004004);

// The stream to index: the configured one, else the first video stream. 0 when there is none.
uint16_t ChooseStream(const AsfHeader& header, uint16_t configured) {
  if (configured) return header.Stream(configured) ? configured : 0;
  for (const auto& s : header.streams)
    if (s.type == kAsfVideoMedia) return s.number;
  return 0;
}

HRESULT ResultOf(AsfParse parse) {
  switch (parse) {
    case AsfParse::kOk:
      return S_OK;
    case AsfParse::kIoError:
      return NS_E_FILE_NOT_FOUND;
    case AsfParse::kNotAsf:
      return NS_E_UNSUPPORTED_FORMAT;
    case AsfParse::kMalformed:
      return NS_E_INVALID_DATA;
  }
  return E_FAIL;
}

}  // namespace

Indexer::Indexer() { ++stats::liveIndexers; }

Indexer::~Indexer() {
  cancel_ = true;
  if (worker_.joinable()) {
    // A callback that drops the last reference from inside OnStatus runs this on the worker.
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();
    else
      worker_.join();
  }
  --stats::liveIndexers;
}

HRESULT STDMETHODCALLTYPE Indexer::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IWMIndexer || iid == IID_IWMIndexer2) {
    *out = static_cast<IWMIndexer2*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT Indexer::Configure(uint16_t stream, WMIndexerType type, void* interval,
                           void* /*indexType*/) {
  if (stream > 127) return E_INVALIDARG;
  // Our index holds every frame's time and packet: it serves time and frame-number lookups alike.
  if (type != WMT_IT_PRESENTATION_TIME && type != WMT_IT_FRAME_NUMBERS) return E_INVALIDARG;
  if (interval && *static_cast<const uint32_t*>(interval) == 0) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  if (state_ == kRunning) return NS_E_INVALID_REQUEST;
  stream_ = stream;
  return S_OK;
}

HRESULT Indexer::StartIndexing(const char16_t* path, IWMStatusCallback* callback, void* context) {
  if (!path || !callback) return E_INVALIDARG;
  std::string bytes = utf16::ToBytes(path);
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) {
    // Once the job is reporting its end it only has to return; a new job waits for that, but
    // not from inside the report itself.
    if (state_ == kRunning || worker_.get_id() == std::this_thread::get_id())
      return NS_E_INVALID_REQUEST;
    worker_.join();
  }
  state_ = kRunning;
  callback->AddRef();
  try {
    worker_ = std::thread(&Indexer::Run, this, std::move(bytes), stream_, callback, context);
  } catch (...) {
    state_ = kIdle;
    callback->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void Indexer::Run(std::string path, uint16_t configured, IWMStatusCallback* callback,
                  void* context) {
  // An exception out of the callback would end the process from this thread: it is dropped.
  auto report = [&](WMStatus status, HRESULT hr, uint32_t* value) {
    try {
      callback->OnStatus(status, hr, WMT_TYPE_DWORD, reinterpret_cast<uint8_t*>(value), context);
    } catch (...) {
    }
  };
  report(WMT_STARTED, S_OK, nullptr);
  HRESULT result = S_OK;
  try {
    // A playlist is indexed as the file it opens, which is what its readers read.
    std::string media;
    result = ResolvePlaylist(path, &media);
    if (SUCCEEDED(result)) path = media;
    AsfHeader header;
    std::string error;
    if (SUCCEEDED(result)) result = ResultOf(ReadAsfHeader(path, &header, &error));
    uint16_t stream = SUCCEEDED(result) ? ChooseStream(header, configured) : 0;
    if (SUCCEEDED(result) && stream == 0) result = NS_E_INVALID_REQUEST;
    if (SUCCEEDED(result) && !FindFrameIndex(path, stream)) {
      auto progress = [&](int percent) {
        if (cancel_) return false;
        uint32_t value = uint32_t(percent);
        report(WMT_INDEX_PROGRESS, S_OK, &value);
        return !cancel_.load();
      };
      if (!BuildFrameIndex(path, stream, progress, &error))
        result = cancel_ ? kAborted : NS_E_INVALID_DATA;
    }
  } catch (const std::bad_alloc&) {
    result = E_OUTOFMEMORY;
  } catch (...) {
    result = E_FAIL;
  }
  state_ = kEnding;
  if (SUCCEEDED(result))
    report(WMT_CLOSED, S_OK, nullptr);
  else
    report(WMT_ERROR, result, nullptr);
  callback->Release();
}

HRESULT CreateIndexer(IWMIndexer** indexer) {
  if (!indexer) return E_POINTER;
  *indexer = new (std::nothrow) Indexer;
  return *indexer ? S_OK : E_OUTOFMEMORY;
}

}  // namespace wmsdk::engine
