/*
 * Swaps the process-wide logger for a Recorder that stores each message with its level, and puts
 * the earlier logger back on destruction. The Recorder's mutex guards the message list, and its
 * condition variable wakes waitFor whenever a message arrives. The query methods work on a copy of
 * the list taken under the lock.
 */
#include "tests/support/os/log_capture.h"

namespace korvel::testing {

// Records every level, Debug included, so that tests can see what the real loggers drop.
class LogCapture::Recorder : public common::ILogger {
  public:
    void log(common::LogLevel level, std::string_view message) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back({level, std::string(message)});
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        logged_.notify_all();
    }
    void setLevel(common::LogLevel) override {}
    common::LogLevel getLevel() const override { return common::LogLevel::Trace; }

    std::vector<LoggedMessage> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    bool waitFor(std::string_view fragment, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate runs before the first wait, so a message logged earlier satisfies it at
        // once. It rescans every stored message on each wake-up.
        return logged_.wait_for(lock, timeout, [&] {
            for (const auto& m : messages_) {
                if (m.text.find(fragment) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<LoggedMessage> messages_;
};

// previous_ is read in the initializer list, before setLogger replaces it in the body.
LogCapture::LogCapture() : recorder_(std::make_shared<Recorder>()), previous_(common::getLogger()) {
    common::setLogger(recorder_);
}

LogCapture::~LogCapture() {
    common::setLogger(previous_);
}

std::vector<LoggedMessage> LogCapture::messages() const {
    return recorder_->messages();
}

std::vector<std::string> LogCapture::texts(common::LogLevel level) const {
    std::vector<std::string> result;
    for (const auto& m : recorder_->messages()) {
        if (m.level == level) {
            result.push_back(m.text);
        }
    }
    return result;
}

bool LogCapture::contains(std::string_view fragment) const {
    return count(fragment) != 0;
}

std::size_t LogCapture::count(std::string_view fragment) const {
    std::size_t found = 0;
    for (const auto& m : recorder_->messages()) {
        // Each message counts once, however often the fragment occurs in it.
        found += m.text.find(fragment) != std::string::npos ? 1 : 0;
    }
    return found;
}

bool LogCapture::waitFor(std::string_view fragment, std::chrono::milliseconds timeout) const {
    return recorder_->waitFor(fragment, timeout);
}

void LogCapture::clear() {
    recorder_->clear();
}

}  // namespace korvel::testing
