/*
 * Implements the fan-out logger: log reads the atomic minimum level without a lock, then holds the
 * mutex while it writes the message to each non-null sink in list order.
 */
#include "common/multi_sink_logger.h"

#include <utility>

namespace korvel::common {

MultiSinkLogger::MultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks)
    : sinks_(std::move(sinks)) {}

void MultiSinkLogger::log(LogLevel level, std::string_view message) {
    // Compares the underlying integers: with the minimum at Info (2), Debug (1) is dropped and
    // Warn (3) passes.
    if (static_cast<std::int32_t>(level) < static_cast<std::int32_t>(getLevel())) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& sink : sinks_) {
        if (sink) {
            sink->write(level, message);
        }
    }
}

std::shared_ptr<ILogger> createMultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks) {
    return std::make_shared<MultiSinkLogger>(std::move(sinks));
}

}  // namespace korvel::common
