/* The word access glibc's float functions use. */
#include <stdint.h>
#include <string.h>
#include <math-barriers.h>
#define GET_FLOAT_WORD(i, d) \
  do { float __f = (d); uint32_t __w; memcpy(&__w, &__f, 4); (i) = (int32_t)__w; } while (0)
#define SET_FLOAT_WORD(d, i) \
  do { uint32_t __w = (uint32_t)(i); float __f; memcpy(&__f, &__w, 4); (d) = __f; } while (0)
float __ieee754_logf(float);
