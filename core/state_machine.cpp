/*
 * Runs tap detection as a state machine that is fed a confidence and an elapsed time on each
 * update. Idle moves to Detecting when the confidence reaches the threshold. Detecting fires a tap
 * once it has held for minDuration, then passes through Triggered for exactly one update before
 * Cooldown. Cooldown returns to Idle once the cooldown time has passed. Training suspends all of
 * this until stopTraining. Every change goes through transitionTo, which resets the time in state
 * and calls the state-change callback.
 */
#include "core/state_machine.h"

#include <utility>

#include "common/logger.h"

namespace korvel::core {

std::unique_ptr<IStateMachine> createStateMachine(const StateMachineConfig& config) {
    return std::make_unique<StateMachineImpl>(config);
}

StateMachineImpl::StateMachineImpl(const StateMachineConfig& config) : config_(config) {}

void StateMachineImpl::configure(const StateMachineConfig& config) {
    // Replacing the config changes neither the state nor the time in state; a new threshold or
    // duration applies from the next update.
    config_ = config;
    common::logDebug("State machine configured: threshold=", config_.threshold,
                     ", minDuration=", config_.minDuration.count(), "ms");
}

void StateMachineImpl::update(float confidence, std::chrono::milliseconds deltaTime) {
    // Time is added before the switch. With minDuration at 300 ms and 100 ms updates, Idle moves
    // to Detecting and resets to 0; Detecting then counts 100, 200 and 300, firing on its third
    // update.
    timeInState_ += deltaTime;
    switch (state_) {
        case DetectionState::Idle:
            if (confidence >= config_.threshold) {
                transitionTo(DetectionState::Detecting);
            }
            break;
        case DetectionState::Detecting:
            updateDetecting(confidence);
            break;
        case DetectionState::Triggered:
            // Triggered lasts exactly one update whatever the confidence, and the cooldown counts
            // from the update after this one.
            transitionTo(DetectionState::Cooldown);
            break;
        case DetectionState::Cooldown:
            if (timeInState_ >= config_.cooldown) {
                transitionTo(DetectionState::Idle);
            }
            break;
        case DetectionState::Training:
            break;
    }
}

void StateMachineImpl::updateDetecting(float confidence) {
    // Only a confidence at or above the threshold holds a detection; written this way a NaN
    // confidence ends it rather than counting towards a tap.
    if (!(confidence >= config_.threshold)) {
        transitionTo(DetectionState::Idle);
        return;
    }
    if (timeInState_ < config_.minDuration) {
        return;
    }
    // Copied before transitionTo, which sets timeInState_ to zero.
    const std::chrono::milliseconds elapsed = timeInState_;
    transitionTo(DetectionState::Triggered);
    common::logInfo("Tap fired after ", elapsed.count(), "ms");
    // The state is already Triggered and the state-change callback has already run when the tap
    // callback is called.
    if (tapCallback_) {
        tapCallback_();
    }
}

void StateMachineImpl::setTapCallback(TapCallback callback) {
    tapCallback_ = std::move(callback);
}

void StateMachineImpl::setStateChangeCallback(StateChangeCallback callback) {
    stateChangeCallback_ = std::move(callback);
}

void StateMachineImpl::startTraining() {
    if (state_ == DetectionState::Training) {
        return;
    }
    transitionTo(DetectionState::Training);
    common::logInfo("Training mode started");
}

void StateMachineImpl::stopTraining() {
    if (state_ != DetectionState::Training) {
        return;
    }
    transitionTo(DetectionState::Idle);
    common::logInfo("Training mode stopped");
}

void StateMachineImpl::reset() {
    // From Idle this transition returns early, so no callback fires and timeInState_ keeps its
    // value; from Training it also ends training.
    transitionTo(DetectionState::Idle);
    common::logDebug("State machine reset");
}

// The time of the update that makes a transition is not carried into the new state.
void StateMachineImpl::transitionTo(DetectionState next) {
    if (next == state_) {
        return;
    }
    const DetectionState previous = state_;
    state_ = next;
    timeInState_ = std::chrono::milliseconds{0};
    common::logDebug("State transition: ", stateName(previous), " -> ", stateName(next));
    if (stateChangeCallback_) {
        stateChangeCallback_(previous, next);
    }
}

}  // namespace korvel::core
