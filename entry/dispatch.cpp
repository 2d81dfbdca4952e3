// The dispatcher: one row per selector says where the importer object lies, what to answer
// without it, and what runs. Exceptions stop here, with one alert per kind for the process.
#include "entry/dispatch.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>

#include "importer/tarnwick.h"

namespace Tarnwick::entry {
namespace {

// Set, if at all, only by the alert routine; atomic because any host thread may raise one.
std::atomic<bool> alertedStdException{false};
std::atomic<bool> alertedUnknownException{false};
std::atomic<bool> alertedCreation{false};

struct Call {
  Tolk::Module* module;
  ImporterSelector selector;
  HostStdParms* stdParms;
  intptr_t param1;
  intptr_t param2;
};

template <class Record>
Record* As(intptr_t param) {
  return reinterpret_cast<Record*>(param);
}

// The slot readers of the rows; a missing record reads as a missing object.
template <class Record, int Param>
Tarnwick* SlotOf(const Call& call) {
  auto* record = As<Record>(Param == 1 ? call.param1 : call.param2);
  return record ? static_cast<Tarnwick*>(record->privateData) : nullptr;
}
Tarnwick* Param2Itself(const Call& call) { return As<Tarnwick>(call.param2); }

using Finder = Tarnwick* (*)(const Call&);
using Action = ImportResult (*)(const Call&, Tarnwick* object);

// `missing` for the rows whose object the creation path makes.
constexpr ImportResult kCreateObject = -1;

struct Route {
  ImporterSelector selector;
  Finder find;           // null: the selector needs no object
  ImportResult missing;  // the answer when `find` finds none
  bool reported;         // the object is named in the exception alert
  Action run;
};

constexpr Route kRoutes[] = {
    {kSelStartup, nullptr, 0, false,
     [](const Call& c, Tarnwick*) -> ImportResult {
       auto* record = As<StartupRecord>(c.param1);
       return record ? Startup(record) : kImportUnsupported;
     }},
    {kSelShutdown, nullptr, 0, false,
     [](const Call&, Tarnwick*) -> ImportResult { return Shutdown(); }},
    {kSelReleaseReaders, Param2Itself, kImportFailed, true,
     [](const Call& c, Tarnwick* o) -> ImportResult { return o->ReleaseReaders(c.param1); }},
    {kSelCloseFile, Param2Itself, kImportUnsupported, true, nullptr},  // see RouteCall()
    {kSelDescribeFormat, nullptr, 0, false,
     [](const Call& c, Tarnwick*) -> ImportResult {
       auto index = static_cast<int32_t>(c.param1);
       auto* record = As<FormatDescriptionRecord>(c.param2);
       if (index == 0 && !record) return kImportUnsupported;
       return DescribeFormat(c.module, c.stdParms, index, record);
     }},
    {kSelReadAudio, SlotOf<AudioRequestRecord, 2>, kImportFailed, true,
     [](const Call& c, Tarnwick* o) -> ImportResult {
       return o->ReadAudio(c.param1, As<AudioRequestRecord>(c.param2));
     }},
    {kSelPixelFormat, SlotOf<PixelFormatRecord, 2>, kImportFailed, true,
     [](const Call& c, Tarnwick*) -> ImportResult {
       return AnswerPixelFormat(static_cast<int32_t>(c.param1), As<PixelFormatRecord>(c.param2));
     }},
    {kSelFixed100, nullptr, 0, false,
     [](const Call&, Tarnwick*) -> ImportResult { return kImportFixed100; }},
    {kSelFixed101, nullptr, 0, false,
     [](const Call&, Tarnwick*) -> ImportResult { return kImportFixed101; }},
    {kSelFileInfo, SlotOf<FileInfoRecord, 2>, kCreateObject, false,
     [](const Call& c, Tarnwick* o) -> ImportResult {
       return o->FillFileInfo(c.param1, As<FileInfoRecord>(c.param2));
     }},
    {kSelOpenFile, SlotOf<FileOpenRecord, 2>, kCreateObject, false,
     [](const Call& c, Tarnwick* o) -> ImportResult {
       return o->OpenFile(As<FileHandleRecord>(c.param1), As<FileOpenRecord>(c.param2));
     }},
    {kSelFrameSize, SlotOf<FrameSizeRecord, 1>, kImportFailed, true,
     [](const Call& c, Tarnwick* o) -> ImportResult {
       return AnswerFrameSize(*o, As<FrameSizeRecord>(c.param1));
     }},
    {kSelDeclinedQuery46, SlotOf<PrivateDataRecord, 1>, kImportFailed, true,
     [](const Call&, Tarnwick*) -> ImportResult { return kImportUnsupported; }},
    {kSelFetchFrames, SlotOf<FrameRequestRecord, 2>, kImportFailed, true,
     [](const Call& c, Tarnwick* o) -> ImportResult {
       return o->FetchFrames(c.param1, As<FrameRequestRecord>(c.param2));
     }},
    // Declined by the dispatcher itself: no handler runs.
    {kSelDeclinedQuery56, SlotOf<PrivateDataRecord, 1>, kImportFailed, false,
     [](const Call&, Tarnwick*) -> ImportResult { return kImportUnsupported; }},
};

const Route* FindRoute(ImporterSelector selector) {
  if (static_cast<uint32_t>(selector) > static_cast<uint32_t>(kSelLast)) return nullptr;
  for (const Route& route : kRoutes)
    if (route.selector == selector) return &route;
  return nullptr;
}

std::string ReadableTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return std::string("class ") + (status == 0 && name ? name.get() : type.name());
}

// Shows `text` unless `alerted` is already set; true asks for a rethrow. A text that cannot be
// built (no memory left) gives no alert.
template <class BuildText>
bool Alert(std::atomic<bool>& alerted, BuildText build) {
  if (alerted) return false;
  try {
    std::ostringstream text;
    build(text);
    text << "\n" << std::flush;
    return Tolk::ThrowAfterUnhandledExceptionAlert(alerted, text.str());
  } catch (...) {
    return false;
  }
}

// A new object with the host's parameters, or null when it cannot be made.
Tarnwick* MakeImporter(HostStdParms* stdParms) {
  Tarnwick* object = nullptr;
  try {
    object = new Tarnwick();
  } catch (const std::exception& e) {
    bool rethrow = Alert(alertedCreation, [&](std::ostream& text) {
      text << "<plugin.HvImportModule> An exception occured creating ImportModule "
           << ReadableTypeName(typeid(Tarnwick)) << " what() returned " << e.what();
    });
    if (rethrow) throw;
    return nullptr;
  }
  object->SetStdParms(stdParms);
  return object;
}

// kSelOpenFile and kSelFileInfo with an empty slot.
ImportResult CreateAndRun(const Call& call, const Route& route) {
  Tarnwick* object = MakeImporter(call.stdParms);
  const bool opening = call.selector == kSelOpenFile;
  auto setSlot = [&](Tarnwick* value) {
    if (opening)
      As<FileOpenRecord>(call.param2)->privateData = value;
    else
      As<FileInfoRecord>(call.param2)->privateData = value;
  };
  if (!object) {
    setSlot(nullptr);
    return kImportCannotCreate;
  }
  ImportResult result;
  try {
    result = route.run(call, object);
  } catch (...) {
    // The slot was never written: nobody else can reach the object.
    delete object;
    throw;
  }
  if (opening && result != kImportDone) {
    delete object;
    object = nullptr;
  }
  setSlot(object);
  return result;
}

ImportResult RouteCall(const Call& call, ImportResult& pending, Tarnwick*& reported) {
  const Route* route = FindRoute(call.selector);
  if (!route) return kImportUnsupported;
  if (!route->find) return route->run(call, nullptr);

  Tarnwick* object = route->find(call);
  if (route->reported) reported = object;
  if (!object) {
    if (route->missing != kCreateObject) return route->missing;
    if (!call.param2) return kImportFailed;  // no record to keep the object in
    return CreateAndRun(call, *route);
  }
  if (call.selector == kSelCloseFile) {
    // The result stands even when the destruction throws.
    pending = object->CloseFile(call.param1);
    delete object;
    return pending;
  }
  return route->run(call, object);
}

}  // namespace

ImportResult Dispatch(Tolk::Module* module, ImporterSelector selector, HostStdParms* stdParms,
                      intptr_t param1, intptr_t param2) {
  ImportResult pending = kImportUnsupported;
  Tarnwick* reported = nullptr;
  const Call call{module, selector, stdParms, param1, param2};
  auto header = [&](std::ostream& text) {
    text << "plugin.HvImportModule "
         << " importmod"
         << ":"
         << "0x" << std::hex << reinterpret_cast<uintptr_t>(reported) << std::dec;
  };
  try {
    return RouteCall(call, pending, reported);
  } catch (const std::exception& e) {
    bool rethrow = Alert(alertedStdException, [&](std::ostream& text) {
      header(text);
      text << " Threw an EXCEPTION during "
           << " selector"
           << ":" << selector << ". what() returned " << e.what();
    });
    if (rethrow) throw;
  } catch (...) {
    bool rethrow = Alert(alertedUnknownException, [&](std::ostream& text) {
      header(text);
      text << " Threw an unknown EXCEPTION during "
           << " selector"
           << ":" << selector;
    });
    if (rethrow) throw;
  }
  return pending;
}

}  // namespace Tarnwick::entry
