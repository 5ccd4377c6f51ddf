// The time-stamped line shared by the console logger and the log file:
// "[hh:mm:ss.mmm] [LEVEL] message", local time, no date.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/logger.h"

namespace korvel::common {

std::string formatLogLine(LogLevel level, std::string_view message,
                          std::chrono::system_clock::time_point now);

}  // namespace korvel::common
