// Lets the compiler check printf-style calls against their format.
#pragma once

#include <cstdio>

#if defined(__MINGW32__)
// MinGW's printf family follows C99 here (__USE_MINGW_ANSI_STDIO, which libstdc++ sets), so the
// calls are checked by the GNU rules rather than by those of Microsoft's CRT, which lack %zu.
#define KORVEL_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, formatIndex, firstArg)))
#elif defined(__GNUC__) || defined(__clang__)
#define KORVEL_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(printf, formatIndex, firstArg)))
#else
#define KORVEL_PRINTF_FORMAT(formatIndex, firstArg)
#endif
