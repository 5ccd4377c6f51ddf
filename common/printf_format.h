// Lets the compiler check printf-style calls against their format.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define KORVEL_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(printf, formatIndex, firstArg)))
#else
#define KORVEL_PRINTF_FORMAT(formatIndex, firstArg)
#endif
