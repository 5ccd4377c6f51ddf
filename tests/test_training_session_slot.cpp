/*
 * Exercises TrainingSessionSlot, which holds at most one shared TrainingSession together with an
 * atomic flag that tells the detection thread whether a session is present. startTrainingSession
 * fills an empty slot and reports Started, SessionPresent or NotMade. resetTrainingSession empties
 * the slot, either unconditionally or only when it still holds the session the caller examined.
 * The tests check the log line of each step, that the flag is cleared before a removed session is
 * destroyed, and that a session kept by another holder outlives its removal. They also check that
 * the flag and the slot agree while several threads start and reset sessions.
 */
#include "driver/runtime/training_session_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "driver/runtime/training_session.h"
#include "tests/support/audio/signals.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/thread_barrier.h"

namespace korvel::driver {
namespace {

using testing::LogCapture;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kFft = 2048;
constexpr TrainingStartOutcome kStarted = TrainingStartOutcome::Started;

TEST(TrainingSessionSlotTest, OnlyOneSessionAtATime) {
    LogCapture log;
    // The slot is built with a clock function; no test here depends on its time passing.
    TrainingSessionSlot slot(detection::steadyClockNow);
    ASSERT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    // The handed-out pointer is shared, so the test keeps this session alive independently of the
    // slot.
    const std::shared_ptr<TrainingSession> first = slot.trainingSession();
    ASSERT_NE(first, nullptr);
    // The flag is set once a session is stored.
    EXPECT_TRUE(slot.trainingActiveFlag().load());
    EXPECT_EQ(log.count("DeviceProvider: training session started (sampleRate=48000, "
                        "fftSize=2048)"),
              1u);

    log.clear();
    // A second start is refused while the first session is held, even with a different rate and
    // FFT size, and it leaves the log empty.
    EXPECT_EQ(slot.startTrainingSession(44100, 1024), TrainingStartOutcome::SessionPresent);
    EXPECT_TRUE(log.messages().empty()) << "a refused start logs nothing";
    EXPECT_EQ(slot.trainingSession(), first);

    // Cancelling does not free the slot; only a reset does.
    first->cancel();
    EXPECT_EQ(slot.startTrainingSession(kRate, kFft), TrainingStartOutcome::SessionPresent)
        << "whatever the session's state";
}

TEST(TrainingSessionSlotTest, AResetEmptiesTheSlotForANewStart) {
    LogCapture log;
    TrainingSessionSlot slot(detection::steadyClockNow);
    // Resetting an empty slot is harmless and logs nothing.
    slot.resetTrainingSession();
    EXPECT_FALSE(slot.trainingActiveFlag().load());
    EXPECT_TRUE(log.messages().empty()) << "a reset without a session logs nothing";

    ASSERT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    slot.resetTrainingSession();
    EXPECT_EQ(slot.trainingSession(), nullptr);
    EXPECT_FALSE(slot.trainingActiveFlag().load());
    // The test holds no other reference, so the reset destroys the session; its teardown line
    // confirms that.
    EXPECT_EQ(log.count("DeviceProvider: training session reset"), 1u);
    EXPECT_EQ(log.count("TrainingSession: torn down"), 1u);

    EXPECT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    EXPECT_TRUE(slot.trainingActiveFlag().load());
}

// A session that could never train is not kept: the slot stays empty for the next start.
TEST(TrainingSessionSlotTest, ASessionWhoseDetectorCannotBeMadeIsNotKept) {
    LogCapture log;
    TrainingSessionSlot slot(detection::steadyClockNow);
    // 1000 is not a power of two, so the session is built cancelled and without a detector. The
    // slot discards it and reports NotMade.
    EXPECT_EQ(slot.startTrainingSession(kRate, 1000), TrainingStartOutcome::NotMade);
    EXPECT_EQ(slot.trainingSession(), nullptr);
    EXPECT_FALSE(slot.trainingActiveFlag().load());
    // The session's own error comes before the slot's, so the slot judges the session only after
    // constructing it.
    EXPECT_EQ(log.texts(common::LogLevel::Error),
              (std::vector<std::string>{
                  "TrainingSession: cannot make a detector for fftSize=1000: FFT size must be a "
                  "power of 2",
                  "DeviceProvider: training session not started (sampleRate=48000, "
                  "fftSize=1000): no detector could be made",
              }));
    EXPECT_EQ(log.count("training session started"), 0u);
    // The discarded session is destroyed at once, still at 0 samples; its cancelled state appears
    // as 4.
    EXPECT_EQ(log.count("TrainingSession: torn down (samples_collected=0, state=4)"), 1u);

    EXPECT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    EXPECT_TRUE(slot.trainingActiveFlag().load());
}

// Reads the training flag at the moment each reset step logs: after the session is taken out,
// and when it is destroyed.
class FlagWitness : public common::ILogger {
  public:
    // Holds a reference to the slot, so the test restores the previous logger before the slot goes
    // away.
    explicit FlagWitness(const TrainingSessionSlot& slot) : slot_(slot) {}
    // Runs on whichever thread logs, inside the reset itself, so the flag is read at the exact
    // moment of each step.
    void log(common::LogLevel, std::string_view message) override {
        if (message.find("training session reset") != std::string_view::npos ||
            message.find("torn down") != std::string_view::npos) {
            // seen_ is guarded because log may run on another thread while the test reads seen().
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(slot_.trainingActiveFlag().load(std::memory_order_acquire));
        }
    }
    void setLevel(common::LogLevel) override {}
    common::LogLevel getLevel() const override { return common::LogLevel::Trace; }
    std::vector<bool> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    const TrainingSessionSlot& slot_;
    mutable std::mutex mutex_;
    std::vector<bool> seen_;
};

TEST(TrainingSessionSlotTest, TheFlagIsClearBeforeTheSessionGoes) {
    TrainingSessionSlot slot(detection::steadyClockNow);
    auto witness = std::make_shared<FlagWitness>(slot);
    const std::shared_ptr<common::ILogger> previous = common::getLogger();
    // Installing the witness globally routes both the slot's and the session's own log calls
    // through it.
    common::setLogger(witness);
    ASSERT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    slot.resetTrainingSession();
    ASSERT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    // One plain reset and one reset of the examined session. Each logs a reset line and a teardown
    // line, which gives four readings, and every one must find the flag already clear.
    slot.resetTrainingSession(slot.trainingSession());
    common::setLogger(previous);
    EXPECT_EQ(witness->seen(), (std::vector<bool>{false, false, false, false}));
}

TEST(TrainingSessionSlotTest, AStaleResetLeavesTheNewerSession) {
    LogCapture log;
    TrainingSessionSlot slot(detection::steadyClockNow);
    ASSERT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    const std::shared_ptr<TrainingSession> examined = slot.trainingSession();
    // The examined session is still the slot's, so this reset removes it.
    slot.resetTrainingSession(examined);
    EXPECT_EQ(slot.trainingSession(), nullptr);
    EXPECT_FALSE(slot.trainingActiveFlag().load());

    // Another request starts a newer session before a late reset of the old one arrives.
    ASSERT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    const std::shared_ptr<TrainingSession> newer = slot.trainingSession();
    log.clear();
    // The slot now holds a different session, so this stale reset does nothing, not even log.
    slot.resetTrainingSession(examined);
    EXPECT_EQ(slot.trainingSession(), newer);
    EXPECT_TRUE(slot.trainingActiveFlag().load());
    EXPECT_EQ(log.count("DeviceProvider: training session reset"), 0u);

    slot.resetTrainingSession(nullptr);
    EXPECT_EQ(slot.trainingSession(), newer) << "a caller that saw no session removes none";
    slot.resetTrainingSession(newer);
    EXPECT_EQ(slot.trainingSession(), nullptr);
}

TEST(TrainingSessionSlotTest, AHeldSessionOutlivesItsReset) {
    LogCapture log;
    TrainingSessionSlot slot(detection::steadyClockNow);
    ASSERT_EQ(slot.startTrainingSession(kRate, kFft), kStarted);
    // held keeps a second reference, so the reset takes the session out of the slot without
    // destroying it.
    std::shared_ptr<TrainingSession> held = slot.trainingSession();
    slot.resetTrainingSession();
    EXPECT_EQ(log.count("TrainingSession: torn down"), 0u);
    const std::vector<float> block = testing::sine(480, 1000.0, 0.3, kRate);
    // The removed session still works for whoever holds it.
    EXPECT_TRUE(held->addSample(block.data(), block.size()));
    held.reset();
    // Teardown happens when the last holder lets go: 1 sample, and state 0 for Collecting.
    EXPECT_EQ(log.count("TrainingSession: torn down (samples_collected=1, state=0)"), 1u);
}

// A detection thread feeds whatever session the slot hands out while HTTP threads start,
// inspect and reset sessions, stale resets included. Between rounds the flag must say whether
// the slot holds a session.
TEST(TrainingSessionSlotTest, SessionsInUseWhileOthersResetThem) {
    LogCapture log;  // installed before the threads, removed after them
    TrainingSessionSlot slot(detection::steadyClockNow);
    constexpr int kHttpThreads = 3;
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::thread detection([&] {
        const std::vector<float> block = testing::sine(480, 1000.0, 0.3, kRate);
        while (!done.load()) {
            // The flag is checked before the session is fetched. The session may still go between
            // the two reads, which the null check below covers.
            if (!slot.trainingActiveFlag().load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            // The shared pointer keeps the session alive for this iteration even if an HTTP thread
            // resets the slot meanwhile.
            if (const auto session = slot.trainingSession()) {
                session->addSample(block.data(), block.size());
                session->tryAutoCompute();
                session->status();
            }
        }
    });
    // Three HTTP threads plus the main thread meet at each barrier.
    testing::ThreadBarrier round(kHttpThreads + 1);
    std::vector<std::thread> http;
    http.reserve(kHttpThreads);
    for (int t = 0; t < kHttpThreads; ++t) {
        http.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Most of these starts are refused because another thread's session is present, so
                // the return is ignored; 512 is a usable FFT size.
                slot.startTrainingSession(kRate, 512);
                const auto examined = slot.trainingSession();
                if (examined) {
                    examined->status();
                    examined->checkTimeout(std::chrono::steady_clock::now());
                }
                // (i + t) % 3 picks a plain reset, a reset of the examined session (which may
                // already be stale), or no reset. In any one round the three threads take three
                // different branches.
                if ((i + t) % 3 == 0) {
                    slot.resetTrainingSession();
                } else if ((i + t) % 3 == 1) {
                    slot.resetTrainingSession(examined);
                }
                // The two barriers bracket the main thread's check: between them every HTTP thread
                // has finished its round and is parked.
                round.arriveAndWait();
                round.arriveAndWait();
            }
        });
    }
    int mismatches = 0;
    for (int i = 0; i < kRounds; ++i) {
        round.arriveAndWait();
        // With the HTTP threads parked and the detection thread only reading, the flag must match
        // whether the slot holds a session.
        const bool active = slot.trainingActiveFlag().load();
        mismatches += active == (slot.trainingSession() != nullptr) ? 0 : 1;
        round.arriveAndWait();
    }
    for (auto& thread : http) {
        thread.join();
    }
    done = true;
    detection.join();
    EXPECT_EQ(mismatches, 0) << "the flag disagreed with the slot";
    // Emptying the slot destroys the last session, so equal counts show that every session started
    // during the run was torn down.
    slot.resetTrainingSession();
    EXPECT_EQ(log.count("TrainingSession: started"), log.count("TrainingSession: torn down"));
}

}  // namespace
}  // namespace korvel::driver
