// The frame-number index of a stream that does not count its frames, built before the open goes
// on: the indexer runs on a thread of its own and reports its end to the callback.
#include "importer/reader_calls.h"
#include "importer/status_callback.h"
#include "importer/tarnwick.h"
#include "platform/kelso/kelso.h"
#include "platform/win/win.h"

namespace Tarnwick {

ImportResult BuildFrameIndex(const char16_t* path, const UTF16String& filePath, uint16_t stream,
                             FrameIndexing& indexing, IWMSyncReader& video, IWMSyncReader& audio) {
  com::ComPtr<IWMIndexer>& indexer = indexing.indexer;
  com::ComPtr<StatusCallback>& statusCallback = indexing.callback;
  if (FAILED(WMCreateIndexer(indexer.ReleaseAndGetAddressOf())) || !indexer) {
    *indexer.ReleaseAndGetAddressOf() = nullptr;  // a failed creation hands out nothing to own
    return kImportReaderCreateFailed;
  }

  StatusCallback* callback = nullptr;
  if (FAILED(StatusCallback::Create(&callback)) || !callback) return kImportFailed;
  statusCallback = com::ComPtr<StatusCallback>(callback);  // the first reference, ours
  callback->SetOwner(&indexing);

  auto configurable = Query<IWMIndexer2>(indexer.Get(), IID_IWMIndexer2);
  if (!configurable) return kImportFailed;
  uint32_t interval = 1;
  if (FAILED(configurable->Configure(stream, WMT_IT_FRAME_NUMBERS, &interval, nullptr)))
    return kImportFailed;

  // The indexer may drop its own reference early; ours keeps the callback alive while we wait.
  com::ComPtr<StatusCallback> kept = statusCallback;
  indexing.done.store(0);
  if (FAILED(indexer->StartIndexing(path, kept.Get(), nullptr))) {
    // No end would ever be reported: go on without an index.
    return kImportDone;
  }
  while (indexing.done.load() == 0) Sleep(10);

  // Readers opened before the index existed do not see it.
  const kelso::utility::WideString reopenPath = kelso::utility::UTF16ToWstring(filePath);
  video.Close();
  if (FAILED(video.Open(reopenPath.c_str()))) return kImportReaderCreateFailed;
  audio.Close();
  if (FAILED(audio.Open(reopenPath.c_str()))) return kImportReaderCreateFailed;
  return kImportDone;
}

}  // namespace Tarnwick
