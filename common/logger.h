// Leveled logging: the levels, the logger and sink interfaces, and the process-wide logger that
// every library component reports through.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::common {

enum class LogLevel : std::int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Fatal = 5,
};

inline const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Fatal:
            return "FATAL";
    }
    return "UNKNOWN";
}

// Loggers filter by level; a message passes when its level is at least the minimum.
class ILogger {
  public:
    virtual ~ILogger() = default;
    virtual void log(LogLevel level, std::string_view message) = 0;
    virtual void setLevel(LogLevel level) = 0;
    virtual LogLevel getLevel() const = 0;
};

// An output that a logger feeds with messages it has already filtered.
class ILogSink {
  public:
    virtual ~ILogSink() = default;
    virtual void write(LogLevel level, std::string_view message) = 0;
};

// The process-wide logger starts as a console logger. It is replaced at most once, during the
// driver's start-up before any other thread exists, so it is read without a lock.
void setLogger(std::shared_ptr<ILogger> logger);
std::shared_ptr<ILogger> getLogger();
void log(LogLevel level, std::string_view message);

// Joins the arguments, with nothing between them, in a default-formatted stream.
template <typename... Args>
void logMessage(LogLevel level, Args&&... args) {
    std::ostringstream oss;
    (oss << ... << std::forward<Args>(args));
    const std::string text = oss.str();
    log(level, text);
}

template <typename... Args>
void logDebug(Args&&... args) {
    logMessage(LogLevel::Debug, std::forward<Args>(args)...);
}

template <typename... Args>
void logInfo(Args&&... args) {
    logMessage(LogLevel::Info, std::forward<Args>(args)...);
}

template <typename... Args>
void logWarn(Args&&... args) {
    logMessage(LogLevel::Warn, std::forward<Args>(args)...);
}

template <typename... Args>
void logError(Args&&... args) {
    logMessage(LogLevel::Error, std::forward<Args>(args)...);
}

}  // namespace korvel::common
