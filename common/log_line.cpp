/*
 * Builds one log line by splitting the time point into whole seconds and leftover milliseconds,
 * turning the seconds into local clock fields, and writing these zero-padded before the level name
 * and the message.
 */
#include "common/log_line.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "platform/win_crt.h"

namespace korvel::common {

std::string formatLogLine(LogLevel level, std::string_view message,
                          std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Floor, not truncation, so that the milliseconds stay in 0..999 before 1970 as well.
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto ms = duration_cast<milliseconds>(now - seconds).count();
    const std::time_t time = system_clock::to_time_t(seconds);
    std::tm tm_buf{};
    localtime_s(&tm_buf, &time);

    std::ostringstream line;
    // setfill lasts for the whole stream but setw covers only the next field, so each number sets
    // its own width; 7 ms prints as 007.
    line << std::setfill('0') << '[' << std::setw(2) << tm_buf.tm_hour << ':' << std::setw(2)
         << tm_buf.tm_min << ':' << std::setw(2) << tm_buf.tm_sec << '.' << std::setw(3) << ms
         << "] [" << levelName(level) << "] " << message;
    return line.str();
}

}  // namespace korvel::common
