/*
 * Decodes the packets in a throwaway codec context and adds up nb_samples, so the count is per
 * channel.
 */
#include "engine/demux/audio_tail.h"

#include "engine/ffmpeg.h"

namespace wmsdk::engine {

int64_t DecodedSampleFrames(const AVStream* stream, const std::vector<PacketPtr>& packets) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec || packets.empty()) return -1;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  FramePtr frame(av_frame_alloc());
  int64_t frames = -1;
  if (context && frame && avcodec_parameters_to_context(context, stream->codecpar) >= 0) {
    SetUpLikeReads(context, stream);
    if (avcodec_open2(context, codec, nullptr) >= 0) {
      // Once the decoder is open, 0 means no sound came out; -1 stays for failed setup.
      frames = 0;
      const auto receive = [&] {
        while (avcodec_receive_frame(context, frame.get()) >= 0) {
          frames += frame->nb_samples;
          av_frame_unref(frame.get());
        }
      };
      for (const PacketPtr& p : packets) {
        avcodec_send_packet(context, p.get());  // one it refuses gives nothing
        // Emptying the output after each packet keeps the next send from being refused with
        // EAGAIN.
        receive();
      }
      // A null packet starts the drain, releasing frames still held back.
      avcodec_send_packet(context, nullptr);
      receive();
    }
  }
  avcodec_free_context(&context);
  return frames;
}

}  // namespace wmsdk::engine
