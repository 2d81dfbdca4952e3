/* Converting integer 0 gives +0 on x86. */
#define FIX_INT_FP_CONVERT_ZERO 0
