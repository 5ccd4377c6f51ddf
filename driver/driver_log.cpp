/*
 * Formats a printf-style message for the runtime's driver log, or for stderr with a prefix when no
 * context or log exists.
 */
#include "driver/driver_log.h"

#include <openvr_driver.h>

#include <cstdarg>
#include <cstdio>

namespace korvel::driver {

void driverLog(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Longer output is cut to 1023 characters plus the terminator.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);

    if (vr::VRDriverContext() != nullptr) {
        if (vr::IVRDriverLog* runtimeLog = vr::VRDriverLog()) {
            runtimeLog->Log(buffer);
            return;
        }
    }
    std::fprintf(stderr, "[Korvel Driver] %s", buffer);
}

}  // namespace korvel::driver
