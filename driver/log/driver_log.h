// printf-style log of the driver's runtime-facing components. Inside the VR runtime each text
// goes to the runtime's driver log; without one, to the error stream after "[Korvel Driver] ".
#pragma once

#include "common/printf_format.h"

namespace korvel::driver {

// Texts are cut at 1023 characters. Ready-made texts are passed as the value of "%s".
void driverLog(const char* format, ...) KORVEL_PRINTF_FORMAT(1, 2);

}  // namespace korvel::driver
