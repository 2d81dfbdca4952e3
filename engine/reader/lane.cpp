// A lane's decoder of its own on the file: a shadow reader, positioned as a seek positions.
#include "engine/decode/leapfrog.h"
#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

class ShadowLane final : public LeapfrogSource {
 public:
  static std::unique_ptr<LeapfrogSource> Open(const std::string& path, uint16_t stream) {
    auto* reader = new SyncReader(SyncReader::Shadow{});
    std::unique_ptr<ShadowLane> lane(new ShadowLane(reader));
    if (FAILED(reader->OpenMedia(path, ""))) return nullptr;
    lane->output_ = reader->OutputFor(stream);
    const Output* o = lane->output_;
    if (!o || !o->video || o->settings.compressed || !o->facts.codec) return nullptr;
    return lane;
  }
  ~ShadowLane() override { reader_->Release(); }

  bool Seek(int64_t time, AVFrame* out) override {
    SyncReader& r = *reader_;
    Output& o = *output_;
    r.demux_.Select(o.facts.avIndex);
    if (FAILED(r.PositionAt(o, time))) return false;
    AVFrame* frame = nullptr;
    if (!o.video->NextFrame(&frame)) return false;
    av_frame_move_ref(out, frame);
    return true;
  }
  bool Next(AVFrame* out) override { return output_->video->NextInSequence(out); }

 private:
  explicit ShadowLane(SyncReader* reader) : reader_(reader) {}
  SyncReader* reader_;
  Output* output_ = nullptr;
};

std::unique_ptr<LeapfrogSource> OpenShadowLane(const std::string& path, uint16_t stream) {
  return ShadowLane::Open(path, stream);
}

}  // namespace wmsdk::engine
