#include "driver/runtime/detection_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detection/fft_noise_detector.h"
#include "driver/runtime/block_assembler.h"
#include "driver/runtime/training_session.h"
#include "driver/runtime/training_session_slot.h"
#include "tests/support/audio/driver_sounds.h"
#include "tests/support/audio/signals.h"
#include "tests/support/audio/training_file_bytes.h"
#include "tests/support/os/child_process.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/scoped_env.h"
#include "tests/support/os/stderr_capture.h"
#include "tests/support/os/temp_dir.h"

namespace korvel::driver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = AudioRing::kBlockSamples;
constexpr std::chrono::milliseconds kTimeout{10000};
// With the default values a steady trained sound taps on its 21st block: the first starts the
// detection, twenty more make the 200 ms.
constexpr int kBlocksPerTap = 21;

// 1 kHz at 48 kHz: ten whole periods per block, so every block is the same.
const std::vector<float>& toneBlock() {
    static const std::vector<float> block = testing::sine(kBlock, 1000.0, 0.3, kRate);
    return block;
}

// What the runner published, with a gate that can hold the detection thread in its first
// report.
class PublishedStates {
  public:
    struct Entry {
        std::string name;
        std::optional<Clock::time_point> at;
    };

    DetectionRunner::StatePublisher publisher() {
        return [this](std::string name, std::optional<Clock::time_point> at) {
            std::unique_lock<std::mutex> lock(mutex_);
            entries_.push_back({std::move(name), at});
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
        };
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [&] { return entries_.size() >= count; });
    }
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const Entry& entry : entries()) {
            result.push_back(entry.name);
        }
        return result;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    bool held_ = false;
};

class DetectionRunnerTest : public ::testing::Test {
  protected:
    DetectionRunnerTest() : appData_("XDG_CONFIG_HOME", folder_.path().string()) {}

    void TearDown() override {
        states_.release();
        runner_.reset();
    }

    fs::path profilePath() const { return folder_ / "Korvel" / "training_data.bin"; }

    // A profile trained on the tone, written where the runner looks for it.
    void writeToneProfile(const fs::path& path) {
        fs::create_directories(path.parent_path());
        auto detector = detection::createFFTDetector(kRate, DetectionRunner::kFftSize);
        detector->startTraining();
        for (int i = 0; i < 100; ++i) {
            detector->addTrainingSample(toneBlock().data(), kBlock);
        }
        ASSERT_TRUE(detector->finishTraining());
        ASSERT_TRUE(detector->saveTrainingData(path));
    }

    DetectionRunner& makeRunner(
        std::uint32_t rate = kRate, DetectionConfig config = {},
        DetectionRunner::DetectorFactory factory = detection::createFFTDetector) {
        runner_ = std::make_unique<DetectionRunner>(ring_.get(), &queue_, rate, config,
                                                    states_.publisher(), &sessionSlot_,
                                                    std::move(factory));
        return *runner_;
    }

    // As the capture callback does, but waiting for room instead of dropping.
    void feed(const std::vector<float>& block, int times = 1) {
        for (int i = 0; i < times; ++i) {
            while (ring_->writeIndex.load() - ring_->readIndex.load() >= AudioRing::kSlots) {
                std::this_thread::yield();
            }
            ASSERT_FALSE(ring_->push(block.data(), block.size()));
            runner_->NotifyAudio();
        }
    }

    // Returns once every block fed so far has been taken and fully processed: a reload request
    // is handled at the start of the pass after the one that took the last block, and its
    // warning line shows that this pass has begun.
    void settle() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (ring_->readIndex.load() != ring_->writeIndex.load()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ring was not drained";
            std::this_thread::yield();
        }
        const fs::path marker = folder_ / ("pass-" + std::to_string(++passes_) + ".bin");
        runner_->reloadTrainingDataAsync(marker);
        ASSERT_TRUE(err_.waitFor("loadTrainingData failed for " + marker.string(), kTimeout));
    }

    std::size_t takeTaps() {
        std::size_t taps = 0;
        while (queue_.tryPop()) {
            ++taps;
        }
        return taps;
    }

    testing::TempDir folder_;
    testing::ScopedEnv appData_;
    testing::StderrCapture err_;  // the driver log without a runtime
    testing::LogCapture log_;
    std::unique_ptr<AudioRing> ring_ = std::make_unique<AudioRing>();
    TapCommandQueue queue_;
    TrainingSessionSlot sessionSlot_{detection::steadyClockNow};
    PublishedStates states_;
    int passes_ = 0;
    std::unique_ptr<DetectionRunner> runner_;
};

TEST_F(DetectionRunnerTest, StartsRunsAndStops) {
    writeToneProfile(profilePath());
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    EXPECT_TRUE(runner.IsRunning());
    ASSERT_TRUE(states_.waitForCount(1));
    EXPECT_EQ(states_.names(), std::vector<std::string>{"idle"}) << "the first pass reports";
    EXPECT_FALSE(states_.entries()[0].at.has_value());

    EXPECT_TRUE(runner.Start()) << "a second Start only reports";
    runner.Stop();
    EXPECT_FALSE(runner.IsRunning());
    runner.Stop();
    const std::string text = err_.text();
    EXPECT_NE(text.find("[Korvel Driver] Korvel detection: loaded training profile from " +
                        profilePath().string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Korvel detection: thread spawned (sampleRate=48000, fftSize=2048)\n"),
              std::string::npos);
    EXPECT_EQ(err_.count("Korvel detection: Start called while already running\n"), 1u);
    EXPECT_NE(text.find("Korvel detection: thread exiting cleanly (triggers=0)\n"),
              std::string::npos);
    EXPECT_EQ(err_.count("Korvel detection: thread joined cleanly\n"), 1u) << "once for two Stops";
}

// A pass reports the state only when it differs from the last report: passes that find no
// blocks, and passes whose blocks keep a detection going, publish nothing more.
TEST_F(DetectionRunnerTest, EachStateIsPublishedOnceWhileItLasts) {
    writeToneProfile(profilePath());
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    ASSERT_TRUE(states_.waitForCount(1));
    for (int pass = 0; pass < 3; ++pass) {
        settle();
    }
    EXPECT_EQ(states_.names(), std::vector<std::string>{"idle"}) << "passes without blocks";

    // Fewer blocks than a tap needs, one per pass: the detection starts and goes on.
    for (int block = 0; block < kBlocksPerTap / 2; ++block) {
        feed(toneBlock());
        settle();
    }
    runner.Stop();  // every pass has finished its report
    EXPECT_EQ(states_.names(), (std::vector<std::string>{"idle", "detecting"}));
    EXPECT_EQ(takeTaps(), 0u);
}

TEST_F(DetectionRunnerTest, StopAndPauseBeforeStartDoNothing) {
    DetectionRunner& runner = makeRunner();
    runner.Pause();
    runner.Resume();
    runner.Stop();
    EXPECT_FALSE(runner.IsRunning());
    EXPECT_EQ(err_.text(), "");
}

TEST_F(DetectionRunnerTest, WithoutADetectorStartFails) {
    DetectionRunner& runner =
        makeRunner(kRate, {}, [](std::uint32_t, std::size_t) { return nullptr; });
    EXPECT_FALSE(runner.Start());
    EXPECT_FALSE(runner.IsRunning());
    EXPECT_EQ(err_.text(),
              "[Korvel Driver] Korvel detection: createFFTDetector returned null - Start failed\n");
}

// The profile comes from the roaming application-data folder only; without one, or with no
// usable file there, detection starts inert.
TEST_F(DetectionRunnerTest, FindsTheProfileInTheRoamingAppDataFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string profile;  // "" none, "tone", or raw bytes
        std::string expected;
    };
    const std::string path = profilePath().string();
    const Case cases[] = {
        {"present", folder_.path().string(), std::nullopt, "tone",
         "Korvel detection: loaded training profile from " + path + "\n"},
        {"absent", folder_.path().string(), std::nullopt, "",
         "Korvel detection: profile file does not exist at " + path +
             " - detection inert until valid profile\n"},
        {"unreadable", folder_.path().string(), std::nullopt, "not a profile",
         "Korvel detection: loadTrainingData failed for " + path +
             " - detection inert until valid profile\n"},
        {"no folder", std::nullopt, std::nullopt, "tone",
         "Korvel detection: SHGetKnownFolderPath(FOLDERID_RoamingAppData) failed "
         "(hr=0x80004005) - no profile load attempted (detection inert)\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder_ / "Korvel");
        if (c.profile == "tone") {
            writeToneProfile(profilePath());
        } else if (!c.profile.empty()) {
            fs::create_directories(profilePath().parent_path());
            testing::writeFile(profilePath(), c.profile);
        }
        testing::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        testing::ScopedEnv home("HOME", c.home);
        testing::StderrCapture err;
        DetectionRunner& runner = makeRunner();
        EXPECT_TRUE(runner.Start()) << c.name;
        runner.Stop();
        EXPECT_NE(err.text().find(c.expected), std::string::npos) << c.name << "\n" << err.text();
    }
}

// A file the driver may not look at counts as absent instead of ending the process.
TEST_F(DetectionRunnerTest, ADeniedProfileCountsAsAbsent) {
    writeToneProfile(profilePath());
    fs::permissions(folder_.path(), fs::perms::others_exec, fs::perm_options::add);
    ::chmod((folder_ / "Korvel").c_str(), 0700);
    const int code = testing::exitCodeInChild([this] {
        if (!testing::dropToNobody()) {
            return 99;
        }
        std::error_code error;
        if (fs::exists(profilePath(), error) || error != std::errc::permission_denied) {
            return 98;
        }
        DetectionRunner& runner = makeRunner();
        const bool started = runner.Start();
        runner.Stop();
        return started ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(err_.text().find("Korvel detection: profile file does not exist at " +
                               profilePath().string() + " - detection inert until valid profile\n"),
              std::string::npos)
        << err_.text();
}

// Without any configuration change, as the driver runs it, a tap is pushed, counted and
// published with its time, so that the driver state learns when it fired.
TEST_F(DetectionRunnerTest, ATapPushesOneCommandAndPublishesItsTime) {
    writeToneProfile(profilePath());
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    const auto before = Clock::now();
    feed(toneBlock(), kBlocksPerTap);
    ASSERT_TRUE(err_.waitFor("Korvel detection: TapCommand pushed (n=1)\n", kTimeout));
    settle();
    const auto after = Clock::now();
    EXPECT_EQ(takeTaps(), 1u);
    EXPECT_EQ(err_.count("TapCommand pushed"), 1u);
    EXPECT_EQ(states_.names().front(), "idle");
    std::vector<Clock::time_point> times;
    for (const auto& entry : states_.entries()) {
        if (entry.at) {
            EXPECT_EQ(entry.name, "triggered");
            times.push_back(*entry.at);
        }
    }
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GE(times[0], before);
    EXPECT_LE(times[0], after);
    runner.Stop();
    EXPECT_NE(err_.text().find("thread exiting cleanly (triggers=1)"), std::string::npos);
}

TEST_F(DetectionRunnerTest, AfterAConfigurationChangeEachTapPublishesItsTime) {
    writeToneProfile(profilePath());
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    const auto before = Clock::now();
    runner.UpdateConfig(std::make_shared<const DetectionConfig>());
    settle();
    // Two taps: 21 blocks, the cooldown of 100 blocks, then another detection.
    feed(toneBlock(), 150);
    ASSERT_TRUE(err_.waitFor("Korvel detection: TapCommand pushed (n=2)\n", kTimeout));
    settle();
    std::vector<Clock::time_point> times;
    for (const auto& entry : states_.entries()) {
        if (entry.at) {
            EXPECT_EQ(entry.name, "triggered");
            times.push_back(*entry.at);
        }
    }
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[0], before);
    EXPECT_LE(times[0], times[1]);
    EXPECT_EQ(takeTaps(), 2u);
}

TEST_F(DetectionRunnerTest, AnUnreachableThresholdFromUpdateConfigStopsTaps) {
    writeToneProfile(profilePath());
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    DetectionConfig strict;
    strict.threshold = 2.0f;
    runner.UpdateConfig(std::make_shared<const DetectionConfig>(strict));
    EXPECT_FLOAT_EQ(runner.currentConfig()->threshold, 2.0f);
    settle();
    feed(toneBlock(), 3 * kBlocksPerTap);
    settle();
    EXPECT_EQ(takeTaps(), 0u);
}

// A block's duration is its sample count over the rate, in whole milliseconds, with what is
// left of a millisecond carried into the next block: the tap comes on the block that makes
// 200 ms.
TEST_F(DetectionRunnerTest, BlocksAdvanceTheStateMachineByTheirDuration) {
    writeToneProfile(profilePath());
    struct Case {
        std::uint32_t rate;
        int blocksToTap;
    };
    const Case cases[] = {
        {48000, kBlocksPerTap},      // 10 ms each
        {44100, kBlocksPerTap - 1},  // 10.88 ms each: 19 more make 207 ms, not 19 × 10
        {0, 2},                      // counted at rate 1: 480 s each
    };
    for (const Case& c : cases) {
        DetectionRunner& runner = makeRunner(c.rate);
        ASSERT_TRUE(runner.Start());
        feed(toneBlock(), c.blocksToTap - 1);
        settle();
        EXPECT_EQ(takeTaps(), 0u) << c.rate;
        feed(toneBlock());
        settle();
        EXPECT_EQ(takeTaps(), 1u) << c.rate;
        runner.Stop();
    }
}

TEST_F(DetectionRunnerTest, APausedRunnerDiscardsBlocks) {
    writeToneProfile(profilePath());
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    runner.Resume();
    runner.Pause();
    runner.Pause();
    settle();
    feed(toneBlock(), 3 * kBlocksPerTap);
    settle();
    EXPECT_EQ(takeTaps(), 0u);
    EXPECT_FALSE(ring_->hasData()) << "the blocks were taken";
    runner.Resume();
    runner.Resume();
    feed(toneBlock(), kBlocksPerTap);
    settle();
    EXPECT_EQ(takeTaps(), 1u);
    runner.Stop();
    runner.Pause();
    runner.Resume();
    EXPECT_EQ(err_.count("Korvel detection: paused\n"), 1u);
    EXPECT_EQ(err_.count("Korvel detection: resumed\n"), 1u);
}

TEST_F(DetectionRunnerTest, OnlyTheLastOfTwoReloadRequestsIsLoaded) {
    writeToneProfile(profilePath());
    const fs::path first = folder_ / "first.bin";
    const fs::path second = folder_ / "second.bin";
    writeToneProfile(first);
    writeToneProfile(second);
    DetectionRunner& runner = makeRunner();
    states_.hold();  // the thread waits in its first report, after that pass's reload step
    ASSERT_TRUE(runner.Start());
    ASSERT_TRUE(states_.waitForCount(1));
    runner.reloadTrainingDataAsync(first);
    runner.reloadTrainingDataAsync(second);
    states_.release();
    ASSERT_TRUE(err_.waitFor("Korvel detection: reloaded training profile from " + second.string() +
                                 " (D-24 in-memory swap)\n",
                             kTimeout));
    settle();
    EXPECT_EQ(err_.count(first.string()), 0u);
}

TEST_F(DetectionRunnerTest, AFailedReloadKeepsTheProfileInUse) {
    writeToneProfile(profilePath());
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    const fs::path missing = folder_ / "missing.bin";
    runner.reloadTrainingDataAsync(missing);
    ASSERT_TRUE(
        err_.waitFor("Korvel detection: WARNING - reloadTrainingDataAsync "
                     "loadTrainingData failed for " +
                         missing.string() + "; detector retains prior profile\n",
                     kTimeout));
    feed(toneBlock(), kBlocksPerTap);
    settle();
    EXPECT_EQ(takeTaps(), 1u);
}

TEST_F(DetectionRunnerTest, AReloadedProfileMakesDetectionWork) {
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    feed(toneBlock(), 2 * kBlocksPerTap);
    settle();
    EXPECT_EQ(takeTaps(), 0u) << "without a profile nothing taps";
    writeToneProfile(profilePath());
    runner.reloadTrainingDataAsync(profilePath());
    feed(toneBlock(), kBlocksPerTap);
    settle();
    EXPECT_EQ(takeTaps(), 1u);
}

// While a training session exists, the blocks train it and nothing taps.
TEST_F(DetectionRunnerTest, DuringTrainingBlocksGoToTheSession) {
    writeToneProfile(profilePath());
    DetectionRunner& runner = makeRunner();
    ASSERT_TRUE(runner.Start());
    ASSERT_EQ(sessionSlot_.startTrainingSession(kRate, DetectionRunner::kFftSize),
              TrainingStartOutcome::Started);
    const std::shared_ptr<TrainingSession> session = sessionSlot_.trainingSession();
    settle();
    feed(toneBlock(), 150);
    settle();
    EXPECT_EQ(takeTaps(), 0u);
    EXPECT_EQ(session->samplesCollected(), 100u) << "a computed session takes no more";
    EXPECT_EQ(session->state(), TrainingSessionState::Ready) << "computed on the detection thread";

    sessionSlot_.resetTrainingSession(session);
    settle();
    feed(toneBlock(), kBlocksPerTap);
    settle();
    EXPECT_EQ(takeTaps(), 1u) << "detection resumes once the session is gone";
}

// The sensitivity applied at Start replaces the correlation threshold stored in the profile;
// a reload keeps the stored one.
TEST_F(DetectionRunnerTest, TheStartSensitivityOverridesTheStoredCorrelationThreshold) {
    testing::TrainingFileFields fields;
    fields.correlationThreshold = 0.9f;
    fields.values = std::vector<float>(1025, 0.03f);
    fs::create_directories(profilePath().parent_path());
    testing::writeFile(profilePath(), testing::trainingFileBytes(fields));

    detection::INoiseDetector* detector = nullptr;
    DetectionRunner& runner = makeRunner(kRate, {}, [&detector](std::uint32_t rate, std::size_t n) {
        auto made = detection::createFFTDetector(rate, n);
        detector = made.get();
        return made;
    });
    ASSERT_TRUE(runner.Start());
    ASSERT_NE(detector, nullptr);
    EXPECT_FLOAT_EQ(detector->getProfile().correlationThreshold, 0.45f);

    log_.clear();
    runner.reloadTrainingDataAsync(profilePath());
    // The detector's own log line is written after its profile changed.
    ASSERT_TRUE(log_.waitFor("Loaded training data from", kTimeout));
    EXPECT_FLOAT_EQ(detector->getProfile().correlationThreshold, 0.9f);
}

// Packets of the sizes that capture devices deliver, as the capture callback queues them: the
// detection thread sees the same sound, cut into the blocks of BlockAssembler.
class DetectionRunnerPacketTest : public DetectionRunnerTest {
  protected:
    struct Packets {
        const char* name;
        std::uint32_t rate;
        std::vector<std::size_t> sizes;
    };

    // A runner on an empty ring whose every tap reports the block it came on.
    DetectionRunner& makeRecordingRunner(std::uint32_t rate) {
        runner_.reset();
        ring_ = std::make_unique<AudioRing>();
        blockEnds_.clear();
        tapBlocks_.clear();
        runner_ = std::make_unique<DetectionRunner>(
            ring_.get(), &queue_, rate, DetectionConfig{},
            [this](const std::string&, std::optional<Clock::time_point> at) {
                if (at) {
                    // On the detection thread, inside the tap's block: the ring's read index has
                    // just passed it.
                    std::lock_guard<std::mutex> lock(tapsMutex_);
                    tapBlocks_.push_back(ring_->readIndex.load() - 1);
                }
            },
            &sessionSlot_);
        return *runner_;
    }

    // A profile trained on the hum in 10 ms blocks at the rate, where the runner looks for it.
    void writeTrainedProfile(std::uint32_t rate) {
        fs::create_directories(profilePath().parent_path());
        auto detector = detection::createFFTDetector(rate, DetectionRunner::kFftSize);
        detector->startTraining();
        const std::vector<float> sound = testing::trainedHum(1000ms, rate);
        const std::size_t block = rate / 100;
        for (std::size_t at = 0; at + block <= sound.size(); at += block) {
            detector->addTrainingSample(sound.data() + at, block);
        }
        ASSERT_TRUE(detector->finishTraining());
        ASSERT_TRUE(detector->saveTrainingData(profilePath()));
    }

    // As the capture callback does, at the capture's rate, but waiting for room instead of
    // dropping; notes where in the sound each block ends.
    void feedPackets(const std::vector<float>& sound, const Packets& packets) {
        BlockAssembler assembler(*ring_, packets.rate);
        std::size_t fed = 0;
        for (const std::vector<float>& packet : testing::packetsOf(sound, packets.sizes)) {
            // A packet of up to three blocks, with what is carried, makes at most four.
            while (ring_->writeIndex.load() - ring_->readIndex.load() > AudioRing::kSlots - 4) {
                std::this_thread::yield();
            }
            const std::uint64_t first = ring_->writeIndex.load();
            const BlockAssembler::PushResult pushed = assembler.push(packet.data(), packet.size());
            ASSERT_EQ(pushed.dropped, 0u);
            for (std::uint64_t w = first; w < first + pushed.queued; ++w) {
                fed += ring_->counts[w % AudioRing::kSlots];
                blockEnds_.push_back(fed);
            }
            if (pushed.queued != 0) {
                runner_->NotifyAudio();
            }
        }
    }

    // When each tap came, in seconds of the sound: at the end of its block.
    std::vector<double> tapTimes(std::uint32_t rate) {
        std::lock_guard<std::mutex> lock(tapsMutex_);
        std::vector<double> times;
        for (const std::uint64_t block : tapBlocks_) {
            times.push_back(static_cast<double>(blockEnds_.at(block)) / rate);
        }
        return times;
    }

    // A session with three appearances of the hum, played as the packets.
    std::vector<double> tapsOfASession(const Packets& packets) {
        writeTrainedProfile(packets.rate);
        DetectionRunner& runner = makeRecordingRunner(packets.rate);
        EXPECT_TRUE(runner.Start());
        runner.UpdateConfig(std::make_shared<const DetectionConfig>());  // taps report
        settle();
        std::mt19937 random(20240301);
        feedPackets(testing::sessionSound(3, random, packets.rate, testing::trainedHum).samples,
                    packets);
        settle();
        runner.Stop();
        return tapTimes(packets.rate);
    }

    // The profile that a training session computes from the trained sound, played as the
    // packets at their rate, with a slow swell and a hiss so that every block differs from the
    // others.
    detection::TrainingProfile trainedProfile(const Packets& packets) {
        std::vector<float> sound = testing::trainedSound(1300ms, packets.rate);
        std::mt19937 random(7);
        const std::vector<float> hiss = testing::whiteNoise(sound.size(), 0.005, random);
        for (std::size_t i = 0; i < sound.size(); ++i) {
            const float swell = 0.5f + static_cast<float>(i) / static_cast<float>(sound.size());
            sound[i] = sound[i] * swell + hiss[i];
        }
        DetectionRunner& runner = makeRecordingRunner(packets.rate);
        EXPECT_TRUE(runner.Start());
        EXPECT_EQ(sessionSlot_.startTrainingSession(packets.rate, DetectionRunner::kFftSize),
                  TrainingStartOutcome::Started);
        const std::shared_ptr<TrainingSession> session = sessionSlot_.trainingSession();
        settle();
        feedPackets(sound, packets);
        settle();
        runner.Stop();
        EXPECT_EQ(session->state(), TrainingSessionState::Ready);
        detection::TrainingProfile profile = session->detector() != nullptr
                                                 ? session->detector()->getProfile()
                                                 : detection::TrainingProfile{};
        sessionSlot_.resetTrainingSession(session);
        return profile;
    }

    std::mutex tapsMutex_;
    std::vector<std::uint64_t> tapBlocks_;  // guarded by tapsMutex_
    std::vector<std::size_t> blockEnds_;    // the producer's: the test thread's
};

// The trained hum taps once per appearance, within one block of when it taps with 10 ms packets
// at 48 kHz, whatever packets the device delivers.
TEST_F(DetectionRunnerPacketTest, TapsComeAtTheSameTimesWhateverThePacketSize) {
    const std::vector<double> expected = tapsOfASession({"480", kRate, {480}});
    ASSERT_EQ(expected.size(), 3u);
    const Packets cases[] = {
        {"441 at 44.1 kHz", 44100, {441}},
        {"160 at 16 kHz", 16000, {160}},
        {"512", kRate, {512}},
        {"960", kRate, {960}},
        {"256", kRate, {256}},
        {"240", kRate, {240}},
        {"160", kRate, {160}},
        {"128", kRate, {128}},
        {"a varying mix with short packets alone", kRate, testing::kVaryingPacketSizes},
    };
    for (const Packets& c : cases) {
        const std::vector<double> taps = tapsOfASession(c);
        ASSERT_EQ(taps.size(), expected.size()) << c.name;
        for (std::size_t i = 0; i < taps.size(); ++i) {
            EXPECT_NEAR(taps[i], expected[i], 0.010) << c.name << ", tap " << i;
        }
        EXPECT_EQ(ring_->drops(), 0u) << c.name;
    }
}

// Training sees the same blocks, and so computes the same profile, whether the device delivers
// 10 ms packets, longer ones or shorter ones.
TEST_F(DetectionRunnerPacketTest, TrainingGivesTheSameProfileWhateverThePacketSize) {
    const detection::TrainingProfile expected = trainedProfile({"480", kRate, {480}});
    ASSERT_EQ(expected.spectrum.size(), DetectionRunner::kFftSize / 2 + 1);
    const Packets cases[] = {
        {"512", kRate, {512}},
        {"960", kRate, {960}},
        {"a longer mix", kRate, {512, 960, 1024}},
        {"240", kRate, {240}},
        {"160", kRate, {160}},
        {"128", kRate, {128}},
        {"a varying mix with short packets alone", kRate, testing::kVaryingPacketSizes},
    };
    for (const Packets& c : cases) {
        const detection::TrainingProfile profile = trainedProfile(c);
        ASSERT_EQ(profile.spectrum.size(), expected.spectrum.size()) << c.name;
        for (std::size_t i = 0; i < profile.spectrum.size(); ++i) {
            EXPECT_FLOAT_EQ(profile.spectrum[i], expected.spectrum[i]) << c.name << ", bin " << i;
        }
        EXPECT_FLOAT_EQ(profile.energyThreshold, expected.energyThreshold) << c.name;
    }
}

}  // namespace
}  // namespace korvel::driver
