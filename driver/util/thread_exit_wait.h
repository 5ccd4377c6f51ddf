// The bounded wait of the thread owners' Stop: a thread that is stuck in a system call must not
// hold up the runtime's shut-down for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace korvel::driver {

// Polls the flag that a thread sets as its very last step, every 25 ms for up to 2 s; true once
// it is set.
inline bool waitForThreadExit(const std::atomic<bool>& exited) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!exited.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

}  // namespace korvel::driver
