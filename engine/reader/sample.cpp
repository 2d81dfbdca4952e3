/*
 * Builds the buffer objects that carry sample bytes to the caller. PacketSample copies a stored
 * packet into pool bytes and notes where the packet lies, then goes through MakeSample, which
 * decoded samples use directly. A sample owns its bytes until it is destroyed and then returns
 * them to the pool. Payload extensions are read from the file when GetProperty asks for them.
 */
#include "engine/reader/sample.h"

#include <cstring>
#include <mutex>

#include "engine/asf/packet.h"
#include "engine/stats.h"
#include "platform/com/com.h"

namespace wmsdk::engine {

namespace {

class Sample final : public com::ComObject<Sample, INSSBuffer3> {
 public:
  Sample(std::shared_ptr<BufferPool> pool, std::vector<uint8_t> bytes,
         std::shared_ptr<const PacketOrigin> origin, std::string decodeErrors)
      : pool_(std::move(pool)),
        bytes_(std::move(bytes)),
        origin_(std::move(origin)),
        decodeErrors_(std::move(decodeErrors)) {
    ++stats::liveSamples;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_INSSBuffer || iid == IID_INSSBuffer3)
      return Give(static_cast<INSSBuffer3*>(this), out);
    return E_NOINTERFACE;
  }

  HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) override {
    // The pointer leads into the sample's own bytes, without a copy, so it may be used only while
    // the sample is held.
    if (!buffer || !length) return E_POINTER;
    *buffer = bytes_.data();
    *length = static_cast<uint32_t>(bytes_.size());
    return S_OK;
  }

  HRESULT GetProperty(GUID id, void* buffer, uint32_t* size) override {
    if (!size) return E_POINTER;
    if (id == WM_SampleExtensionGUID_DecodeErrors) {
      if (decodeErrors_.empty()) return NS_E_UNSUPPORTED_PROPERTY;
      return Copy(decodeErrors_.data(), decodeErrors_.size(), buffer, size);
    }
    if (!origin_ || !origin_->header || origin_->packetOffset < 0) return NS_E_UNSUPPORTED_PROPERTY;
    // Asked twice in a row (size, then bytes): read the packet once.
    std::lock_guard lock(mutex_);
    // One property is kept, the last id asked for; another id reads the file again and replaces
    // it. An empty result is kept too, so asking again for an absent extension does not go back to
    // the file.
    if (!extensionRead_ || !(extensionId_ == id)) {
      extension_ = ReadPayloadExtension(origin_->path, *origin_->header, origin_->stream, id,
                                        origin_->packetOffset);
      extensionId_ = id;
      extensionRead_ = true;
    }
    if (extension_.empty()) return NS_E_UNSUPPORTED_PROPERTY;
    return Copy(extension_.data(), extension_.size(), buffer, size);
  }

 private:
  friend ComObject;
  // A property's bytes into `buffer`, or their size when it is null.
  static HRESULT Copy(const void* bytes, size_t length, void* buffer, uint32_t* size) {
    // With 12 bytes to give, a null buffer gets S_OK and size 12, a buffer of 8 gets
    // ASF_E_BUFFERTOOSMALL and size 12, and one of 16 gets the bytes and size 12.
    const auto needed = static_cast<uint32_t>(length);
    if (!buffer) {
      *size = needed;
      return S_OK;
    }
    if (*size < needed) {
      *size = needed;
      return ASF_E_BUFFERTOOSMALL;
    }
    std::memcpy(buffer, bytes, needed);
    *size = needed;
    return S_OK;
  }
  // The sample shares ownership of the pool, so its bytes have somewhere to go even when the
  // reader went first.
  ~Sample() {
    pool_->Give(std::move(bytes_));
    --stats::liveSamples;
  }

  std::shared_ptr<BufferPool> pool_;
  std::vector<uint8_t> bytes_;
  std::shared_ptr<const PacketOrigin> origin_;
  std::mutex mutex_;
  bool extensionRead_ = false;
  GUID extensionId_{};
  std::vector<uint8_t> extension_;
  const std::string decodeErrors_;
};

}  // namespace

INSSBuffer3* MakeSample(std::shared_ptr<BufferPool> pool, std::vector<uint8_t> bytes,
                        std::shared_ptr<const PacketOrigin> origin, std::string decodeErrors) {
  return new Sample(std::move(pool), std::move(bytes), std::move(origin), std::move(decodeErrors));
}

INSSBuffer3* PacketSample(std::shared_ptr<BufferPool> pool, const OpenFile& file, uint16_t stream,
                          const AVPacket* p) {
  std::vector<uint8_t> bytes = pool->Take(static_cast<size_t>(p->size));
  if (p->size > 0) std::memcpy(bytes.data(), p->data, static_cast<size_t>(p->size));
  std::shared_ptr<PacketOrigin> origin;
  const AsfStream* asf = file.header->Stream(stream);
  // FFmpeg gives a pos of -1 when it does not know where a packet lies. Without an origin,
  // GetProperty refuses extension ids without opening the file.
  if (asf && !asf->extensions.empty() && p->pos >= 0) {
    origin = std::make_shared<PacketOrigin>();
    // The header is shared and the path copied, so the sample does not depend on the reader
    // staying open.
    origin->header = file.header;
    origin->path = file.path;
    origin->stream = stream;
    origin->packetOffset = p->pos;
  }
  return MakeSample(std::move(pool), std::move(bytes), std::move(origin));
}

}  // namespace wmsdk::engine
