/*
 * Turns each leveled message into a single line of the form "[LEVEL] message" and passes it to
 * driverLog; the factory returns a new sink on each call.
 */
#include "driver/log/driver_log_sink.h"

#include <string>

#include "driver/log/driver_log.h"

namespace korvel::driver {

void DriverLogSink::write(common::LogLevel level, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 16);
    line.append("[").append(common::levelName(level)).append("] ").append(message).append("\n");
    // The line is passed as the value of %s, so a percent sign inside the message is printed as it
    // is rather than read as a format.
    driverLog("%s", line.c_str());
}

std::shared_ptr<common::ILogSink> createDriverLogSink() {
    return std::make_shared<DriverLogSink>();
}

}  // namespace korvel::driver
