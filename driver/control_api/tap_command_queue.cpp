/*
 * Bounded, mutex-guarded FIFO of tap commands; tryPop hands out the oldest without blocking.
 */
#include "driver/control_api/tap_command_queue.h"

namespace korvel::driver {

bool TapCommandQueue::push(TapCommand command) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At kCapacity (8), a ninth push drops the front first, so the size never exceeds eight.
    const bool dropped = commands_.size() >= kCapacity;
    if (dropped) {
        commands_.pop_front();
    }
    commands_.push_back(command);
    return dropped;
}

std::optional<TapCommand> TapCommandQueue::tryPop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.empty()) {
        return std::nullopt;
    }
    const TapCommand front = commands_.front();
    commands_.pop_front();
    return front;
}

}  // namespace korvel::driver
