#include "importer/reader_calls.h"
#include "importer/status_callback.h"
#include "importer/tarnwick.h"
#include "platform/kelso/kelso.h"
#include "platform/win/win.h"

namespace Tarnwick {

ImportResult Tarnwick::BuildFrameIndex(FileOpenRecord* open) {
  if (FAILED(WMCreateIndexer(indexer.ReleaseAndGetAddressOf())) || !indexer) {
    *indexer.ReleaseAndGetAddressOf() = nullptr;  // a failed creation hands out nothing to own
    return kImportReaderCreateFailed;
  }

  StatusCallback* callback = nullptr;
  if (FAILED(StatusCallback::Create(&callback)) || !callback) return kImportFailed;
  statusCallback = com::ComPtr<StatusCallback>(callback);  // the first reference, ours
  callback->SetOwner(this);

  auto configurable = Query<IWMIndexer2>(indexer.Get(), IID_IWMIndexer2);
  if (!configurable) return kImportFailed;
  uint32_t interval = 1;
  if (FAILED(configurable->Configure(videoStreamNumber, WMT_IT_FRAME_NUMBERS, &interval, nullptr)))
    return kImportFailed;

  // The indexer may drop its own reference early; ours keeps the callback alive while we wait.
  com::ComPtr<StatusCallback> indexing = statusCallback;
  const char16_t* path = open->path;
  indexDone.store(0);
  if (FAILED(indexer->StartIndexing(path, indexing.Get(), nullptr))) {
    // No end would ever be reported: go on without an index.
    return kImportDone;
  }
  while (indexDone.load() == 0) Sleep(10);

  // Readers opened before the index existed do not see it.
  const kelso::utility::WideString reopenPath = kelso::utility::UTF16ToWstring(filePath);
  videoReader->Close();
  if (FAILED(videoReader->Open(reopenPath.c_str()))) return kImportReaderCreateFailed;
  audioReader->Close();
  if (FAILED(audioReader->Open(reopenPath.c_str()))) return kImportReaderCreateFailed;
  return kImportDone;
}

}  // namespace Tarnwick
