/* What glibc's float functions expect of glibc's build, for a build of them on their own. */
#ifndef TARNWICK_LIBM_SHIM_H
#define TARNWICK_LIBM_SHIM_H
#define attribute_hidden
#define __glibc_likely(c) __builtin_expect((c), 1)
#define __glibc_unlikely(c) __builtin_expect((c), 0)
#define strong_alias(name, alias)
#define libm_alias_float(from, to)
#define libm_alias_float_other(from, to)
#define libm_alias_finite(from, to)
#endif
