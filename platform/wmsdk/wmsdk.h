// The Windows Media reader interfaces the plug-in calls, declared from what it calls (our own
// declarations), with the media-type records and the two factories. Strings are UTF-16.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/com/com.h"

namespace wmsdk {
// Reader times are 100-nanosecond units from the start of the presentation.
inline constexpr int64_t kHnsPerSecond = 10'000'000;
// A frame at a time t is the last picture stamped at or before t plus this, for the reader's
// seeks and the plug-in's reading on alike. Encoders round a picture's time up to their
// whole-millisecond stamps: the corpus's VC-1 file stamps slot 616 (20.5333 s) 20.534, and none
// runs a whole millisecond late, while the densest real video (60 fps, 120 fps) keeps pictures
// 8 ms and more apart, so no later picture comes this close to a slot.
inline constexpr int64_t kStampLateness = kHnsPerSecond / 1000;
}  // namespace wmsdk

// ---- Result codes of the reader ----
inline constexpr HRESULT NS_E_PROTECTED_CONTENT = static_cast<HRESULT>(0xC00D0BBD);
// Marks the end of the set range, not a fault. It is still a negative HRESULT, because bit 31 is
// set, so a read loop has to test for it before it treats a failed GetNextSample as an error.
inline constexpr HRESULT NS_E_NO_MORE_SAMPLES = static_cast<HRESULT>(0xC00D0BCF);
inline constexpr HRESULT NS_E_INVALID_DATA = static_cast<HRESULT>(0xC00D002F);
inline constexpr HRESULT NS_E_FILE_NOT_FOUND = static_cast<HRESULT>(0xC00D001A);
inline constexpr HRESULT NS_E_INVALID_REQUEST = static_cast<HRESULT>(0xC00D002B);
inline constexpr HRESULT NS_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0xC00D0FDE);
inline constexpr HRESULT NS_E_NO_REMOTE_FILES = static_cast<HRESULT>(0xC00D0FF1);
inline constexpr HRESULT NS_E_UNSUPPORTED_PROPERTY = static_cast<HRESULT>(0xC00D1247);
inline constexpr HRESULT NS_E_INVALID_OUTPUT_FORMAT = static_cast<HRESULT>(0xC00D0B69);
inline constexpr HRESULT ASF_E_NOTFOUND = static_cast<HRESULT>(0xC00D07F0);
// The supplied buffer is smaller than the value. The getters below report the size when called
// with a null buffer, so a caller can ask for the size first and read second.
inline constexpr HRESULT ASF_E_BUFFERTOOSMALL = static_cast<HRESULT>(0xC00D07F1);

// ---- Attribute and setting value types ----
enum WMAttrType : int32_t {
  WMT_TYPE_DWORD = 0,
  WMT_TYPE_STRING = 1,
  WMT_TYPE_BINARY = 2,
  // Carried as a four-byte BOOL, not one byte, so a buffer or a length of 1 is too short for it.
  WMT_TYPE_BOOL = 3,
  WMT_TYPE_QWORD = 4,
  WMT_TYPE_WORD = 5,
  WMT_TYPE_GUID = 6,
};

enum WMStreamSelection : int32_t {
  WMT_OFF = 0,
  WMT_CLEANPOINT_ONLY = 1,
  WMT_ON = 2,
};

// Status codes passed to IWMStatusCallback::OnStatus.
enum WMStatus : int32_t {
  WMT_ERROR = 0,
  WMT_STARTED = 11,
  WMT_CLOSED = 13,
  WMT_INDEX_PROGRESS = 16,
};

enum WMIndexerType : int32_t {
  WMT_IT_PRESENTATION_TIME = 0,
  WMT_IT_FRAME_NUMBERS = 1,
  WMT_IT_TIMECODE = 2,
};

// GetNextSample flags.
inline constexpr uint32_t WM_SF_CLEANPOINT = 0x1;
inline constexpr uint32_t WM_SF_DISCONTINUITY = 0x2;

// ---- Media types ----
// A media type as GetMediaType writes it: this record, then its format block in the same buffer,
// `pbFormat` pointing at the block.
struct WMMediaType {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  uint32_t lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  // Length of the format block alone. A GetMediaType buffer holds sizeof(WMMediaType) + cbFormat
  // bytes, so an 18-byte WaveFormatEx block needs 18 bytes more than the record.
  uint32_t cbFormat;
  // Points into the buffer that holds the record. Copying the bytes elsewhere leaves it aimed at
  // the old buffer, so a copy has to set it again.
  uint8_t* pbFormat;
};

struct BitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;  // positive: rows bottom-up
  uint16_t biPlanes;
  // Together with biWidth this fixes the row stride, since bitmap rows are padded to four bytes: 3
  // pixels at 24 bits take 9 bytes, stored as 12.
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};

struct VideoRect {
  int32_t left, top, right, bottom;
};

struct VideoInfoHeader {
  VideoRect rcSource;
  VideoRect rcTarget;
  uint32_t dwBitRate;
  uint32_t dwBitErrorRate;
  int64_t AvgTimePerFrame;  // 100-ns units
  BitmapInfoHeader bmiHeader;
};
// Two 16-byte rectangles and two 32-bit rates make 40, already a multiple of 8, so the 64-bit
// field follows without padding on 32-bit and 64-bit targets alike.
static_assert(offsetof(VideoInfoHeader, AvgTimePerFrame) == 40);
static_assert(offsetof(VideoInfoHeader, bmiHeader) + offsetof(BitmapInfoHeader, biWidth) == 52);
static_assert(offsetof(VideoInfoHeader, bmiHeader) + offsetof(BitmapInfoHeader, biHeight) == 56);

#pragma pack(push, 1)
// Packed to single bytes because natural alignment would round this record from 18 to 20 bytes and
// move SubFormat in the extensible form from 24 to 28.
struct WaveFormatEx {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  // Bytes for one sample of all channels. For PCM, 6 channels of 16 bits give 12, and
  // nAvgBytesPerSec is then the rate times 12, or 576,000 at 48 kHz.
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  // Bytes that follow this record. WaveFormatExtensible adds 2 + 4 + 16 = 22, so a smaller value
  // means that the longer form must not be read.
  uint16_t cbSize;
};
struct WaveFormatExtensible {
  WaveFormatEx Format;
  uint16_t wValidBitsPerSample;
  uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormatEx) == 18);
static_assert(offsetof(WaveFormatExtensible, dwChannelMask) == 20);
static_assert(offsetof(WaveFormatExtensible, SubFormat) == 24);

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
// The tag only says that the longer record follows. PCM or float is then told by SubFormat, so
// testing the tag alone misses such streams.
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

inline constexpr GUID WMMEDIATYPE_Video = com::Guid("73646976-0000-0010-8000-00AA00389B71");
inline constexpr GUID WMMEDIATYPE_Audio = com::Guid("73647561-0000-0010-8000-00AA00389B71");
inline constexpr GUID WMMEDIATYPE_Script = com::Guid("73636D64-0000-0010-8000-00AA00389B71");
inline constexpr GUID WMMEDIATYPE_Image = com::Guid("34A50FD8-8AA5-4386-81FE-A0EFE0488E31");
inline constexpr GUID WMMEDIATYPE_Unknown = com::Guid("9A9E4E7D-0000-0000-0000-000000000000");
inline constexpr GUID WMMEDIASUBTYPE_RGB32 = com::Guid("E436EB7E-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID WMMEDIASUBTYPE_RGB24 = com::Guid("E436EB7D-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID WMMEDIASUBTYPE_RGB565 = com::Guid("E436EB7B-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID WMMEDIASUBTYPE_PCM = com::Guid("00000001-0000-0010-8000-00AA00389B71");
inline constexpr GUID WMMEDIASUBTYPE_IEEE_FLOAT = com::Guid("00000003-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = WMMEDIASUBTYPE_PCM;
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = WMMEDIASUBTYPE_IEEE_FLOAT;
inline constexpr GUID WMFORMAT_VideoInfo = com::Guid("05589F80-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID WMFORMAT_WaveFormatEx = com::Guid("05589F81-C356-11CE-BF01-00AA0055595A");

// Sample property carrying the pixel aspect ratio (two bytes: x, y).
inline constexpr GUID WM_SampleExtensionGUID_PixelAspectRatio =
    com::Guid("1B1EE554-F9EA-4BC8-821A-376B74E4C4B8");
// Our engine's own property of a decoded picture: what its decoder logged as errors while it made
// it, concealing the damage (UTF-8: "N errors, the first: ..."). Absent from a whole picture.
inline constexpr GUID WM_SampleExtensionGUID_DecodeErrors =
    com::Guid("BBB2CB7F-D7DA-4808-A51F-58175C236CB9");

// ---- Interfaces ----

inline constexpr IID IID_IWMSyncReader = com::Guid("9397F121-7705-4DC9-B049-98B698188414");
inline constexpr IID IID_IWMProfile = com::Guid("96406BDB-2B2B-11D3-B36B-00C04F6108FF");
inline constexpr IID IID_IWMStreamConfig = com::Guid("96406BDC-2B2B-11D3-B36B-00C04F6108FF");
inline constexpr IID IID_IWMOutputMediaProps = com::Guid("96406BD7-2B2B-11D3-B36B-00C04F6108FF");
inline constexpr IID IID_IWMHeaderInfo = com::Guid("96406BDA-2B2B-11D3-B36B-00C04F6108FF");
inline constexpr IID IID_IWMIndexer = com::Guid("6D7CDC71-9888-11D3-8EDC-00C04F6109CF");
// Asked for through QueryInterface, since WMCreateIndexer hands out the base IWMIndexer and
// Configure is declared in the derived interface.
inline constexpr IID IID_IWMIndexer2 = com::Guid("B70F1E42-6255-4DF0-A6B9-02B212D9E2BB");
inline constexpr IID IID_IWMStatusCallback = com::Guid("6D7CDC70-9888-11D3-8EDC-00C04F6109CF");
inline constexpr IID IID_INSSBuffer = com::Guid("E1CD3524-03D7-11D2-9EED-006097D2D7CF");
inline constexpr IID IID_INSSBuffer3 = com::Guid("C87CEAAF-75BE-4BC4-84EB-AC2798507672");

class INSSBuffer : public IUnknown {
 public:
  // Hands out a pointer to the buffer's own memory, not a copy, so it is valid only while the
  // caller holds a reference to the buffer.
  virtual HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) = 0;

 protected:
  // Protected and non-virtual, as in the interfaces below: an object is given up through Release,
  // and deleting it through an interface pointer does not compile.
  ~INSSBuffer() = default;
};

class INSSBuffer3 : public INSSBuffer {
 public:
  // buffer null: *size receives the property's size.
  virtual HRESULT GetProperty(GUID id, void* buffer, uint32_t* size) = 0;

 protected:
  ~INSSBuffer3() = default;
};

class IWMStreamConfig : public IUnknown {
 public:
  // Stream numbers start at 1 and can have gaps, so the index given to IWMProfile::GetStream
  // cannot stand in for one.
  virtual HRESULT GetStreamNumber(uint16_t* number) = 0;
  virtual HRESULT GetBitrate(uint32_t* bitrate) = 0;

 protected:
  ~IWMStreamConfig() = default;
};

class IWMProfile : public IUnknown {
 public:
  virtual HRESULT GetStreamCount(uint32_t* count) = 0;
  virtual HRESULT GetStream(uint32_t index, IWMStreamConfig** config) = 0;

 protected:
  ~IWMProfile() = default;
};

class IWMOutputMediaProps : public IUnknown {
 public:
  virtual HRESULT GetType(GUID* type) = 0;
  // type null: *size receives the bytes needed (record plus format block).
  virtual HRESULT GetMediaType(WMMediaType* type, uint32_t* size) = 0;
  // Changes this properties object. The reader's output follows when the object is passed to
  // IWMSyncReader::SetOutputProps.
  virtual HRESULT SetMediaType(WMMediaType* type) = 0;

 protected:
  ~IWMOutputMediaProps() = default;
};

class IWMHeaderInfo : public IUnknown {
 public:
  // stream 0 = the whole file. value null: *length receives the size.
  virtual HRESULT GetAttributeByName(uint16_t* stream, const char16_t* name, WMAttrType* type,
                                     uint8_t* value, uint16_t* length) = 0;

 protected:
  ~IWMHeaderInfo() = default;
};

class IWMStatusCallback : public IUnknown {
 public:
  virtual HRESULT OnStatus(WMStatus status, HRESULT hr, WMAttrType type, uint8_t* value,
                           void* context) = 0;

 protected:
  ~IWMStatusCallback() = default;
};

class IWMIndexer : public IUnknown {
 public:
  // Returns once the work has begun. Progress and the final result arrive through the callback,
  // which gets `context` back, so whatever `context` points at must outlive this call.
  virtual HRESULT StartIndexing(const char16_t* path, IWMStatusCallback* callback,
                                void* context) = 0;

 protected:
  ~IWMIndexer() = default;
};

class IWMIndexer2 : public IWMIndexer {
 public:
  // interval and indexType point at 32-bit / 16-bit values; null takes the default.
  virtual HRESULT Configure(uint16_t stream, WMIndexerType type, void* interval,
                            void* indexType) = 0;

 protected:
  ~IWMIndexer2() = default;
};

class IWMSyncReader : public IUnknown {
 public:
  virtual HRESULT Open(const char16_t* path) = 0;
  virtual HRESULT Close() = 0;
  // start in 100-ns units from the start of the presentation; duration 0 = to the end.
  virtual HRESULT SetRange(uint64_t start, int64_t duration) = 0;
  // Stream 0 asks for the next sample of whichever selected stream comes first, with its number in
  // `streamOut`. The caller owns the returned buffer reference and releases it.
  virtual HRESULT GetNextSample(uint16_t stream, INSSBuffer** sample, uint64_t* time,
                                uint64_t* duration, uint32_t* flags, uint32_t* output,
                                uint16_t* streamOut) = 0;
  virtual HRESULT GetStreamSelected(uint16_t stream, WMStreamSelection* selection) = 0;
  // Nonzero delivers samples as they are stored in the file, without decoding, so the output
  // format does not describe them.
  virtual HRESULT SetReadStreamSamples(uint16_t stream, BOOL compressed) = 0;
  // `value` is raw bytes read according to `type`, and `length` counts bytes: a WMT_TYPE_BOOL
  // setting passes 4.
  virtual HRESULT SetOutputSetting(uint32_t output, const char16_t* name, WMAttrType type,
                                   const uint8_t* value, uint16_t length) = 0;
  virtual HRESULT GetOutputCount(uint32_t* count) = 0;
  virtual HRESULT GetOutputProps(uint32_t output, IWMOutputMediaProps** props) = 0;
  virtual HRESULT SetOutputProps(uint32_t output, IWMOutputMediaProps* props) = 0;
  virtual HRESULT GetOutputFormatCount(uint32_t output, uint32_t* count) = 0;
  virtual HRESULT GetOutputFormat(uint32_t output, uint32_t index, IWMOutputMediaProps** props) = 0;
  virtual HRESULT GetOutputNumberForStream(uint16_t stream, uint32_t* output) = 0;
  virtual HRESULT GetMaxOutputSampleSize(uint32_t output, uint32_t* max) = 0;

 protected:
  ~IWMSyncReader() = default;
};

// Not the SDK's: what our reader offers beside it. A reader not read for a while lets its
// decoders and their pictures go; a listener is told then, so that what its user keeps of the
// stream (pictures it has read) can go too.
class IWMReaderIdleListener {
 public:
  // On the reader's idle thread, under the reader's lock: the reader's calls wait until it
  // returns, so it must not wait on them. True once the listener has let go; false when it is
  // busy, to be told again a little later.
  virtual bool OnReaderIdle() = 0;

 protected:
  ~IWMReaderIdleListener() = default;
};

inline constexpr IID IID_IWMReaderIdle = com::Guid("072E0FB2-7369-458B-9E7C-1F0CA0E54113");

class IWMReaderIdle : public IUnknown {
 public:
  // The listener of the open file; null, or Close, stops the calls. Once either returns, no call
  // is under way. NS_E_INVALID_REQUEST for a listener before an open.
  virtual HRESULT SetIdleListener(IWMReaderIdleListener* listener) = 0;

 protected:
  ~IWMReaderIdle() = default;
};

// ---- Factories ----
HRESULT WMCreateSyncReader(IUnknown* certificate, uint32_t rights, IWMSyncReader** reader);
HRESULT WMCreateIndexer(IWMIndexer** indexer);

namespace wmsdk {

// Tests put a scripted reader in place of the engine. Empty functions restore the engine.
struct FactoryHooks {
  // Receives neither the certificate nor the rights of WMCreateSyncReader, so a scripted reader
  // cannot act on them.
  std::function<HRESULT(IWMSyncReader**)> createSyncReader;
  std::function<HRESULT(IWMIndexer**)> createIndexer;
};
void SetFactoryHooks(FactoryHooks hooks);
void ClearFactoryHooks();

}  // namespace wmsdk
