// Filters by level and hands every accepted message, unchanged, to a fixed list of sinks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace korvel::common {

class MultiSinkLogger : public ILogger {
  public:
    // Null entries are allowed and skipped.
    explicit MultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks);

    // One message at a time reaches the sinks, in the same order for all of them.
    void log(LogLevel level, std::string_view message) override;
    void setLevel(LogLevel level) override { minLevel_.store(level, std::memory_order_relaxed); }
    LogLevel getLevel() const override { return minLevel_.load(std::memory_order_relaxed); }

  private:
    const std::vector<std::shared_ptr<ILogSink>> sinks_;
    std::atomic<LogLevel> minLevel_{LogLevel::Info};
    std::mutex mutex_;
};

std::shared_ptr<ILogger> createMultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks);

}  // namespace korvel::common
