// A logger that accepts every message and writes none, for benchmarks and fuzzers whose loops
// must not write to the error stream. The callers still build each message, as they do for the
// real loggers.
#pragma once

#include <string_view>

#include "common/logger.h"

namespace korvel::testing {

class DiscardingLogger : public common::ILogger {
  public:
    void log(common::LogLevel, std::string_view) override {}
    void setLevel(common::LogLevel) override {}
    common::LogLevel getLevel() const override { return common::LogLevel::Info; }
};

}  // namespace korvel::testing
