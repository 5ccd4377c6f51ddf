#include "common/logger.h"

#include "common/console_logger.h"

namespace korvel::common {
namespace {

// Kept as a plain shared pointer rather than one guarded for concurrent replacement: the only
// replacement happens before any other thread can log, and logging stays lock-free.
std::shared_ptr<ILogger> globalLogger = std::make_shared<ConsoleLogger>();

}  // namespace

void setLogger(std::shared_ptr<ILogger> logger) {
    if (logger) {
        globalLogger = std::move(logger);
    }
}

std::shared_ptr<ILogger> getLogger() {
    return globalLogger;
}

void log(LogLevel level, std::string_view message) {
    if (ILogger* logger = globalLogger.get()) {
        logger->log(level, message);
    }
}

}  // namespace korvel::common
