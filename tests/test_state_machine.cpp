/*
 * Tests the detection state machine through its public interface. A fixture builds one from a
 * config, records each state change as "From->To" and each tap, and drives it with
 * update(confidence, delta). The tests trace Idle, Detecting, Triggered, Cooldown and back to Idle
 * under the driver config, along with threshold edges, NaN and zero deltas, callback order and
 * replacement, training mode, reset, configure and the log lines each step emits. Expected update
 * counts follow from the config's minimum duration and cooldown divided by the step size.
 */
#include "core/state_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/os/log_capture.h"
#include "tests/support/vr_runtime/driver_detection_values.h"

namespace korvel::core {
namespace {

using common::LogLevel;
using namespace std::chrono_literals;
using testing::LogCapture;

// A machine that records its taps and transitions, as "tap" and "From->To" entries in order.
class StateMachineTest : public ::testing::Test {
  protected:
    // Takes the config by value so derived fixtures can pass a changed copy; the step counts in
    // these tests are written against the default driver config.
    explicit StateMachineTest(StateMachineConfig config = testing::driverStateMachineConfig())
        : machine_(createStateMachine(config)) {
        machine_->setTapCallback([this] { events_.push_back("tap"); });
        // Entries read like "Idle->Detecting", built from stateName of both states.
        machine_->setStateChangeCallback([this](DetectionState from, DetectionState to) {
            events_.push_back(std::string(stateName(from)) + "->" + stateName(to));
        });
    }

    // Counts only "tap" entries, ignoring transitions.
    int taps() const {
        int n = 0;
        for (const auto& event : events_) {
            n += event == "tap" ? 1 : 0;
        }
        return n;
    }

    // Updates until the state changes; returns how many updates that took (0: it never did).
    int updatesUntilChange(float confidence, std::chrono::milliseconds step, int limit = 1000) {
        // Compares against the state at entry, so a return of i means the i-th update left it; 0
        // after limit updates means it stayed put.
        const DetectionState start = machine_->getState();
        for (int i = 1; i <= limit; ++i) {
            machine_->update(confidence, step);
            if (machine_->getState() != start) {
                return i;
            }
        }
        return 0;
    }

    std::unique_ptr<IStateMachine> machine_;
    std::vector<std::string> events_;
};

TEST(StateName, NamesEveryStateAndUnknownValues) {
    EXPECT_STREQ(stateName(DetectionState::Idle), "Idle");
    EXPECT_STREQ(stateName(DetectionState::Training), "Training");
    EXPECT_STREQ(stateName(DetectionState::Detecting), "Detecting");
    EXPECT_STREQ(stateName(DetectionState::Triggered), "Triggered");
    EXPECT_STREQ(stateName(DetectionState::Cooldown), "Cooldown");
    // Values beyond the five named states, whether above them or negative, fall back to "Unknown".
    EXPECT_STREQ(stateName(static_cast<DetectionState>(7)), "Unknown");
    EXPECT_STREQ(stateName(static_cast<DetectionState>(-1)), "Unknown");
}

TEST(StateMachineConfig, DefaultsToTheLibraryValues) {
    const StateMachineConfig config;
    EXPECT_EQ(config.minDuration, 100ms);
    EXPECT_EQ(config.cooldown, 500ms);
    EXPECT_EQ(config.threshold, 0.7f);
    // A fresh machine starts Idle with no time in state.
    const auto machine = createStateMachine(config);
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->getState(), DetectionState::Idle);
    EXPECT_EQ(machine->getTimeInState(), 0ms);
}

TEST_F(StateMachineTest, TheTapFiresOnTheTwentyFirstTenMillisecondUpdate) {
    LogCapture capture;
    // One update at 0.9 is enough to leave Idle; the minimum duration only gates the next step.
    EXPECT_EQ(updatesUntilChange(0.9f, 10ms), 1);
    EXPECT_EQ(machine_->getState(), DetectionState::Detecting);
    EXPECT_EQ(machine_->getTimeInState(), 0ms);  // the entering update's time is not carried
    // 20 updates × 10 ms = 200 ms reaches the minimum duration, which the log line reports; the
    // state-change callback runs before the tap callback.
    EXPECT_EQ(updatesUntilChange(0.9f, 10ms), 20);
    EXPECT_EQ(machine_->getState(), DetectionState::Triggered);
    EXPECT_EQ(events_,
              (std::vector<std::string>{"Idle->Detecting", "Detecting->Triggered", "tap"}));
    EXPECT_EQ(capture.texts(LogLevel::Info), std::vector<std::string>{"Tap fired after 200ms"});
}

TEST_F(StateMachineTest, ATapIsFollowedByOneTriggeredUpdateAndAFullCooldown) {
    updatesUntilChange(1.0f, 10ms);
    updatesUntilChange(1.0f, 10ms);
    ASSERT_EQ(machine_->getState(), DetectionState::Triggered);
    // Triggered lasts a single update whatever the confidence, here 0.0.
    EXPECT_EQ(updatesUntilChange(0.0f, 10ms), 1);
    EXPECT_EQ(machine_->getState(), DetectionState::Cooldown);
    // Confidence is ignored meanwhile; the 100th update reaches 1000 ms.
    for (int i = 1; i < 100; ++i) {
        machine_->update(i % 2 == 0 ? 1.0f : 0.0f, 10ms);
    }
    EXPECT_EQ(machine_->getState(), DetectionState::Cooldown);
    machine_->update(1.0f, 10ms);
    EXPECT_EQ(machine_->getState(), DetectionState::Idle);
    EXPECT_EQ(taps(), 1);
    EXPECT_EQ(events_.back(), "Cooldown->Idle");
}

TEST_F(StateMachineTest, AConfidenceEqualToTheThresholdHolds) {
    // 0.6 counts as meeting the threshold: it both starts detection and holds it for the full 20
    // updates.
    EXPECT_EQ(updatesUntilChange(0.6f, 10ms), 1);
    EXPECT_EQ(updatesUntilChange(0.6f, 10ms), 20);
    EXPECT_EQ(taps(), 1);
}

TEST_F(StateMachineTest, OneDropBelowTheThresholdRestartsTheMinimumDuration) {
    updatesUntilChange(0.9f, 10ms);
    for (int i = 0; i < 19; ++i) {
        machine_->update(0.9f, 10ms);
    }
    // The largest float below 0.6 comes on the 20th update, one short of the tap, and drops the
    // machine back to Idle.
    machine_->update(std::nextafter(0.6f, 0.0f), 10ms);
    EXPECT_EQ(machine_->getState(), DetectionState::Idle);
    // The count restarts from zero: another entering update and 20 more are needed.
    EXPECT_EQ(updatesUntilChange(0.9f, 10ms), 1);
    EXPECT_EQ(updatesUntilChange(0.9f, 10ms), 20);
    EXPECT_EQ(taps(), 1);
}

TEST_F(StateMachineTest, ANotANumberConfidenceNeverHoldsADetection) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Every comparison with NaN is false, so in 50 updates NaN never enters Detecting from Idle.
    EXPECT_EQ(updatesUntilChange(nan, 10ms, 50), 0);  // stays Idle
    updatesUntilChange(0.9f, 10ms);
    ASSERT_EQ(machine_->getState(), DetectionState::Detecting);
    // NaN does not hold Detecting either: even a 500 ms update falls back to Idle without a tap.
    machine_->update(nan, 500ms);
    EXPECT_EQ(machine_->getState(), DetectionState::Idle);
    EXPECT_EQ(taps(), 0);
}

TEST_F(StateMachineTest, AZeroDeltaNeverLetsTimePass) {
    updatesUntilChange(0.9f, 10ms);
    // Five hundred 0 ms updates add no time, so the 200 ms minimum is never reached.
    EXPECT_EQ(updatesUntilChange(0.9f, 0ms, 500), 0);
    EXPECT_EQ(machine_->getState(), DetectionState::Detecting);
    // One 200 ms update triggers, and the 0 ms update after it still leaves Triggered, since that
    // state lasts one update regardless of time.
    updatesUntilChange(0.9f, 200ms);
    updatesUntilChange(0.9f, 0ms);
    ASSERT_EQ(machine_->getState(), DetectionState::Cooldown);
    // In Cooldown, 0 ms steps never reach the cooldown, and time in state stays 0.
    EXPECT_EQ(updatesUntilChange(0.0f, 0ms, 500), 0);
    EXPECT_EQ(machine_->getTimeInState(), 0ms);
}

class ImmediateTapTest : public StateMachineTest {
  protected:
    ImmediateTapTest()
        : StateMachineTest([] {
              // The driver config with only the minimum duration zeroed, built in a lambda so the
              // base constructor receives it.
              StateMachineConfig config = testing::driverStateMachineConfig();
              config.minDuration = 0ms;
              return config;
          }()) {}
};

TEST_F(ImmediateTapTest, WithoutAMinimumDurationTheTapFiresOnTheNextUpdate) {
    // 0.7 meets the driver threshold, so this first update enters Detecting.
    machine_->update(0.7f, 10ms);
    EXPECT_EQ(machine_->getState(), DetectionState::Detecting);
    // 0 ms already meets a 0 ms minimum, so the first update in Detecting triggers and taps.
    machine_->update(0.7f, 0ms);
    EXPECT_EQ(machine_->getState(), DetectionState::Triggered);
    EXPECT_EQ(taps(), 1);
}

TEST_F(StateMachineTest, CallbacksRunInOrderAndReplacedOrEmptyOnesAreSkipped) {
    LogCapture capture;
    std::vector<std::string> order;
    // These replace the fixture's callbacks rather than adding to them.
    machine_->setStateChangeCallback([&](DetectionState, DetectionState to) {
        order.push_back(std::string("change:") + stateName(to));
    });
    machine_->setTapCallback([&] { order.push_back("tap"); });
    updatesUntilChange(1.0f, 100ms);
    updatesUntilChange(1.0f, 100ms);
    EXPECT_EQ(order, (std::vector<std::string>{"change:Detecting", "change:Triggered", "tap"}));
    // Each transition is also logged at Debug level, independent of the callbacks.
    EXPECT_EQ(capture.texts(LogLevel::Debug),
              (std::vector<std::string>{"State transition: Idle -> Detecting",
                                        "State transition: Detecting -> Triggered"}));
    EXPECT_TRUE(events_.empty());  // the fixture's callbacks were replaced

    // Empty std::function callbacks are skipped: the next cycle runs to Triggered without throwing
    // and order gains no entries.
    machine_->setTapCallback({});
    machine_->setStateChangeCallback({});
    // Returns to Idle before the second cycle; that transition reaches no callback because the
    // change callback is already empty.
    machine_->reset();
    updatesUntilChange(1.0f, 100ms);
    updatesUntilChange(1.0f, 100ms);
    EXPECT_EQ(machine_->getState(), DetectionState::Triggered);
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(StateMachineTest, AThrowingTapCallbackLeavesTheTransitionMade) {
    // The tap callback's exception propagates out of update.
    machine_->setTapCallback([] { throw std::runtime_error("tap failed"); });
    updatesUntilChange(1.0f, 100ms);
    // After entering Detecting, this update reaches 100 ms; the next reaches the 200 ms minimum
    // and fires the throwing tap.
    machine_->update(1.0f, 100ms);
    EXPECT_THROW(machine_->update(1.0f, 100ms), std::runtime_error);
    // The state change and time reset happen before the tap callback runs, so they stand after the
    // throw.
    EXPECT_EQ(machine_->getState(), DetectionState::Triggered);
    EXPECT_EQ(machine_->getTimeInState(), 0ms);
}

TEST_F(StateMachineTest, TrainingModeIgnoresConfidenceUntilStopped) {
    LogCapture capture;
    machine_->startTraining();
    // A second start while training is a no-op: one log line, one transition.
    machine_->startTraining();
    EXPECT_TRUE(machine_->isTraining());
    EXPECT_EQ(capture.texts(LogLevel::Info), std::vector<std::string>{"Training mode started"});
    for (int i = 0; i < 50; ++i) {
        machine_->update(1.0f, 10ms);
    }
    EXPECT_EQ(machine_->getState(), DetectionState::Training);
    // In Training every update adds its delta, 50 × 10 ms = 500 ms, and confidence 1.0 never
    // triggers.
    EXPECT_EQ(machine_->getTimeInState(), 500ms);
    machine_->stopTraining();
    // Likewise, a second stop logs nothing and adds no transition.
    machine_->stopTraining();
    EXPECT_FALSE(machine_->isTraining());
    EXPECT_EQ(machine_->getState(), DetectionState::Idle);
    EXPECT_EQ(capture.texts(LogLevel::Info),
              (std::vector<std::string>{"Training mode started", "Training mode stopped"}));
    EXPECT_EQ(events_, (std::vector<std::string>{"Idle->Training", "Training->Idle"}));
}

TEST_F(StateMachineTest, ResetReturnsToIdleAndAlwaysSaysSo) {
    LogCapture capture;
    // Reset from Idle makes no transition and so no callback, yet the reset line is still logged.
    machine_->reset();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(capture.texts(LogLevel::Debug), std::vector<std::string>{"State machine reset"});

    machine_->update(1.0f, 10ms);
    // The first update enters Detecting; the second leaves 30 ms in state.
    machine_->update(1.0f, 30ms);
    capture.clear();
    machine_->reset();
    EXPECT_EQ(machine_->getState(), DetectionState::Idle);
    EXPECT_EQ(machine_->getTimeInState(), 0ms);
    // Reset from another state goes through the normal transition, so the callback and its Debug
    // line come before the reset line.
    EXPECT_EQ(events_.back(), "Detecting->Idle");
    EXPECT_EQ(
        capture.texts(LogLevel::Debug),
        (std::vector<std::string>{"State transition: Detecting -> Idle", "State machine reset"}));
}

TEST_F(StateMachineTest, ConfigureReplacesTheValuesButNotTheState) {
    machine_->update(1.0f, 10ms);
    machine_->update(1.0f, 30ms);
    LogCapture capture;
    StateMachineConfig config;
    config.threshold = 0.25f;
    config.minDuration = 350ms;
    config.cooldown = 42ms;
    machine_->configure(config);
    // The log line names threshold and minimum duration only; the cooldown change is visible
    // through getConfig.
    EXPECT_EQ(
        capture.texts(LogLevel::Debug),
        std::vector<std::string>{"State machine configured: threshold=0.25, minDuration=350ms"});
    EXPECT_EQ(machine_->getState(), DetectionState::Detecting);
    // Configure keeps the current state and its 30 ms.
    EXPECT_EQ(machine_->getTimeInState(), 30ms);
    EXPECT_EQ(machine_->getConfig().cooldown, 42ms);
    EXPECT_EQ(machine_->getConfig().minDuration, 350ms);
    EXPECT_EQ(updatesUntilChange(0.3f, 10ms), 32);  // 30 + 32 × 10 ≥ 350
    // 0.3 is above the new 0.25 threshold but below the old 0.6, so only the new values can hold
    // the detection to the tap.
    EXPECT_EQ(taps(), 1);
}

}  // namespace
}  // namespace korvel::core
