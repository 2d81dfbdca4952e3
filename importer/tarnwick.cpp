// The importer object's lifecycle: construction, letting go of the readers, destruction.
#include "importer/tarnwick.h"

#include "importer/reader_calls.h"
#include "importer/status_callback.h"

namespace Tarnwick {

Tarnwick::Tarnwick() = default;

ImportResult Tarnwick::ReleaseReaders(intptr_t /*param1*/) {
  if (quietBusy_.exchange(1)) return kImportDone;
  struct ClearBusy {
    std::atomic<uint8_t>& flag;
    ~ClearBusy() { flag = 0; }
  } clearBusy{quietBusy_};
  ForgetVideoPlace();
  DropReader(video.reader);
  if (audio.reader) {
    DropReader(audio.reader);
    // An unconfigured handler has no position (-1): keep the one saved before.
    if (audio.handler.nextPosition >= 0) audio.savedPosition = audio.handler.nextPosition;
  }
  return kImportDone;
}

void Tarnwick::ForgetVideoPlace() {
  std::lock_guard hold(video.place.busy);
  video.place.Forget();
}

ImportResult Tarnwick::CloseFile(intptr_t param1) { return ReleaseReaders(param1); }

Tarnwick::~Tarnwick() {
  // Every reference goes back even when a step throws; a destructor cannot pass the exception
  // on, and nothing is left for the host to act on once the object is gone.
  auto step = [](auto&& action) {
    try {
      action();
    } catch (...) {
    }
  };
  step([this] {
    ForgetVideoPlace();
    DropReader(video.reader);
  });
  step([this] { DropReader(audio.reader); });
  step([this] {
    if (!indexing.callback) return;
    // A report that comes late must not reach this object once it is gone.
    indexing.callback->SetOwner(nullptr);
    indexing.callback.Reset();
  });
  step([this] { indexing.indexer.Reset(); });
}

}  // namespace Tarnwick
