// The detection values the driver runs with, for tests that drive the tap state machine.
#pragma once

#include <chrono>

#include "core/state_machine.h"

namespace korvel::testing {

inline core::StateMachineConfig driverStateMachineConfig() {
    core::StateMachineConfig config;
    config.threshold = 0.6f;
    config.minDuration = std::chrono::milliseconds(200);
    config.cooldown = std::chrono::milliseconds(1000);
    return config;
}

}  // namespace korvel::testing
