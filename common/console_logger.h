// Writes each accepted message as a time-stamped line to the standard error stream.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "common/logger.h"

namespace korvel::common {

class ConsoleLogger : public ILogger {
  public:
    ConsoleLogger() = default;

    void log(LogLevel level, std::string_view message) override;
    void setLevel(LogLevel level) override { minLevel_.store(level, std::memory_order_relaxed); }
    LogLevel getLevel() const override { return minLevel_.load(std::memory_order_relaxed); }

  private:
    // Shared by every console logger so that their lines never interleave; constant-initialised,
    // so it is usable during static initialisation.
    static std::mutex mutex_;

    // Atomic so that the level may change while other threads log.
    std::atomic<LogLevel> minLevel_{LogLevel::Info};
};

}  // namespace korvel::common
