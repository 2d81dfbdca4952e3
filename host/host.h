// The host's side of the importer ABI: selectors, result codes, records and suites.
//
// The records were laid out for a 32-bit machine. Each is declared packed, with its fields in
// the 32-bit order: an address is pointer-sized, every other field keeps its width, and the
// unnamed bytes between named fields are reserved arrays of the same size (in function tables
// each unnamed 4-byte slot is one pointer). On a 32-bit target the offsets are therefore the
// host's own; host_layout32.h proves it. Packed fields may be misaligned on 64-bit: copy them by
// value, never bind a reference or pointer to one.
#pragma once

#include <cstdint>

extern "C" {

using ImportResult = int32_t;
using ImporterSelector = int32_t;

enum : ImporterSelector {
  kSelStartup = 0,
  kSelShutdown = 1,
  kSelReleaseReaders = 8,
  kSelCloseFile = 9,
  kSelDescribeFormat = 14,
  kSelReadAudio = 25,
  kSelPixelFormat = 27,
  kSelFixed100 = 28,
  kSelFixed101 = 36,
  kSelFileInfo = 37,
  kSelOpenFile = 39,
  kSelFrameSize = 45,
  kSelDeclinedQuery46 = 46,
  kSelFetchFrames = 47,
  kSelDeclinedQuery56 = 56,
  kSelLast = 57,
};

enum : ImportResult {
  kImportDone = 0,
  kImportAudioStartPastEnd = 1,
  kImportBadFormat = 2,    // no video-information format, or an exception in the open
  kImportUnsupported = 3,  // selector not handled or declined
  kImportFailed = 5,       // missing object, reader set-up or fetch failed
  kImportProtected = 26,   // the reader refused a protected file
  kImportNoDuration = 29,  // frame duration, last sample time or audio length not found
  kImportOutputQueryFailed = 30,
  kImportReaderCreateFailed = 31,
  kImportNoStream = 32,  // profile or stream query failed, or no usable stream
  kImportAudioOpenFailed = 34,
  kImportNoAudioFrames = 38,
  kImportCannotCreate = 99,
  kImportFixed100 = 100,
  kImportFixed101 = 101,
  kImportBadIndex = 301,
};

// Sample-type codes of the audio the reader delivers (FileInfoRecord::audioSampleType).
enum : uint32_t {
  kSampleUInt8 = 2,
  kSampleInt16 = 3,
  kSampleInt24 = 4,
  kSampleInt32 = 5,
  kSampleFloat32 = 6,
  kSampleFloat64 = 7,
};

inline constexpr uint32_t kFormatCodeWMED = 0x574D4544;  // "DEMW" in memory
inline constexpr uint32_t kFormatFlags = 0xE008;
inline constexpr uint32_t kPixelFormatBGRA = 0x61726762;  // "bgra" in memory
inline constexpr uint32_t kFourCCRaw = 0x52415720;        // "RAW " from the top byte down

// The most channels a host hands buffers for; speakers past the front pair have fixed slots.
inline constexpr uint32_t kMaxAudioChannels = 6;
inline constexpr uint16_t kBitsPerPixelBGRA = 32;

// Values whose meaning to the host is only observed: they are what the plug-in has always sent,
// and hosts may rely on them.
inline constexpr int32_t kFrameKind = 2;            // MakeFrame's and FramePixelAddress's kind
inline constexpr uint8_t kFileInfoConstant22 = 6;   // FileInfoRecord::videoConstant22
inline constexpr uint32_t kFileInfoConstant54 = 1;  // FileInfoRecord::videoConstant54
inline constexpr uint32_t kAudioAccessFlags = 1;    // FileInfoRecord::audioAccessFlags
inline constexpr int32_t kStartupSetting16 = 1;     // StartupRecord; its other settings are 0
inline constexpr int32_t kStartupSetting52 = 2;
inline constexpr int32_t kStartupSetting56 = 1;

// Host frame buffers are opaque to the plug-in.
struct HostFrame;
using FrameHandle = HostFrame*;

// ---- Suites: tables of C functions returning a 32-bit status, negative on failure. ----

struct FrameCreatorSuite {  // "Halvard Rasq Creator 2 Suite", version 3
  int32_t (*MakeFrame)(FrameHandle* slot, int32_t kind, uint32_t pixelFormat, int32_t width,
                       int32_t height, int32_t reserved1, int32_t reserved2, uint32_t aspectX,
                       uint32_t aspectY);
};

struct FrameBufferSuite {  // "Halvard Rasq Suite", version 1
  int32_t (*ReleaseFrame)(FrameHandle frame);
  int32_t (*FramePixelAddress)(FrameHandle frame, int32_t kind, char** address);
  int32_t (*ProbeFrame)(FrameHandle frame, void* area16);
  int32_t (*FrameRowStride)(FrameHandle frame, int32_t* stride);
};

struct FrameCacheSuite {  // "Halvard Rasq Cache Suite", version 5
  int32_t (*StoreCachedFrame)(uint32_t key, int32_t id, FrameHandle frame, int32_t frameNumber,
                              int32_t reserved1, int32_t reserved2);
};

struct TimeSuite {  // "Halvard Time Suite", version 1
  int32_t (*TicksPerSecond)(int64_t* ticks);
  int32_t (*TicksForFrameRate)(int32_t rateCode, int64_t* ticks);
};

inline constexpr const char* kFrameCreatorSuiteName = "Halvard Rasq Creator 2 Suite";
inline constexpr int32_t kFrameCreatorSuiteVersion = 3;
inline constexpr const char* kFrameBufferSuiteName = "Halvard Rasq Suite";
inline constexpr int32_t kFrameBufferSuiteVersion = 1;
inline constexpr const char* kFrameCacheSuiteName = "Halvard Rasq Cache Suite";
inline constexpr int32_t kFrameCacheSuiteVersion = 5;
inline constexpr const char* kTimeSuiteName = "Halvard Time Suite";
inline constexpr int32_t kTimeSuiteVersion = 1;

// Host frame-rate codes for TicksForFrameRate.
enum : int32_t {
  kFrameRate23976 = 1,  // 24000/1001
  kFrameRate2997 = 4,   // 30000/1001
  kFrameRate5994 = 7,   // 60000/1001
};

#pragma pack(push, 1)

struct SuiteBroker {
  int32_t (*AcquireSuite)(const char* name, int32_t version, const void** suite);
};

struct HostUtilities {
  void* reserved0[7];
  SuiteBroker* (*GetSuiteBroker)();
};

struct HostCallbacks {
  void* reserved0[4];
  HostUtilities* utilities;
};

struct HostStdParms {
  uint8_t reserved0[8];
  HostCallbacks* callbacks;
};

// ---- Records ----

struct StartupRecord {  // param1 of kSelStartup; the plug-in only writes
  uint8_t reserved0[16];
  int32_t setting16;
  int32_t setting20;
  uint8_t reserved24[24];
  int32_t setting48;
  int32_t setting52;
  int32_t setting56;
  uint8_t reserved60[8];
  int32_t setting68;
};

struct FormatDescriptionRecord {  // param2 of kSelDescribeFormat
  uint32_t formatCode;
  uint32_t flags;
  uint8_t reserved8[4];
  char displayName[256];
  char shortName[32];
  char extensions[256];
};

struct PixelFormatRecord {  // param2 of kSelPixelFormat
  void* privateData;
  uint32_t pixelFormat;
};

struct FrameSizeRecord {  // param1 of kSelFrameSize
  void* privateData;
  uint8_t reserved4[12];
  int32_t width;
  int32_t height;
};

struct PrivateDataRecord {  // param1 of kSelDeclinedQuery46 and kSelDeclinedQuery56
  void* privateData;
};

struct FileHandleRecord {  // param1 of kSelOpenFile
  void* fileHandle;
};

struct FileOpenRecord {  // param2 of kSelOpenFile
  uint8_t reserved0[8];
  const char16_t* path;
  uint8_t reserved12[8];
  void* privateData;
  uint8_t reserved24[8];
  uint32_t frameCacheKey;
};

struct FileInfoRecord {  // param2 of kSelFileInfo
  uint8_t hasVideo;
  uint8_t hasAudio;
  int32_t width;
  int32_t height;
  uint8_t reserved10[2];
  uint16_t bitsPerPixel;
  uint32_t videoFourCC;
  uint8_t reserved18[4];
  uint8_t videoConstant22;
  uint8_t reserved23[8];
  uint8_t videoFlag31;
  uint8_t videoFlag32;
  uint8_t reserved33[1];
  uint32_t pixelAspectX;
  uint32_t pixelAspectY;
  uint8_t reserved42[12];
  uint32_t videoConstant54;
  uint8_t reserved58[104];
  uint32_t videoRate;
  uint32_t videoScale;
  uint32_t videoDuration;
  uint32_t audioChannels;
  float audioSampleRate;
  uint32_t audioSampleType;
  int64_t audioFrames;
  uint32_t audioAccessFlags;
  void* privateData;
  uint8_t reserved202[4];
  uint8_t videoFlag206;
  uint8_t reserved207[1];
};

struct FrameRequestRecord {  // param2 of kSelFetchFrames
  void* privateData;
  uint8_t reserved4[4];
  int64_t time;
  uint8_t reserved16[12];
  FrameHandle* frameSlot;
};

struct AudioRequestRecord {  // param2 of kSelReadAudio
  int64_t start;
  uint32_t framesWanted;
  float** channelBuffers;
  void* privateData;
};

#pragma pack(pop)

// The one export. param1 and param2 carry a record address or an integer (an index).
using ImportEntryFn = ImportResult (*)(ImporterSelector selector, HostStdParms* stdParms,
                                       intptr_t param1, intptr_t param2);

}  // extern "C"
