// The log sink that puts leveled messages into the driver log: "[LEVEL] message\n".
#pragma once

#include <memory>
#include <string_view>

#include "common/logger.h"

namespace korvel::driver {

class DriverLogSink : public common::ILogSink {
  public:
    void write(common::LogLevel level, std::string_view message) override;
};

std::shared_ptr<common::ILogSink> createDriverLogSink();

}  // namespace korvel::driver
