#include "driver/device_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "driver/training_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/signals.h"
#include "tests/support/thread_barrier.h"

namespace korvel::driver {
namespace {

using testing::LogCapture;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kFft = 2048;

std::size_t countContaining(const LogCapture& log, std::string_view fragment) {
    std::size_t count = 0;
    for (const auto& message : log.messages()) {
        count += message.text.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST(DeviceProviderTest, AnswersTheRuntimesQuestionsBeforeInit) {
    DeviceProvider provider;
    const char* const* versions = provider.GetInterfaceVersions();
    ASSERT_NE(versions, nullptr);
    EXPECT_STREQ(versions[0], "IServerTrackedDeviceProvider_004");
    EXPECT_EQ(versions[1], nullptr);
    EXPECT_EQ(versions, kProviderInterfaceVersions);
    EXPECT_FALSE(provider.ShouldBlockStandbyMode());
    EXPECT_FALSE(provider.trainingActiveFlag().load());
    EXPECT_EQ(provider.trainingSession(), nullptr);
}

TEST(DeviceProviderSessionSlotTest, OnlyOneSessionAtATime) {
    LogCapture log;
    DeviceProvider provider;
    ASSERT_TRUE(provider.startTrainingSession(kRate, kFft));
    const std::shared_ptr<TrainingSession> first = provider.trainingSession();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(provider.trainingActiveFlag().load());
    EXPECT_EQ(countContaining(log,
                              "DeviceProvider: training session started (sampleRate=48000, "
                              "fftSize=2048)"),
              1u);

    log.clear();
    EXPECT_FALSE(provider.startTrainingSession(44100, 1024));
    EXPECT_TRUE(log.messages().empty()) << "a refused start logs nothing";
    EXPECT_EQ(provider.trainingSession(), first);

    first->cancel();
    EXPECT_FALSE(provider.startTrainingSession(kRate, kFft)) << "whatever the session's state";
}

TEST(DeviceProviderSessionSlotTest, AResetEmptiesTheSlotForANewStart) {
    LogCapture log;
    DeviceProvider provider;
    provider.resetTrainingSession();
    EXPECT_FALSE(provider.trainingActiveFlag().load());
    EXPECT_TRUE(log.messages().empty()) << "a reset without a session logs nothing";

    ASSERT_TRUE(provider.startTrainingSession(kRate, kFft));
    provider.resetTrainingSession();
    EXPECT_EQ(provider.trainingSession(), nullptr);
    EXPECT_FALSE(provider.trainingActiveFlag().load());
    EXPECT_EQ(countContaining(log, "DeviceProvider: training session reset"), 1u);
    EXPECT_EQ(countContaining(log, "TrainingSession: torn down"), 1u);

    EXPECT_TRUE(provider.startTrainingSession(kRate, kFft));
    EXPECT_TRUE(provider.trainingActiveFlag().load());
}

// Reads the training flag at the moment each reset step logs: after the session is taken out,
// and when it is destroyed.
class FlagWitness : public common::ILogger {
  public:
    explicit FlagWitness(const DeviceProvider& provider) : provider_(provider) {}
    void log(common::LogLevel, std::string_view message) override {
        if (message.find("training session reset") != std::string_view::npos ||
            message.find("torn down") != std::string_view::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(provider_.trainingActiveFlag().load(std::memory_order_acquire));
        }
    }
    void setLevel(common::LogLevel) override {}
    common::LogLevel getLevel() const override { return common::LogLevel::Trace; }
    std::vector<bool> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    const DeviceProvider& provider_;
    mutable std::mutex mutex_;
    std::vector<bool> seen_;
};

TEST(DeviceProviderSessionSlotTest, TheFlagIsClearBeforeTheSessionGoes) {
    DeviceProvider provider;
    auto witness = std::make_shared<FlagWitness>(provider);
    const std::shared_ptr<common::ILogger> previous = common::getLogger();
    common::setLogger(witness);
    ASSERT_TRUE(provider.startTrainingSession(kRate, kFft));
    provider.resetTrainingSession();
    ASSERT_TRUE(provider.startTrainingSession(kRate, kFft));
    provider.resetTrainingSession(provider.trainingSession());
    common::setLogger(previous);
    EXPECT_EQ(witness->seen(), (std::vector<bool>{false, false, false, false}));
}

TEST(DeviceProviderSessionSlotTest, AStaleResetLeavesTheNewerSession) {
    LogCapture log;
    DeviceProvider provider;
    ASSERT_TRUE(provider.startTrainingSession(kRate, kFft));
    const std::shared_ptr<TrainingSession> examined = provider.trainingSession();
    provider.resetTrainingSession(examined);
    EXPECT_EQ(provider.trainingSession(), nullptr);
    EXPECT_FALSE(provider.trainingActiveFlag().load());

    // Another request starts a newer session before a late reset of the old one arrives.
    ASSERT_TRUE(provider.startTrainingSession(kRate, kFft));
    const std::shared_ptr<TrainingSession> newer = provider.trainingSession();
    log.clear();
    provider.resetTrainingSession(examined);
    EXPECT_EQ(provider.trainingSession(), newer);
    EXPECT_TRUE(provider.trainingActiveFlag().load());
    EXPECT_EQ(countContaining(log, "DeviceProvider: training session reset"), 0u);

    provider.resetTrainingSession(nullptr);
    EXPECT_EQ(provider.trainingSession(), newer) << "a caller that saw no session removes none";
    provider.resetTrainingSession(newer);
    EXPECT_EQ(provider.trainingSession(), nullptr);
}

TEST(DeviceProviderSessionSlotTest, AHeldSessionOutlivesItsReset) {
    LogCapture log;
    DeviceProvider provider;
    ASSERT_TRUE(provider.startTrainingSession(kRate, kFft));
    std::shared_ptr<TrainingSession> held = provider.trainingSession();
    provider.resetTrainingSession();
    EXPECT_EQ(countContaining(log, "TrainingSession: torn down"), 0u);
    const std::vector<float> block = testing::sine(480, 1000.0, 0.3, kRate);
    EXPECT_TRUE(held->addSample(block.data(), block.size()));
    held.reset();
    EXPECT_EQ(countContaining(log, "TrainingSession: torn down (samples_collected=1, state=0)"),
              1u);
}

// A detection thread feeds whatever session the slot hands out while HTTP threads start,
// inspect and reset sessions, stale resets included. Between rounds the flag must say whether
// the slot holds a session.
TEST(DeviceProviderSessionSlotTest, SessionsInUseWhileOthersResetThem) {
    LogCapture log;  // installed before the threads, removed after them
    DeviceProvider provider;
    constexpr int kHttpThreads = 3;
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::thread detection([&] {
        const std::vector<float> block = testing::sine(480, 1000.0, 0.3, kRate);
        while (!done.load()) {
            if (!provider.trainingActiveFlag().load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            if (const auto session = provider.trainingSession()) {
                session->addSample(block.data(), block.size());
                session->tryAutoCompute();
                session->status();
            }
        }
    });
    testing::ThreadBarrier round(kHttpThreads + 1);
    std::vector<std::thread> http;
    http.reserve(kHttpThreads);
    for (int t = 0; t < kHttpThreads; ++t) {
        http.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                provider.startTrainingSession(kRate, 512);
                const auto examined = provider.trainingSession();
                if (examined) {
                    examined->status();
                    examined->checkTimeout(std::chrono::steady_clock::now());
                }
                if ((i + t) % 3 == 0) {
                    provider.resetTrainingSession();
                } else if ((i + t) % 3 == 1) {
                    provider.resetTrainingSession(examined);
                }
                round.arriveAndWait();
                round.arriveAndWait();
            }
        });
    }
    int mismatches = 0;
    for (int i = 0; i < kRounds; ++i) {
        round.arriveAndWait();
        const bool active = provider.trainingActiveFlag().load();
        mismatches += active == (provider.trainingSession() != nullptr) ? 0 : 1;
        round.arriveAndWait();
    }
    for (auto& thread : http) {
        thread.join();
    }
    done = true;
    detection.join();
    EXPECT_EQ(mismatches, 0) << "the flag disagreed with the slot";
    provider.resetTrainingSession();
    EXPECT_EQ(countContaining(log, "TrainingSession: started"),
              countContaining(log, "TrainingSession: torn down"));
}

}  // namespace
}  // namespace korvel::driver
