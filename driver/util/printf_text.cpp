#include "driver/util/printf_text.h"

#include <cstdio>

namespace korvel::driver {

PrintfText formatPrintfText(const char* format, std::va_list args) {
    PrintfText buffer;
    // The formatting result is not needed: a longer text is simply cut.
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return buffer;
}

}  // namespace korvel::driver
