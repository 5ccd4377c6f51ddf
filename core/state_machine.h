// The tap state machine: confidence at or above a threshold that holds for a minimum duration
// fires a tap, and a cooldown follows each tap. Time is only what update is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvel::core {

enum class DetectionState : std::int32_t {
    Idle = 0,
    Training = 1,
    Detecting = 2,
    Triggered = 3,
    Cooldown = 4,
};

inline const char* stateName(DetectionState state) {
    switch (state) {
        case DetectionState::Idle:
            return "Idle";
        case DetectionState::Training:
            return "Training";
        case DetectionState::Detecting:
            return "Detecting";
        case DetectionState::Triggered:
            return "Triggered";
        case DetectionState::Cooldown:
            return "Cooldown";
    }
    return "Unknown";
}

struct StateMachineConfig {
    std::chrono::milliseconds minDuration{100};
    std::chrono::milliseconds cooldown{500};
    float threshold = 0.7f;
};

using TapCallback = std::function<void()>;
using StateChangeCallback = std::function<void(DetectionState from, DetectionState to)>;

// Driven by one thread; both callbacks run on it, inside the call that makes the transition.
class IStateMachine {
  public:
    virtual ~IStateMachine() = default;
    virtual void configure(const StateMachineConfig& config) = 0;
    virtual const StateMachineConfig& getConfig() const = 0;
    virtual void update(float confidence, std::chrono::milliseconds deltaTime) = 0;
    virtual DetectionState getState() const = 0;
    virtual std::chrono::milliseconds getTimeInState() const = 0;
    virtual void setTapCallback(TapCallback callback) = 0;
    virtual void setStateChangeCallback(StateChangeCallback callback) = 0;
    virtual void startTraining() = 0;
    virtual void stopTraining() = 0;
    virtual void reset() = 0;
    virtual bool isTraining() const = 0;
};

class StateMachineImpl final : public IStateMachine {
  public:
    explicit StateMachineImpl(const StateMachineConfig& config);

    void configure(const StateMachineConfig& config) override;
    const StateMachineConfig& getConfig() const override { return config_; }
    void update(float confidence, std::chrono::milliseconds deltaTime) override;
    DetectionState getState() const override { return state_; }
    std::chrono::milliseconds getTimeInState() const override { return timeInState_; }
    void setTapCallback(TapCallback callback) override;
    void setStateChangeCallback(StateChangeCallback callback) override;
    void startTraining() override;
    void stopTraining() override;
    void reset() override;
    bool isTraining() const override { return state_ == DetectionState::Training; }

  private:
    void updateDetecting(float confidence);
    void transitionTo(DetectionState next);

    StateMachineConfig config_;
    DetectionState state_ = DetectionState::Idle;
    std::chrono::milliseconds timeInState_{0};
    TapCallback tapCallback_;
    StateChangeCallback stateChangeCallback_;
};

// Never returns null.
std::unique_ptr<IStateMachine> createStateMachine(const StateMachineConfig& config);

}  // namespace korvel::core
