/*
 * Exercises TrainingSession, which gathers audio blocks into a detector in training mode, computes
 * a TrainingResult once 100 blocks are in, and moves between the Collecting, Ready, Finalized and
 * Cancelled states. Each test builds a session at 48 kHz with a 2048-point FFT and drives it with
 * a ManualClock, so the 30-second inactivity timeout is checked by advancing time rather than by
 * sleeping. Blocks are fed the way the detection thread feeds them, addSample followed by
 * tryAutoCompute. Other tests call compute, cancel, finalize, setSensitivity and saveDetector
 * directly or from a second thread. Log text is checked through LogCapture, so the exact message
 * strings are part of what these tests pin down.
 */
#include "driver/runtime/training_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "tests/support/audio/signals.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/manual_clock.h"
#include "tests/support/os/temp_dir.h"

namespace korvel::driver {
namespace {

using namespace std::chrono_literals;
using common::LogLevel;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::ManualClock;

// The 1025-bin profile checked later follows from kFft: 2048 / 2 + 1.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
// At 48 kHz, 480 samples are 10 ms of audio per block, so the 100 blocks of the target are one
// second.
constexpr std::size_t kBlock = 480;

std::vector<float> toneBlock(std::size_t index) {
    // The last argument grows by kBlock for each block index, so successive blocks are consecutive
    // stretches of one 1 kHz tone.
    return testing::sine(kBlock, 1000.0, 0.3, kRate, index * kBlock);
}

// Feeds blocks as the detection thread does: addSample, then tryAutoCompute.
bool feedTone(TrainingSession& session, std::size_t blocks) {
    // Only the result of the last tryAutoCompute is returned, so a caller learns whether the final
    // block triggered the compute, not whether an earlier one did.
    bool computed = false;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::vector<float> block = toneBlock(i);
        EXPECT_TRUE(session.addSample(block.data(), block.size())) << "block " << i;
        computed = session.tryAutoCompute();
    }
    return computed;
}

class TrainingSessionTest : public ::testing::Test {
  protected:
    // clock_.function() hands the session the fixture's ManualClock, so the session's time moves
    // only when a test calls clock_.advance.
    std::unique_ptr<TrainingSession> makeSession() {
        return std::make_unique<TrainingSession>(kRate, kFft, clock_.function());
    }
    // Feeds exactly the 100 blocks of the target, so the returned session is Ready, holds a result
    // and still has its detector.
    std::unique_ptr<TrainingSession> readySession() {
        auto session = makeSession();
        EXPECT_TRUE(feedTone(*session, 100));
        EXPECT_EQ(session->state(), TrainingSessionState::Ready);
        return session;
    }

    // Sessions are locals of each test body, so they are destroyed while this capture is still
    // installed and their teardown lines are caught.
    LogCapture log_;
    ManualClock clock_;
};

TEST_F(TrainingSessionTest, AFreshSessionCollects) {
    const auto session = makeSession();
    const TrainingSessionStatus status = session->status();
    EXPECT_EQ(status.samplesCollected, 0u);
    EXPECT_EQ(status.target, 100u);
    EXPECT_FALSE(status.result.has_value());
    EXPECT_EQ(status.state, TrainingSessionState::Collecting);
    EXPECT_FALSE(status.lastError.has_value());
    EXPECT_NE(session->detector(), nullptr);
    // A collecting session's detector is already in training mode.
    EXPECT_TRUE(session->detector()->isTraining());
    EXPECT_TRUE(
        log_.contains("TrainingSession: started (sampleRate=48000, fftSize=2048, target=100)"));
}

// An FFT size the analyser refuses, as an unvalidated config.json may hold, is a detector that
// could not be made: the session starts cancelled instead of throwing to its creator, and the
// log names the size and the analyser's reason.
TEST_F(TrainingSessionTest, AnUnusableFftSizeLeavesTheSessionCancelled) {
    struct Case {
        std::size_t fft;
        const char* error;
    };
    // 1000 and 3 fail the power-of-two check. 1 is 2^0 and passes it, so it fails later, when the
    // FFT configuration cannot be allocated.
    for (const auto& [fft, error] : {
             Case{1000,
                  "TrainingSession: cannot make a detector for fftSize=1000: FFT size must "
                  "be a power of 2"},
             Case{3,
                  "TrainingSession: cannot make a detector for fftSize=3: FFT size must be a "
                  "power of 2"},
             Case{1,
                  "TrainingSession: cannot make a detector for fftSize=1: Failed to allocate "
                  "KissFFT configuration"},
         }) {
        // Cleared each round so the ElementsAre check sees only this construction's error line.
        log_.clear();
        std::unique_ptr<TrainingSession> session;
        // The clock argument is left out, so the constructor's default clock is used; these checks
        // never depend on the time.
        ASSERT_NO_THROW(session = std::make_unique<TrainingSession>(kRate, fft)) << fft;
        const TrainingSessionStatus status = session->status();
        EXPECT_EQ(status.state, TrainingSessionState::Cancelled) << fft;
        EXPECT_EQ(status.lastError, "detector_construction_failed") << fft;
        EXPECT_EQ(session->detector(), nullptr) << fft;
        EXPECT_THAT(log_.texts(LogLevel::Error), ElementsAre(error)) << fft;
        const std::vector<float> block = toneBlock(0);
        // A session without a detector refuses every block.
        EXPECT_FALSE(session->addSample(block.data(), block.size())) << fft;
    }
}

TEST_F(TrainingSessionTest, TheHundredthBlockComputesTheResult) {
    auto session = makeSession();
    EXPECT_FALSE(feedTone(*session, 99)) << "the 99th block does not compute";
    EXPECT_EQ(session->state(), TrainingSessionState::Collecting);
    EXPECT_EQ(session->samplesCollected(), 99u);

    const std::vector<float> block = toneBlock(99);
    ASSERT_TRUE(session->addSample(block.data(), block.size()));
    // The 100th block reaches the target, so this tryAutoCompute runs the compute and returns
    // true.
    EXPECT_TRUE(session->tryAutoCompute());

    const TrainingSessionStatus status = session->status();
    EXPECT_EQ(status.state, TrainingSessionState::Ready);
    EXPECT_EQ(status.samplesCollected, 100u);
    ASSERT_TRUE(status.result.has_value());
    // 0.7 is the sensitivity a fresh result starts with; setSensitivity can change it later.
    EXPECT_FLOAT_EQ(status.result->sensitivity, 0.7f);
    EXPECT_GT(status.result->energyThreshold, 0.0f);
    EXPECT_EQ(status.result->profileBins, kFft / 2 + 1);
    EXPECT_FALSE(status.lastError.has_value());
    EXPECT_TRUE(
        log_.contains("TrainingSession: compute complete (sensitivity=0.7, energy_threshold="));
    EXPECT_TRUE(log_.contains(", profile_bins=1025)"));

    // compute runs only from Collecting, so a Ready session refuses with this message and keeps
    // its result.
    EXPECT_EQ(session->compute(), "compute: not in Collecting state");
    EXPECT_EQ(session->state(), TrainingSessionState::Ready) << "a second compute changes nothing";
    // The refusal is only returned; it is not stored in lastError.
    EXPECT_FALSE(session->lastError().has_value());
}

// The summary is the template's mean and its population (not sample) standard deviation.
TEST_F(TrainingSessionTest, TheResultSummarisesTheTrainedTemplate) {
    auto session = readySession();
    // The expected mean and deviation are recomputed in double from the detector's stored spectrum
    // and compared after narrowing to float.
    const std::vector<float>& spectrum = session->detector()->getProfile().spectrum;
    double sum = 0.0;
    for (const float value : spectrum) {
        sum += value;
    }
    const double mean = sum / static_cast<double>(spectrum.size());
    double squares = 0.0;
    for (const float value : spectrum) {
        squares += (value - mean) * (value - mean);
    }
    const auto result = session->result();
    ASSERT_TRUE(result.has_value());
    EXPECT_FLOAT_EQ(result->mean, static_cast<float>(mean));
    EXPECT_FLOAT_EQ(result->stddev,
                    static_cast<float>(std::sqrt(squares / static_cast<double>(spectrum.size()))));
    EXPECT_FLOAT_EQ(result->energyThreshold, session->detector()->getProfile().energyThreshold);
}

TEST_F(TrainingSessionTest, SilentBlocksCountButCannotMakeAProfile) {
    auto session = makeSession();
    const std::vector<float> silence(kBlock, 0.0f);
    // Silent blocks are accepted and counted like any other block; only the compute at the target
    // rejects them.
    for (int i = 0; i < 99; ++i) {
        ASSERT_TRUE(session->addSample(silence.data(), silence.size()));
        ASSERT_FALSE(session->tryAutoCompute());
    }
    ASSERT_TRUE(session->addSample(silence.data(), silence.size()));
    // The 100th silent block reaches the target, but finishTraining refuses the data, so the
    // session cancels instead of becoming Ready and releases its detector.
    EXPECT_FALSE(session->tryAutoCompute());

    const TrainingSessionStatus status = session->status();
    EXPECT_EQ(status.samplesCollected, 100u);
    EXPECT_EQ(status.state, TrainingSessionState::Cancelled);
    EXPECT_EQ(status.lastError, "compute: insufficient_samples_or_invalid_data");
    EXPECT_EQ(session->detector(), nullptr);
    EXPECT_THAT(log_.texts(LogLevel::Warn),
                ElementsAre("TrainingSession: finishTraining returned false"));
}

TEST_F(TrainingSessionTest, AnExplicitComputeWithTooFewBlocksCancels) {
    auto session = makeSession();
    EXPECT_FALSE(feedTone(*session, 3));
    // An explicit compute is not held back by the target: with only 3 blocks it runs, fails and
    // cancels the session.
    EXPECT_EQ(session->compute(), "compute: insufficient_samples_or_invalid_data");
    EXPECT_EQ(session->state(), TrainingSessionState::Cancelled);
    // The second compute is refused because the session has left Collecting.
    EXPECT_EQ(session->compute(), "compute: not in Collecting state");
    EXPECT_EQ(session->lastError(), "compute: insufficient_samples_or_invalid_data")
        << "the refusal of a second compute is not stored";
}

TEST_F(TrainingSessionTest, EmptyBlocksAreRefusedAndNotCounted) {
    auto session = makeSession();
    const std::vector<float> block = toneBlock(0);
    // A null pointer and a zero length are both refused before anything is counted.
    EXPECT_FALSE(session->addSample(nullptr, kBlock));
    EXPECT_FALSE(session->addSample(block.data(), 0));
    EXPECT_EQ(session->samplesCollected(), 0u);
}

// Which operations each state accepts, as the training callbacks meet them.
TEST_F(TrainingSessionTest, FinishedSessionsRefuseCollecting) {
    struct Case {
        const char* name;
        TrainingSessionState state;
    };
    const Case cases[] = {
        {"ready", TrainingSessionState::Ready},
        {"finalized", TrainingSessionState::Finalized},
        {"cancelled", TrainingSessionState::Cancelled},
    };
    for (const Case& c : cases) {
        auto session = readySession();
        // Each case starts from a Ready session and then moves it to the state under test.
        if (c.state == TrainingSessionState::Finalized) {
            session->finalize();
        } else if (c.state == TrainingSessionState::Cancelled) {
            session->cancel();
        }
        const std::vector<float> block = toneBlock(0);
        EXPECT_FALSE(session->addSample(block.data(), block.size())) << c.name;
        EXPECT_EQ(session->samplesCollected(), 100u) << c.name;
        EXPECT_FALSE(session->tryAutoCompute()) << c.name;
        EXPECT_EQ(session->compute(), "compute: not in Collecting state") << c.name;
        // An hour is far past the 30 s limit, so the false return shows that checkTimeout ignores
        // any session that is not Collecting.
        clock_.advance(1h);
        EXPECT_FALSE(session->checkTimeout(clock_.now())) << c.name;
        // Only Ready accepts a sensitivity change; Finalized and Cancelled refuse it.
        EXPECT_EQ(session->setSensitivity(0.5f), c.state == TrainingSessionState::Ready) << c.name;
        EXPECT_EQ(session->state(), c.state) << c.name;
        // Finalize keeps the detector; only cancel releases it.
        EXPECT_EQ(session->detector() != nullptr, c.state != TrainingSessionState::Cancelled)
            << c.name;
    }
}

TEST_F(TrainingSessionTest, TimesOutThirtySecondsAfterTheLastAcceptedBlock) {
    struct Case {
        const char* name;
        bool fedBlock;
        std::chrono::milliseconds wait;
        bool timedOut;
    };
    // Both construction and an accepted block start the 30 s wait. The limit is inclusive, so
    // exactly 30000 ms times out and 29900 ms does not.
    const Case cases[] = {
        {"29.9 s after construction", false, 29900ms, false},
        {"30 s after construction", false, 30000ms, true},
        {"29.9 s after a block", true, 29900ms, false},
        {"30 s after a block", true, 30000ms, true},
    };
    for (const Case& c : cases) {
        log_.clear();
        auto session = makeSession();
        if (c.fedBlock) {
            // The block arrives 20 s after construction. With the 29.9 s case that is 49.9 s since
            // construction, yet there is no timeout, because the block restarted the wait.
            clock_.advance(20s);
            const std::vector<float> block = toneBlock(0);
            ASSERT_TRUE(session->addSample(block.data(), block.size()));
        }
        clock_.advance(c.wait);
        EXPECT_EQ(session->checkTimeout(clock_.now()), c.timedOut) << c.name;
        const TrainingSessionStatus status = session->status();
        if (c.timedOut) {
            EXPECT_EQ(status.state, TrainingSessionState::Cancelled) << c.name;
            EXPECT_EQ(status.lastError, "training_timed_out_no_samples") << c.name;
            EXPECT_TRUE(
                log_.contains("TrainingSession: timed out (no accepted sample in 30 s); "
                              "transitioned to Cancelled"))
                << c.name;
            // Once the session is Cancelled it no longer counts as timed out, so the transition
            // and its log line happen only once.
            EXPECT_FALSE(session->checkTimeout(clock_.now())) << "only once: " << c.name;
        } else {
            EXPECT_EQ(status.state, TrainingSessionState::Collecting) << c.name;
            EXPECT_FALSE(status.lastError.has_value()) << c.name;
        }
    }
}

TEST_F(TrainingSessionTest, SensitivityMustBeWithinTheUnitIntervalAndReady) {
    auto collecting = makeSession();
    EXPECT_FALSE(collecting->setSensitivity(0.5f)) << "not while collecting";

    auto session = readySession();
    // Kept to show that a sensitivity change leaves the energy threshold, mean and deviation
    // untouched.
    const TrainingResult before = *session->result();
    struct Case {
        float value;
        bool accepted;
    };
    // 0 and 1 are both accepted, so the range is closed at both ends. NaN and infinity are
    // refused, as are values outside the range.
    const Case cases[] = {
        {0.0f, true},
        {1.0f, true},
        {0.25f, true},
        {1.01f, false},
        {-0.01f, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
        {std::numeric_limits<float>::infinity(), false},
    };
    // applied tracks the last accepted value; a refused value must leave both the result and the
    // detector at that value.
    float applied = before.sensitivity;
    for (const Case& c : cases) {
        EXPECT_EQ(session->setSensitivity(c.value), c.accepted) << c.value;
        if (c.accepted) {
            applied = c.value;
        }
        const TrainingResult result = *session->result();
        EXPECT_FLOAT_EQ(result.sensitivity, applied) << c.value;
        // The change reaches the detector itself, not only the reported result.
        EXPECT_FLOAT_EQ(session->detector()->getSensitivity(), applied) << c.value;
        EXPECT_EQ(result.energyThreshold, before.energyThreshold);
        EXPECT_EQ(result.mean, before.mean);
        EXPECT_EQ(result.stddev, before.stddev);
    }
}

TEST_F(TrainingSessionTest, FinalizeWinsOverCancelInEitherOrder) {
    auto finalizedFirst = readySession();
    finalizedFirst->finalize();
    // Cancel after finalize is ignored.
    finalizedFirst->cancel();
    EXPECT_EQ(finalizedFirst->state(), TrainingSessionState::Finalized);
    EXPECT_TRUE(finalizedFirst->result().has_value()) << "cancel leaves a finalized session alone";
    EXPECT_THAT(log_.texts(LogLevel::Info), ::testing::Contains("TrainingSession: finalized"));

    auto cancelledFirst = makeSession();
    // 31 s without a block makes the fresh session time out into Cancelled with the timeout error.
    clock_.advance(31s);
    ASSERT_TRUE(cancelledFirst->checkTimeout(clock_.now()));
    // Cancelling an already cancelled session keeps its stored error instead of clearing it.
    cancelledFirst->cancel();
    EXPECT_EQ(cancelledFirst->lastError(), "training_timed_out_no_samples")
        << "cancel keeps the error";
    // Finalize still succeeds from Cancelled, so finalize wins whichever of the two calls comes
    // first.
    cancelledFirst->finalize();
    EXPECT_EQ(cancelledFirst->state(), TrainingSessionState::Finalized);
}

TEST_F(TrainingSessionTest, CancelDropsTheResult) {
    auto session = readySession();
    session->cancel();
    const TrainingSessionStatus status = session->status();
    EXPECT_EQ(status.state, TrainingSessionState::Cancelled);
    EXPECT_FALSE(status.result.has_value());
    // A plain cancel stores no error.
    EXPECT_FALSE(status.lastError.has_value());
    EXPECT_EQ(session->detector(), nullptr);
}

// The profile is stored under the session's lock, with the detector that detector() hands out,
// and only while the session is not cancelled.
TEST_F(TrainingSessionTest, SavesItsDetectorOnlyWhileNotCancelled) {
    auto session = readySession();
    detection::INoiseDetector* seen = nullptr;
    // The callback returns false so the test can show that saveDetector hands back the callback's
    // own answer, wrapped in an optional.
    const auto save = [&](detection::INoiseDetector& detector) {
        seen = &detector;
        return false;
    };
    EXPECT_EQ(session->saveDetector(save), std::optional<bool>(false));
    // The callback receives the same detector that detector() returns.
    EXPECT_EQ(seen, session->detector());
    EXPECT_EQ(session->saveDetector([](detection::INoiseDetector&) { return true; }),
              std::optional<bool>(true));
    session->cancel();
    seen = nullptr;
    // A cancelled session has no detector, so the callback is not called and the result is nullopt
    // rather than false.
    EXPECT_EQ(session->saveDetector(save), std::nullopt);
    EXPECT_EQ(seen, nullptr) << "a cancelled session stores nothing";
}

TEST_F(TrainingSessionTest, TearDownReportsCountAndState) {
    // Destroying a Ready session that took 100 blocks logs this line; the Ready state appears as
    // 2.
    readySession().reset();
    EXPECT_TRUE(log_.contains("TrainingSession: torn down (samples_collected=100, state=2)"));
}

// The detection thread feeds while HTTP threads read, recompute and cancel.
TEST_F(TrainingSessionTest, FeedingAndControlOnSeparateThreads) {
    // Twenty rounds give the two threads many chances to interleave; even rounds also cancel from
    // the HTTP side.
    for (int round = 0; round < 20; ++round) {
        auto session = makeSession();
        std::atomic<bool> fed{false};
        std::thread detection([&] {
            // 150 blocks are 50 more than the target, so the extra blocks must all be refused
            // whatever the HTTP thread is doing.
            for (std::size_t i = 0; i < 150; ++i) {
                const std::vector<float> block = toneBlock(i);
                session->addSample(block.data(), block.size());
                session->tryAutoCompute();
            }
            fed = true;
        });
        std::thread http([&] {
            // The HTTP side polls until the feeder finishes, so its calls overlap every stage from
            // Collecting through Ready.
            while (!fed) {
                const TrainingSessionStatus status = session->status();
                if (status.state == TrainingSessionState::Ready) {
                    session->setSensitivity(0.4f);
                    if (round % 2 == 0) {
                        session->cancel();
                    }
                }
                // The clock never advances in this test, so this checkTimeout only exercises
                // locking and never fires.
                session->checkTimeout(clock_.now());
            }
        });
        detection.join();
        http.join();
        const TrainingSessionStatus status = session->status();
        // No block is accepted after the compute, and a later cancel does not lower the count, so
        // every round ends at exactly 100.
        EXPECT_EQ(status.samplesCollected, 100u) << "nothing is accepted once computed";
        EXPECT_TRUE(status.state == TrainingSessionState::Ready ||
                    status.state == TrainingSessionState::Cancelled);
        // A result exists exactly when the session ended Ready, because cancel drops it.
        EXPECT_EQ(status.result.has_value(), status.state == TrainingSessionState::Ready);
    }
}

// A finalize stores the profile while a recompute changes the sensitivity: the detector's
// setSensitivity takes no lock of its own, so the two must meet under the session's lock.
TEST_F(TrainingSessionTest, ASaveAndASensitivityChangeDoNotOverlap) {
    // Every save writes to the same file inside this temporary folder.
    testing::TempDir folder;
    auto session = readySession();
    std::atomic<bool> saved{false};
    std::thread recompute([&] {
        // Alternating between two values makes every call really change the detector's sensitivity
        // while saves run.
        for (int i = 0; !saved.load(); ++i) {
            session->setSensitivity(i % 2 == 0 ? 0.3f : 0.8f);
        }
    });
    // Fifty saves, each expected to succeed while the other thread keeps changing the sensitivity.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(session->saveDetector([&](detection::INoiseDetector& detector) {
            return detector.saveTrainingData(folder / "training_data.bin");
        }),
                  std::optional<bool>(true));
    }
    saved = true;
    recompute.join();
}

}  // namespace
}  // namespace korvel::driver
