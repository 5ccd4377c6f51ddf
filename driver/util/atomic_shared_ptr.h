// A shared pointer that threads read and replace whole, as std::atomic<std::shared_ptr<T>>
// would, through a mutex: libstdc++ 12's std::atomic<std::shared_ptr<T>> releases the lock of
// its load with relaxed order, a race that ThreadSanitizer rightly reports.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace korvel::driver {

template <typename T>
class AtomicSharedPtr {
  public:
    AtomicSharedPtr() = default;
    explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

    // The value replaced is released after the lock, so its destructor never runs under it.
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_.swap(value);
        }
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace korvel::driver
