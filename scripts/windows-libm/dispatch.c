/* The float functions FFmpeg's decoders build their tables with, as glibc computes them: each
   compiled twice from glibc's source, for SSE2 and for FMA with AVX2, and chosen as glibc chooses
   on the processor at hand, so that the Windows build's samples are the Linux build's. */
#include <math.h>

float tw_sinf_sse2(float), tw_sinf_fma(float);
float tw_cosf_sse2(float), tw_cosf_fma(float);
void tw_sincosf_sse2(float, float*, float*), tw_sincosf_fma(float, float*, float*);
float tw_exp2f_sse2(float), tw_exp2f_fma(float);
float tw_log2f_sse2(float), tw_log2f_fma(float);
float tw_logf_sse2(float), tw_logf_fma(float);
float tw_log10f(float);

static int Fma(void) {
  static int fma = -1;
  if (fma < 0) {
    __builtin_cpu_init();
    fma = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  }
  return fma;
}

float sinf(float x) { return Fma() ? tw_sinf_fma(x) : tw_sinf_sse2(x); }
float cosf(float x) { return Fma() ? tw_cosf_fma(x) : tw_cosf_sse2(x); }
void sincosf(float x, float* s, float* c) {
  if (Fma())
    tw_sincosf_fma(x, s, c);
  else
    tw_sincosf_sse2(x, s, c);
}
float exp2f(float x) { return Fma() ? tw_exp2f_fma(x) : tw_exp2f_sse2(x); }
float log2f(float x) { return Fma() ? tw_log2f_fma(x) : tw_log2f_sse2(x); }
float logf(float x) { return Fma() ? tw_logf_fma(x) : tw_logf_sse2(x); }
float __ieee754_logf(float x) { return logf(x); }
float log10f(float x) { return tw_log10f(x); }

/* mingw-w64 defines sincosf in one object with sincos and sincosl: those stand here too, as the
   sine and cosine they are, so that its object is not linked. */
void sincos(double x, double* s, double* c) {
  *s = sin(x);
  *c = cos(x);
}
void sincosl(long double x, long double* s, long double* c) {
  *s = sinl(x);
  *c = cosl(x);
}
