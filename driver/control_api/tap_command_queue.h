// The hand-over of detected taps from the detection thread to the runtime's frame thread: a
// short queue that keeps only the most recent requests when the consumer falls behind.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace korvel::driver {

// One request for one press of the headset's system button; its presence is the whole request.
struct TapCommand {};

// Safe for any number of producers and consumers. Its mutex is a leaf: nothing else is locked,
// logged or called while it is held.
class TapCommandQueue {
  public:
    static constexpr std::size_t kCapacity = 8;

    TapCommandQueue() = default;
    TapCommandQueue(const TapCommandQueue&) = delete;
    TapCommandQueue& operator=(const TapCommandQueue&) = delete;

    // Appends the command; with the queue full the oldest one is dropped first, silently.
    // Returns whether a command was dropped.
    bool push(TapCommand command);
    // The oldest command, or nothing when the queue is empty; never waits.
    std::optional<TapCommand> tryPop();

  private:
    std::mutex mutex_;
    std::deque<TapCommand> commands_;  // oldest at the front
};

}  // namespace korvel::driver
