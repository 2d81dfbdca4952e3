// The GUIDs of the ASF objects the engine reads, and the stream types of a stream properties
// object. AsfObjectName names every object the format defines, read here or not, so that an
// error can say where in the header it lies.
#pragma once

#include <cstddef>
#include <string>

#include "platform/com/com.h"

namespace wmsdk::engine {

// Objects.
inline constexpr GUID kHeaderObject = com::Guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
inline constexpr GUID kDataObject = com::Guid("75B22636-668E-11CF-A6D9-00AA0062CE6C");
inline constexpr GUID kFileProperties = com::Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
inline constexpr GUID kStreamProperties = com::Guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
inline constexpr GUID kHeaderExtension = com::Guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
inline constexpr GUID kStreamBitrateProperties = com::Guid("7BF875CE-468D-11D1-8D82-006097C9A2B2");
inline constexpr GUID kContentEncryption = com::Guid("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E");
inline constexpr GUID kExtendedContentEncryption =
    com::Guid("298AE614-2622-4C17-B935-DAE07EE9289C");
inline constexpr GUID kAdvancedContentEncryption =
    com::Guid("43058533-6981-49E6-9B74-AD12CB86D58C");
inline constexpr GUID kExtendedStreamProperties = com::Guid("14E6A5CB-C672-4332-8399-A96952065B5A");
inline constexpr GUID kMetadata = com::Guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
inline constexpr GUID kSimpleIndex = com::Guid("33000890-E5B1-11CF-89F4-00A0C90349CB");
inline constexpr GUID kMetadataLibrary = com::Guid("44231C94-9498-49D1-A141-1D134E457054");

// Stream types of a stream properties object.
inline constexpr GUID kAsfAudioMedia = com::Guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
inline constexpr GUID kAsfVideoMedia = com::Guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
inline constexpr GUID kAsfCommandMedia = com::Guid("59DACFC0-59E6-11D0-A3AC-00A0C90348F6");
inline constexpr GUID kAsfJfifMedia = com::Guid("B61BE100-5B4E-11CF-A8FD-00805F5C442B");
inline constexpr GUID kAsfDegradableJpegMedia = com::Guid("35907DE0-E415-11CF-A917-00805F5C442B");
inline constexpr GUID kAsfFileTransferMedia = com::Guid("91BD222C-F21C-497A-8B6D-5AA86BFC0185");
inline constexpr GUID kAsfBinaryMedia = com::Guid("3AFB65E2-47EF-40F2-AC2C-70A90D71D343");

// The data object's own header: GUID, size, file id, packet count, reserved.
inline constexpr size_t kAsfDataObjectHead = 50;

// "file properties", "extension", ...; "object {GUID}" for one the format does not define.
std::string AsfObjectName(const GUID& id);

}  // namespace wmsdk::engine
