/* Force-included into every source file of the whisper/ggml build for Windows.
 * Fills gaps of the mingw-w64 headers and GCC 12 intrinsics that ggml relies on. */
#ifndef VARNEL2_WHISPER_COMPAT_H
#define VARNEL2_WHISPER_COMPAT_H

#if defined(_WIN32) && defined(VARNEL2_NEED_POWER_THROTTLING)
/* Thread power-throttling control (Windows 10 1709+), absent from these mingw headers.
 * The enumerator ThreadPowerThrottling itself is present in winbase.h. */
typedef struct _THREAD_POWER_THROTTLING_STATE {
  unsigned long Version;
  unsigned long ControlMask;
  unsigned long StateMask;
} THREAD_POWER_THROTTLING_STATE;
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
#define THREAD_POWER_THROTTLING_VALID_FLAGS THREAD_POWER_THROTTLING_EXECUTION_SPEED
#endif

#if defined(_WIN32) && defined(__AMX_TILE__)
/* On LLP64 Windows GCC 12 casts the tile stride to a 32-bit `long`, which the assembler refuses
 * as an index register. Load the header once, then replace its macros with 64-bit strides. */
#include <immintrin.h>
#undef _tile_loadd_internal
#undef _tile_stream_loadd_internal
#undef _tile_stored_internal
#define _tile_loadd_internal(dst, base, stride)                                             \
  __asm__ volatile("{tileloadd\t(%0,%1,1), %%tmm" #dst "|tileloadd\t%%tmm" #dst ", [%0+%1*1]}" \
                   ::"r"((const void*)(base)), "r"((long long)(stride)))
#define _tile_stream_loadd_internal(dst, base, stride)                                        \
  __asm__ volatile("{tileloaddt1\t(%0,%1,1), %%tmm" #dst "|tileloaddt1\t%%tmm" #dst ", [%0+%1*1]}" \
                   ::"r"((const void*)(base)), "r"((long long)(stride)))
#define _tile_stored_internal(src, base, stride)                                              \
  __asm__ volatile("{tilestored\t%%tmm" #src ", (%0,%1,1)|tilestored\t[%0+%1*1], %%tmm" #src "}" \
                   ::"r"((void*)(base)), "r"((long long)(stride))                              \
                   : "memory")
#endif

#endif
