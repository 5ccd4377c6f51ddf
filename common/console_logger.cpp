/*
 * Drops messages below the logger's level and writes the rest, stamped with the current time, to
 * standard error.
 */
#include "common/console_logger.h"

#include <chrono>
#include <iostream>

#include "common/log_line.h"

namespace korvel::common {

std::mutex ConsoleLogger::mutex_;

void ConsoleLogger::log(LogLevel level, std::string_view message) {
    // Compared as integers, so a message at exactly the level passes.
    if (static_cast<std::int32_t>(level) < static_cast<std::int32_t>(getLevel())) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // std::endl flushes each line.
    std::cerr << formatLogLine(level, message, std::chrono::system_clock::now()) << std::endl;
}

}  // namespace korvel::common
