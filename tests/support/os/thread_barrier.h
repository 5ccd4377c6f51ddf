// A barrier that threads of a test meet at, round after round, built on a mutex and a condition
// variable. std::barrier and std::latch wait on atomics instead, which the MinGW build's libstdc++
// 12 implements without futexes: there a wake-up can be lost and the waiters hang (a four-thread
// std::barrier program stops in its first rounds under Wine), so the tests use this one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace korvel::testing {

class ThreadBarrier {
  public:
    explicit ThreadBarrier(std::size_t threads) : threads_(threads) {}
    ThreadBarrier(const ThreadBarrier&) = delete;
    ThreadBarrier& operator=(const ThreadBarrier&) = delete;

    // Returns once all the threads have arrived in this round.
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t round = round_;
        if (++arrived_ == threads_) {
            arrived_ = 0;
            ++round_;
            allArrived_.notify_all();
            return;
        }
        allArrived_.wait(lock, [&] { return round_ != round; });
    }

  private:
    const std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable allArrived_;
    std::size_t arrived_ = 0;
    std::size_t round_ = 0;
};

}  // namespace korvel::testing
