/*
 * Formats the text once, then sends it to the runtime's driver log when both a driver context and
 * a log interface exist, and otherwise to stderr with a prefix.
 */
#include "driver/log/driver_log.h"

#include <openvr_driver.h>

#include <cstdarg>
#include <cstdio>

#include "driver/util/printf_text.h"

namespace korvel::driver {

void driverLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const PrintfText buffer = formatPrintfText(format, args);
    va_end(args);

    // Both checks are needed because outside the runtime there is no context, and with a context
    // the log interface may still be null.
    if (vr::VRDriverContext() != nullptr) {
        if (vr::IVRDriverLog* runtimeLog = vr::VRDriverLog()) {
            runtimeLog->Log(buffer.data());
            return;
        }
    }
    std::fprintf(stderr, "[Korvel Driver] %s", buffer.data());
}

}  // namespace korvel::driver
