// One open of a scripted file on a fresh importer object. Members go in reverse order, so the
// importer is gone before the harness counts the references still out.
#pragma once

#include <memory>
#include <utility>

#include "importer/tarnwick.h"
#include "tests/open/fake_host.h"
#include "tests/support/scripted_reader.h"

namespace opentest {

inline constexpr const char16_t* kPath = u"/media/clip.wmv";

struct OpenRun {
  explicit OpenRun(scripted::Script script)
      : harness(std::move(script)), importer(std::make_unique<Tarnwick::Tarnwick>()) {
    importer->SetStdParms(openhost::StdParms());
    record.path = kPath;
    record.frameCacheKey = 0x1234;
  }
  ImportResult Open() { return importer->OpenFile(&handle, &record); }
  Tarnwick::Tarnwick& t() { return *importer; }

  scripted::Harness harness;
  std::unique_ptr<Tarnwick::Tarnwick> importer;
  FileHandleRecord handle{};
  FileOpenRecord record{};
};

}  // namespace opentest
