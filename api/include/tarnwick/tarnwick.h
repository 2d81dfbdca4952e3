/* tarnwick for C and other languages: open Windows Media files (.wmv, .wma, .asf, .asx)
 * through the tarnwick importer plug-in, as a video-editing host sees them.
 *
 *   tarnwick_host *host;
 *   tarnwick_media *clip;
 *   tarnwick_frame *frame;
 *   if (tarnwick_host_new(NULL, &host) != TARNWICK_OK ||
 *       tarnwick_open(host, "a.wmv", &clip) != TARNWICK_OK) {
 *     fprintf(stderr, "%s\n", tarnwick_last_error());
 *   }
 *   tarnwick_frame_get(clip, 10, &frame);   ... frame->pixels, frame->stride ...
 *   tarnwick_frame_free(frame); tarnwick_close(clip); tarnwick_host_free(host);
 *
 * A file of several audio streams (languages, say) plays the plug-in's own until another is
 * chosen: tarnwick_audio_stream_count and tarnwick_audio_stream_get list them,
 * tarnwick_audio_choose picks one by number or language.
 *
 * Every function that can fail answers a tarnwick_status; on failure the calling thread's
 * tarnwick_last_error() says why in a sentence and tarnwick_last_result() gives the plug-in's
 * result code (0 when the plug-in was not asked). Hosts, files and threads behave as in the C++
 * interface (tarnwick/tarnwick.hpp): any number of hosts and files at once, one call at a time
 * per file, calls on different files at the same time. */
#ifndef TARNWICK_TARNWICK_H
#define TARNWICK_TARNWICK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARNWICK_C_API __attribute__((visibility("default")))

typedef enum tarnwick_status {
  TARNWICK_OK = 0,
  TARNWICK_E_PLUGIN = 1,   /* the plug-in refused or failed the request */
  TARNWICK_E_ARGUMENT = 2, /* a frame, time or audio range the file does not have; a null */
  TARNWICK_E_LOAD = 3,     /* no plug-in, or it cannot be loaded or started */
  TARNWICK_E_IO = 4,       /* the file cannot be read */
  TARNWICK_E_MEMORY = 5,
  TARNWICK_E_STREAM = 6 /* no audio stream of the number or language asked for (since 1.1) */
} tarnwick_status;

typedef struct tarnwick_host tarnwick_host;
typedef struct tarnwick_media tarnwick_media;

/* What the file holds; the audio is the stream read: the plug-in's own, or the one chosen. */
typedef struct tarnwick_info {
  int has_video;
  int32_t width, height;
  uint32_t pixel_aspect_x, pixel_aspect_y;
  uint32_t rate, scale; /* frames per second as rate / scale */
  int64_t frames;       /* frame slots over the file's length */
  int has_audio;
  uint32_t channels;
  uint32_t sample_rate;
  int64_t audio_frames; /* sample frames */
} tarnwick_info;

/* width x height pixels of B, G, R, A bytes (alpha opaque), top row first, rows `stride` bytes
 * apart. Made by the library; give it back with tarnwick_frame_free. */
typedef struct tarnwick_frame {
  int32_t width, height, stride;
  uint32_t pixel_aspect_x, pixel_aspect_y;
  const uint8_t *pixels;
} tarnwick_frame;

/* One audio stream of a file (since 1.1). Set `size` to sizeof(tarnwick_audio_stream) before
 * asking: the library fills as much as the caller's struct holds, and later versions add fields
 * only at its end. The strings belong to the media and last until tarnwick_close. */
typedef struct tarnwick_audio_stream {
  uint32_t size;
  uint32_t number;             /* the file's own (1 to 127), as `tarnwick info` shows it after # */
  const char *language;        /* the file's tag for it ("fr", "pt-br"); "" when none */
  const char *language_name;   /* its English name ("French"); the tag when it is not known */
  const char *codec;           /* FFmpeg's short name ("wmav2"), as `tarnwick info` shows it */
  const char *codec_long_name; /* and its long name ("Windows Media Audio 2") */
  /* What reading it delivers, as tarnwick_info says it once it is chosen; 0 when it cannot be
   * read. */
  uint32_t channels;
  uint32_t sample_rate;
  int64_t frames;    /* sample frames */
  int is_default;    /* the plug-in's own: read until another is chosen */
  int is_chosen;     /* the one tarnwick_audio_read reads now */
  const char *error; /* why it cannot be read; "" when it can */
} tarnwick_audio_stream;

/* The library's version (major.minor.patch). */
TARNWICK_C_API const char *tarnwick_version(void);
/* The calling thread's last failure: a sentence, "" before any. */
TARNWICK_C_API const char *tarnwick_last_error(void);
TARNWICK_C_API int32_t tarnwick_last_result(void);

/* Loads and starts the plug-in: `plugin` when not NULL, else $TARNWICK_PLUGIN, else the one
 * installed beside the library. */
TARNWICK_C_API tarnwick_status tarnwick_host_new(const char *plugin, tarnwick_host **out);
TARNWICK_C_API void tarnwick_host_free(tarnwick_host *host);
TARNWICK_C_API const char *tarnwick_host_plugin_path(const tarnwick_host *host);

/* Opens a file; the media keeps the plug-in running even past its host. */
TARNWICK_C_API tarnwick_status tarnwick_open(tarnwick_host *host, const char *path,
                                             tarnwick_media **out);
TARNWICK_C_API void tarnwick_close(tarnwick_media *media);
TARNWICK_C_API tarnwick_status tarnwick_info_get(const tarnwick_media *media, tarnwick_info *out);

/* Frame n (0 <= n < info.frames), or the frame on screen at `seconds`. */
TARNWICK_C_API tarnwick_status tarnwick_frame_get(tarnwick_media *media, int64_t n,
                                                  tarnwick_frame **out);
TARNWICK_C_API tarnwick_status tarnwick_frame_at(tarnwick_media *media, double seconds,
                                                 tarnwick_frame **out);
TARNWICK_C_API void tarnwick_frame_free(tarnwick_frame *frame);

/* Up to `count` sample frames from `start` into info.channels buffers of `count` floats each;
 * *got says how many were written (fewer when the audio ends first). The audio is decoded in
 * order: a read that goes on from where the last one ended is quick; one elsewhere decodes what
 * lies between (going back, from the start). */
TARNWICK_C_API tarnwick_status tarnwick_audio_read(tarnwick_media *media, int64_t start,
                                                   uint32_t count, float *const *channels,
                                                   uint32_t *got);

/* The file's audio streams, in the order of its header (as `tarnwick info` lists them): how many,
 * and stream `index` (0 <= index < count); a playlist's are those of the file it leads to.
 * Since 1.1. */
TARNWICK_C_API tarnwick_status tarnwick_audio_stream_count(tarnwick_media *media, uint32_t *count);
TARNWICK_C_API tarnwick_status tarnwick_audio_stream_get(tarnwick_media *media, uint32_t index,
                                                         tarnwick_audio_stream *out);
/* Reads audio stream `number` (the file's own number), or with number 0 the one in `language`
 * (an ISO 639 code, "fre", "fra" or "fr", a tag such as "pt-br", or the English name; of several
 * streams in one language, the one the plug-in's own rule takes), from its start, as `tarnwick
 * audio --stream N` or `--language LANG` writes it; tarnwick_info_get then describes it. Neither
 * (0 and NULL or ""): the plug-in's own again. TARNWICK_E_STREAM, with the file's audio streams
 * in tarnwick_last_error(), when the file has no audio stream of that number or language; the
 * audio read stays as it was. TARNWICK_E_ARGUMENT for a number above 127, or a number and a
 * language together. Since 1.1. */
TARNWICK_C_API tarnwick_status tarnwick_audio_choose(tarnwick_media *media, uint32_t number,
                                                     const char *language);

#ifdef __cplusplus
}
#endif

#endif
