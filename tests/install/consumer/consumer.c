/* A C program built against the installed library: writes the audio of FILE as interleaved
 * floats, and says why when the file cannot be opened. */
#include <stdio.h>
#include <stdlib.h>
#include <tarnwick/tarnwick.h>

/* Exits with 2 for a wrong argument count, 1 when a checked library call fails, and 4 when the
   output cannot be opened or the audio is absent or too wide. */
int main(int argc, char **argv) {
  tarnwick_host *host;
  tarnwick_media *media;
  tarnwick_info info;
  FILE *out;
  int64_t start;
  uint32_t streams = 0;
  if (argc != 3) {
    fprintf(stderr, "usage: consumer-c FILE OUT.f32\n");
    return 2;
  }
  /* The open runs only once there is a host, so the message printed is that of the first call to
     fail. */
  if (tarnwick_host_new(NULL, &host) != TARNWICK_OK ||
      tarnwick_open(host, argv[1], &media) != TARNWICK_OK) {
    fprintf(stderr, "consumer-c: %s (result %d)\n", tarnwick_last_error(),
            (int)tarnwick_last_result());
    return 1;
  }
  tarnwick_info_get(media, &info);
  if (tarnwick_audio_stream_count(media, &streams) != TARNWICK_OK) {
    fprintf(stderr, "consumer-c: %s\n", tarnwick_last_error());
    return 1;
  }
  out = fopen(argv[2], "wb");
  /* 32 is the size of the channels array below, which the loop fills by channel index. */
  if (!out || !info.has_audio || info.channels > 32) return 4;
  /* For 10000 frames the reads start at 0, 4096 and 8192; the last still asks for 4096, and got
     bounds what is written. */
  for (start = 0; start < info.audio_frames; start += 4096) {
    float *channels[32];
    uint32_t got = 0, i, c;
    for (c = 0; c < info.channels; ++c) channels[c] = malloc(4096 * sizeof(float));
    if (tarnwick_audio_read(media, start, 4096, channels, &got) != TARNWICK_OK) {
      fprintf(stderr, "consumer-c: %s\n", tarnwick_last_error());
      return 1;
    }
    /* Frames outside, channels inside: stereo comes out as c0[0], c1[0], c0[1], c1[1]. */
    for (i = 0; i < got; ++i)
      for (c = 0; c < info.channels; ++c) fwrite(&channels[c][i], sizeof(float), 1, out);
    for (c = 0; c < info.channels; ++c) free(channels[c]);
  }
  fclose(out);
  printf("tarnwick %s: %u audio streams; %u channels, %lld sample frames\n", tarnwick_version(),
         streams, info.channels, (long long)info.audio_frames);
  tarnwick_close(media);
  tarnwick_host_free(host);
  return 0;
}
