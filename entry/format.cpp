// What the plug-in imports (kSelDescribeFormat) and the small capability queries.
#include <algorithm>
#include <cstring>
#include <string>

#include "entry/dispatch.h"
#include "importer/tarnwick.h"
#include "platform/kelso/kelso.h"

namespace Tarnwick::entry {
namespace {

constexpr const char* kNameKey = "$$$/Velmora/Importers/Tarnwick/Name=Windows Media";
constexpr const char* kShortNameKey = "$$$/Velmora/Importers/Tarnwick/ShortName=WMED";
constexpr uint32_t kExtensionsResource = 10000;
constexpr char16_t kExtensionsType[] = u"TEXT";

// Copies `text` zero-terminated into a field of `size` bytes. A translation too long for the
// field is cut before the first UTF-8 sequence that would not fit whole.
void CopyName(const std::string& text, char* field, size_t size) {
  size_t length = std::min(text.size(), size - 1);
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

std::string Localized(const char* key) {
  return Tolk::MakeStdString(kelso::config::Localizer::Get().GetText(key));
}

}  // namespace

ImportResult DescribeFormat(Tolk::Module* module, HostStdParms* /*stdParms*/, int32_t index,
                            FormatDescriptionRecord* record) {
  if (index != 0) return kImportBadIndex;
  record->formatCode = kFormatCodeWMED;
  CopyName(Localized(kNameKey), record->displayName, sizeof(record->displayName));
  CopyName(Localized(kShortNameKey), record->shortName, sizeof(record->shortName));
  // Without a module object there is no way to reach the resources: the list stays as it was.
  if (module) {
    uint32_t size = 0;
    if (const void* data = module->LoadResourceData(kExtensionsResource, kExtensionsType, &size)) {
      std::memcpy(record->extensions, data, std::min<size_t>(size, sizeof(record->extensions)));
      module->ReleaseResourceData(data);
    }
  }
  record->flags = kFormatFlags;
  return kImportDone;
}

ImportResult AnswerPixelFormat(int32_t index, PixelFormatRecord* record) {
  if (index != 0) return kImportBadIndex;
  record->pixelFormat = kPixelFormatBGRA;
  return kImportDone;
}

ImportResult AnswerFrameSize(const Tarnwick& importer, FrameSizeRecord* record) {
  record->width = importer.video.width;
  record->height = importer.video.height;
  return kImportDone;
}

}  // namespace Tarnwick::entry
