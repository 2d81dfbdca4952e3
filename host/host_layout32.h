// On a 32-bit target the host records must sit at the host's own byte offsets and have its
// sizes. CI compiles tests/abi32/check.cpp with g++ -m32 and with the 32-bit Windows compiler
// (scripts/build-windows.sh) to prove it; on 64-bit this block is empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

#if UINTPTR_MAX == 0xFFFFFFFF
// Turns the host's binary layout into compile-time checks: a build whose records or suite tables
// differ stops at the first wrong offset or size, before a wrong field can be read at run time.
// The checks split on pointer width. A 32-bit target gets field offsets first, then whole sizes,
// while a 64-bit target gets a handful of offsets at their 64-bit positions. Nothing here
// generates code or data, so including the header costs nothing at run time.
#define TW_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field)

// The first three offsets follow the path to the broker: HostStdParms to callbacks, to utilities,
// to GetSuiteBroker. A slip in one of them breaks every later step.
TW_AT(HostStdParms, callbacks, 8);
TW_AT(HostCallbacks, utilities, 16);
TW_AT(HostUtilities, GetSuiteBroker, 28);
TW_AT(SuiteBroker, AcquireSuite, 0);

// A suite is called by slot position, so reordering members would call the wrong function without
// a type error. With 4-byte slots, slot 3 sits at 3 x 4 = 12.
TW_AT(FrameCreatorSuite, MakeFrame, 0);
TW_AT(FrameBufferSuite, ReleaseFrame, 0);
TW_AT(FrameBufferSuite, FramePixelAddress, 4);
TW_AT(FrameBufferSuite, ProbeFrame, 8);
TW_AT(FrameBufferSuite, FrameRowStride, 12);
TW_AT(FrameCacheSuite, StoreCachedFrame, 0);
TW_AT(TimeSuite, TicksPerSecond, 0);
TW_AT(TimeSuite, TicksForFrameRate, 4);

TW_AT(StartupRecord, setting16, 16);
TW_AT(StartupRecord, setting20, 20);
TW_AT(StartupRecord, setting48, 48);
TW_AT(StartupRecord, setting52, 52);
TW_AT(StartupRecord, setting56, 56);
TW_AT(StartupRecord, setting68, 68);

TW_AT(FormatDescriptionRecord, formatCode, 0);
TW_AT(FormatDescriptionRecord, flags, 4);
// The gaps bound the text space: 268 - 12 leaves 256 bytes for displayName, and 300 - 268 leaves
// 32 for shortName.
TW_AT(FormatDescriptionRecord, displayName, 12);
TW_AT(FormatDescriptionRecord, shortName, 268);
TW_AT(FormatDescriptionRecord, extensions, 300);

TW_AT(PixelFormatRecord, privateData, 0);
TW_AT(PixelFormatRecord, pixelFormat, 4);

TW_AT(FrameSizeRecord, privateData, 0);
TW_AT(FrameSizeRecord, width, 16);
TW_AT(FrameSizeRecord, height, 20);

TW_AT(PrivateDataRecord, privateData, 0);

TW_AT(FileHandleRecord, fileHandle, 0);

TW_AT(FileOpenRecord, path, 8);
TW_AT(FileOpenRecord, privateData, 20);
TW_AT(FileOpenRecord, frameCacheKey, 32);

TW_AT(FileInfoRecord, hasVideo, 0);
TW_AT(FileInfoRecord, hasAudio, 1);
// Offsets 2 and 6 are not multiples of four, so this record depends on packing; default alignment
// of 4-byte fields would shift everything after them.
TW_AT(FileInfoRecord, width, 2);
TW_AT(FileInfoRecord, height, 6);
TW_AT(FileInfoRecord, bitsPerPixel, 12);
TW_AT(FileInfoRecord, videoFourCC, 14);
TW_AT(FileInfoRecord, videoConstant22, 22);
TW_AT(FileInfoRecord, videoFlag31, 31);
TW_AT(FileInfoRecord, videoFlag32, 32);
TW_AT(FileInfoRecord, pixelAspectX, 34);
TW_AT(FileInfoRecord, pixelAspectY, 38);
TW_AT(FileInfoRecord, videoConstant54, 54);
TW_AT(FileInfoRecord, videoRate, 162);
TW_AT(FileInfoRecord, videoScale, 166);
TW_AT(FileInfoRecord, videoDuration, 170);
TW_AT(FileInfoRecord, audioChannels, 174);
TW_AT(FileInfoRecord, audioSampleRate, 178);
TW_AT(FileInfoRecord, audioSampleType, 182);
TW_AT(FileInfoRecord, audioFrames, 186);
TW_AT(FileInfoRecord, audioAccessFlags, 194);
TW_AT(FileInfoRecord, privateData, 198);
TW_AT(FileInfoRecord, videoFlag206, 206);

TW_AT(FrameRequestRecord, privateData, 0);
TW_AT(FrameRequestRecord, time, 8);
TW_AT(FrameRequestRecord, frameSlot, 28);

TW_AT(AudioRequestRecord, start, 0);
TW_AT(AudioRequestRecord, framesWanted, 8);
TW_AT(AudioRequestRecord, channelBuffers, 12);
TW_AT(AudioRequestRecord, privateData, 16);

// Whole records: a field added, widened or dropped moves the end even where no offset checked
// here moves. Suites are tables of 4-byte slots.
#define TW_SIZE(type, size) static_assert(sizeof(type) == (size), "sizeof " #type)
TW_SIZE(AudioRequestRecord, 20);
TW_SIZE(FileHandleRecord, 4);
// The last checked field starts at 206, so a size of 208 leaves two bytes from there to the end.
TW_SIZE(FileInfoRecord, 208);
TW_SIZE(FileOpenRecord, 36);
TW_SIZE(FormatDescriptionRecord, 556);
TW_SIZE(FrameBufferSuite, 16);
TW_SIZE(FrameCacheSuite, 4);
TW_SIZE(FrameCreatorSuite, 4);
TW_SIZE(FrameRequestRecord, 32);
TW_SIZE(FrameSizeRecord, 24);
TW_SIZE(HostCallbacks, 20);
TW_SIZE(HostStdParms, 12);
TW_SIZE(HostUtilities, 32);
TW_SIZE(PixelFormatRecord, 8);
TW_SIZE(PrivateDataRecord, 4);
TW_SIZE(StartupRecord, 72);
TW_SIZE(SuiteBroker, 4);
TW_SIZE(TimeSuite, 8);
#undef TW_SIZE

#undef TW_AT
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFF
// Offsets made up of pointers double from the 32-bit values, as 16 to 32 and 28 to 56 do.
// FrameRequestRecord's time moves only from 8 to 12.
static_assert(offsetof(HostStdParms, callbacks) == 8);
static_assert(offsetof(HostCallbacks, utilities) == 32);
static_assert(offsetof(HostUtilities, GetSuiteBroker) == 56);
static_assert(offsetof(FrameRequestRecord, time) == 12);
static_assert(offsetof(FileInfoRecord, privateData) == 198);
#endif
