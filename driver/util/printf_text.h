// The text of a printf-style report of the driver: formatted into 1024 bytes, so that at most
// 1023 characters remain, anything past them is dropped, and the text is always terminated.
#pragma once

#include <array>
#include <cstdarg>

#include "common/printf_format.h"

namespace korvel::driver {

using PrintfText = std::array<char, 1024>;

// vsnprintf of the format and its argument list; the caller starts and ends the list.
PrintfText formatPrintfText(const char* format, std::va_list args) KORVEL_PRINTF_FORMAT(1, 0);

}  // namespace korvel::driver
