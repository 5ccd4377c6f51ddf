// Records the leveled messages of the process-wide logger for the lifetime of the object.
// Install it only while no other thread logs: the logger slot is replaced without a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace korvel::testing {

struct LoggedMessage {
    common::LogLevel level;
    std::string text;

    bool operator==(const LoggedMessage&) const = default;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedMessage> messages() const;
    // Texts of the messages at one level, in order.
    std::vector<std::string> texts(common::LogLevel level) const;
    // Whether any message, at any level, contains the fragment.
    bool contains(std::string_view fragment) const;
    // How many messages, at any level, contain the fragment.
    std::size_t count(std::string_view fragment) const;
    // Waits until a message containing the fragment has been logged (by any thread); false on
    // time-out.
    bool waitFor(std::string_view fragment, std::chrono::milliseconds timeout) const;
    void clear();

  private:
    class Recorder;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<common::ILogger> previous_;
};

}  // namespace korvel::testing
