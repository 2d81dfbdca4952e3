/*
 * Turns the GUID of an ASF object into a short name for messages by searching a constant table
 * from the top. A GUID that is not in the table still gets a usable text, built from its digits,
 * so callers need no failure path.
 */
#include "engine/asf/guids.h"

namespace wmsdk::engine {
namespace {

// `name` points to a string literal, so entries own nothing.
struct ObjectName {
  GUID id;
  const char* name;
};
// Objects with a constant in the header reuse it, so that reading and naming can't disagree; the
// others are spelled out here. Several GUIDs differ in a single digit of the first group, such as
// 75B22633 and 75B22635, so copy them with care.
constexpr ObjectName kObjectNames[] = {
    {kHeaderObject, "header"},
    {kDataObject, "data"},
    {kFileProperties, "file properties"},
    {kStreamProperties, "stream properties"},
    {kHeaderExtension, "extension"},
    {kStreamBitrateProperties, "stream bitrate properties"},
    {kContentEncryption, "content encryption"},
    {kExtendedContentEncryption, "extended content encryption"},
    {kAdvancedContentEncryption, "advanced content encryption"},
    {kExtendedStreamProperties, "extended stream properties"},
    {kMetadata, "metadata"},
    {kMetadataLibrary, "metadata library"},
    {com::Guid("86D15240-311D-11D0-A3A4-00A0C90348F6"), "codec list"},
    {com::Guid("1EFB1A30-0B62-11D0-A39B-00A0C90348F6"), "script command"},
    {com::Guid("F487CD01-A951-11CF-8EE6-00C00C205365"), "marker"},
    {com::Guid("D6E229DC-35DA-11D1-9034-00A0C90349BE"), "bitrate mutual exclusion"},
    {com::Guid("75B22635-668E-11CF-A6D9-00AA0062CE6C"), "error correction"},
    {com::Guid("75B22633-668E-11CF-A6D9-00AA0062CE6C"), "content description"},
    {com::Guid("D2D0A440-E307-11D2-97F0-00A0C95EA850"), "extended content description"},
    {com::Guid("2211B3FA-BD23-11D2-B4B7-00A0C955FC6E"), "content branding"},
    {com::Guid("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E"), "digital signature"},
    {com::Guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8"), "padding"},
    {com::Guid("A08649CF-4775-4670-8A16-6E35357566CD"), "advanced mutual exclusion"},
    {com::Guid("D1465A40-5A79-4338-B71B-E36B8FD6C249"), "group mutual exclusion"},
    {com::Guid("D4FED15B-88D3-454F-81F0-ED5C45999E24"), "stream prioritization"},
    {com::Guid("A69609E6-517B-11D2-B6AF-00C04FD908E9"), "bandwidth sharing"},
    {com::Guid("7C4346A9-EFE0-4BFC-B229-393EDE415C85"), "language list"},
    {com::Guid("D6E229DF-35DA-11D1-9034-00A0C90349BE"), "index parameters"},
    {com::Guid("6B203BAD-3F11-48E4-ACA8-D7613DE2CFA7"), "media object index parameters"},
    {com::Guid("F55E496D-9797-4B5D-8C8B-604DFE9BFB24"), "timecode index parameters"},
    {com::Guid("26F18B5D-4584-47EC-9F5F-0E651F0452C9"), "compatibility"},
};

}  // namespace

// kFileProperties gives "file properties". The stream types, such as kAsfAudioMedia, are not in
// the table and come out as "object " and the GUID.
std::string AsfObjectName(const GUID& id) {
  for (const auto& n : kObjectNames)
    if (n.id == id) return n.name;
  return "object " + com::GuidToString(id);
}

}  // namespace wmsdk::engine
