/*
 * Tests the FFT noise detector on 480-sample blocks at 48 kHz, analysed by a 2048-point KissFFT.
 * Training collects blocks into a normalised spectral template with energy, correlation and
 * flatness thresholds; profiles can also be loaded from files written by the support code. Scoring
 * turns each block into a confidence weighted 0.35 energy score, 0.35 stability and 0.3 spectral
 * match. On top of that a timing layer, driven by a manual steady clock, adds a spike window, a
 * ring of recent positives and a minimum duration. Many profiles use a block's own magnitudes as
 * the template, so the match is known to be 1 and the other terms can be solved for exactly. The
 * last tests feed non-finite input and load profiles on one thread while scoring on another.
 */
#include "detection/fft_noise_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "detection/kissfft_analyzer.h"
#include "tests/support/audio/signals.h"
#include "tests/support/audio/training_file_bytes.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/temp_dir.h"

namespace korvel::detection {
namespace {

using common::LogLevel;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::TrainingFileFields;

// 480 samples at 48000 Hz is 10 ms, the step the timing tests move the clock by per block.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
constexpr std::size_t kBlock = 480;

// Formats a float with the stream's default precision of six significant digits, so expected log
// lines match what the detector prints.
std::string streamed(float value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A fresh analyser of the same rate and size gives template bins that line up with the detector's
// own analysis.
std::vector<float> magnitudesOf(const std::vector<float>& block) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    return analyzer.analyze(block.data(), block.size()).magnitudes;
}

// Seeded generator: the same seed always yields the same blocks, here white noise at amplitude
// 0.05.
std::vector<std::vector<float>> noiseBlocks(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::vector<float>> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        blocks.push_back(testing::whiteNoise(kBlock, 0.05, generator));
    }
    return blocks;
}

// Starts a collection and adds every block but does not finish it, so each caller checks
// finishTraining itself.
void train(INoiseDetector& detector, const std::vector<std::vector<float>>& blocks) {
    detector.startTraining();
    for (const auto& block : blocks) {
        detector.addTrainingSample(block.data(), block.size());
    }
}

DetectionResult detect(INoiseDetector& detector, const std::vector<float>& block) {
    return detector.detect(block.data(), block.size());
}

// The match may exceed 1 by up to 1e-6 to allow float rounding in the normalised correlation.
void expectUnitInterval(const DetectionResult& result) {
    EXPECT_GE(result.confidence, 0.0f);
    EXPECT_LE(result.confidence, 1.0f);
    EXPECT_GE(result.spectralMatch, 0.0f);
    EXPECT_LE(result.spectralMatch, 1.0f + 1e-6f);
}

// A steady clock that moves only when told to.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The lambda captures this, so the clock must outlive any detector reading from it, and moving
    // now on this object is what the detector sees.
    SteadyClockNow source() {
        return [this] { return now; };
    }
};

class FFTNoiseDetectorTest : public ::testing::Test {
  protected:
    // Writes a profile file and loads it into the detector.
    void loadProfile(INoiseDetector& detector, const TrainingFileFields& fields) {
        const auto path = dir_ / "profile.bin";
        testing::writeFile(path, testing::trainingFileBytes(fields));
        ASSERT_TRUE(detector.loadTrainingData(path));
    }

    // With the block's own magnitudes as the template, that block matches fully; energyThreshold
    // then sets the ratio of block energy to threshold.
    TrainingFileFields profileMatching(const std::vector<float>& block, float energyThreshold) {
        TrainingFileFields fields;
        fields.values = magnitudesOf(block);
        fields.energyThreshold = energyThreshold;
        return fields;
    }

    TempDir dir_;
    // Keeps the detector's reports off the error stream; tests capture their own inside it.
    const LogCapture quiet_;
};

// ---- construction, training and settings ----

TEST_F(FFTNoiseDetectorTest, ConstructionLogsAtDebugAndPassesTheAnalyserErrorsOn) {
    LogCapture capture;
    const auto detector = createFFTDetector(kRate, kFft);
    ASSERT_NE(detector, nullptr);
    // A new detector has sensitivity 0.7, a minimum duration of 300 ms and an empty template.
    EXPECT_TRUE(capture.contains("Created FFT noise detector: 2048 point FFT at 48000 Hz"));
    EXPECT_FALSE(detector->isTraining());
    EXPECT_FALSE(detector->hasTrainingData());
    EXPECT_FLOAT_EQ(detector->getSensitivity(), 0.7f);
    EXPECT_EQ(detector->getMinDuration(), 300);
    EXPECT_TRUE(detector->getProfile().spectrum.empty());
    // A size of 1000 throws invalid_argument and a size of 1 throws runtime_error, both passed on
    // from the analyser.
    EXPECT_THROW(createFFTDetector(kRate, 1000), std::invalid_argument);
    EXPECT_THROW(createFFTDetector(kRate, 1), std::runtime_error);
}

TEST_F(FFTNoiseDetectorTest, FiveIdenticalBlocksTrainTheirOwnNormalisedSpectrum) {
    FFTNoiseDetector detector(kRate, kFft);
    const std::vector<float> block = noiseBlocks(1, 3).front();
    KissFFTAnalyzer analyzer(kRate, kFft);
    const SpectralResult spectrum = analyzer.analyze(block.data(), block.size());
    const std::vector<float>& magnitudes = spectrum.magnitudes;
    const float energy = spectrum.energy;
    LogCapture capture;
    const auto before = std::chrono::system_clock::now();
    // Five copies of one block is the smallest set that finishTraining accepts.
    train(detector, std::vector<std::vector<float>>(5, block));
    ASSERT_TRUE(detector.finishTraining());
    const auto after = std::chrono::system_clock::now();

    const TrainingProfile& profile = detector.getProfile();
    // The expected template is the magnitudes divided by their Euclidean norm, summed in double.
    double norm = 0.0;
    for (const float m : magnitudes) {
        norm += static_cast<double>(m) * m;
    }
    norm = std::sqrt(norm);
    ASSERT_EQ(profile.spectrum.size(), magnitudes.size());
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        EXPECT_NEAR(profile.spectrum[k], magnitudes[k] / norm, 1e-6) << "bin " << k;
    }
    // With five equal blocks the trained energy threshold is the block's energy itself.
    EXPECT_NEAR(profile.energyThreshold, energy, 1e-7);
    EXPECT_NEAR(profile.correlationThreshold, 0.49f, 1e-6);
    EXPECT_EQ(profile.sampleRate, kRate);
    EXPECT_GE(profile.trainedAt, before);
    EXPECT_LE(profile.trainedAt, after);
    EXPECT_TRUE(detector.hasTrainingData());
    EXPECT_FALSE(detector.isTraining());

    const std::vector<std::string> info = capture.texts(LogLevel::Info);
    ASSERT_EQ(info.size(), 7u);
    EXPECT_EQ(info[0], "Started noise detection training");
    // The minimum threshold is 0.3 times the energy; the coefficient of variation is 0 because all
    // five energies are equal.
    EXPECT_EQ(info[1], "  Energy min threshold: " + streamed(energy * 0.3f));
    EXPECT_EQ(info[2], "  Energy CV threshold: 0");
    EXPECT_EQ(info[3], "Training complete: 5 samples");
    EXPECT_EQ(info[4], "  Energy threshold: " + streamed(profile.energyThreshold));
    EXPECT_EQ(info[5], "  Correlation threshold: 0.49");
    // Summed five times in float and then divided by 5, so the printed value matches the
    // detector's average digit for digit.
    float flatnessSum = 0.0f;
    for (int i = 0; i < 5; ++i) {
        flatnessSum += spectrum.spectralFlatness;
    }
    EXPECT_EQ(info[6], "  Flatness threshold: " + streamed(flatnessSum / 5.0f));
}

struct TooFewCase {
    std::size_t kept;
    std::string error;
};

class TooFewBlocks : public ::testing::TestWithParam<TooFewCase> {};

// After a failed finish the collection is over, so a second finish fails again and logs nothing.
TEST_P(TooFewBlocks, FinishFailsLeavesCollectionAndKeepsTheProfile) {
    FFTNoiseDetector detector(kRate, kFft);
    LogCapture capture;
    train(detector, noiseBlocks(GetParam().kept, 5));
    EXPECT_FALSE(detector.finishTraining());
    EXPECT_EQ(capture.texts(LogLevel::Error), std::vector<std::string>{GetParam().error});
    EXPECT_FALSE(detector.isTraining());
    EXPECT_FALSE(detector.hasTrainingData());

    capture.clear();
    EXPECT_FALSE(detector.finishTraining());
    EXPECT_TRUE(capture.messages().empty());
}

// Zero blocks and four blocks fail with different messages: four is one short of the required
// five.
INSTANTIATE_TEST_SUITE_P(Table, TooFewBlocks,
                         ::testing::Values(TooFewCase{0, "No valid training samples collected"},
                                           TooFewCase{4, "Not enough training samples: 4 < 5"}));

TEST_F(FFTNoiseDetectorTest, FinishingWithoutStartingChangesNothingAndLogsNothing) {
    FFTNoiseDetector detector(kRate, kFft);
    LogCapture capture;
    EXPECT_FALSE(detector.finishTraining());
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(FFTNoiseDetectorTest, TheEnergyGateRejectsBlocksAtOrBelowOneE5) {
    // A constant block whose mean square rounds to exactly 1e-5f.
    float level = std::sqrt(1e-5f);
    KissFFTAnalyzer analyzer(kRate, kFft);
    auto energyAt = [&](float value) {
        const std::vector<float> block = testing::constant(kBlock, value);
        return analyzer.analyze(block.data(), block.size()).energy;
    };
    for (int step = 0; step < 64 && energyAt(level) != 1e-5f; ++step) {
        level = std::nextafter(level, energyAt(level) < 1e-5f ? 1.0f : 0.0f);
    }
    ASSERT_EQ(energyAt(level), 1e-5f);
    float above = level;
    // Finds the first level whose energy is strictly above 1e-5f.
    while (!(energyAt(above) > 1e-5f)) {
        above = std::nextafter(above, 1.0f);
    }

    FFTNoiseDetector detector(kRate, kFft);
    LogCapture capture;
    detector.startTraining();
    const std::vector<float> atGate = testing::constant(kBlock, level);
    const std::vector<float> silent = testing::constant(kBlock, 0.0f);
    const std::vector<float> justAbove = testing::constant(kBlock, above);
    detector.addTrainingSample(atGate.data(), atGate.size());
    detector.addTrainingSample(silent.data(), silent.size());
    detector.addTrainingSample(justAbove.data(), justAbove.size());
    const std::vector<std::string> debug = capture.texts(LogLevel::Debug);
    ASSERT_EQ(debug.size(), 3u);
    // The gate admits only energy strictly above 1e-5, so both the block at the gate and silence
    // are rejected.
    EXPECT_EQ(debug[0], "Rejected training sample (no signal): energy=1e-05");
    EXPECT_EQ(debug[1], "Rejected training sample (no signal): energy=0");
    // The accepted block is strictly above the gate yet prints as 1e-05 at six digits.
    EXPECT_EQ(debug[2].rfind("Added training sample: energy=1e-05, flatness=", 0), 0u) << debug[2];
    EXPECT_FALSE(detector.finishTraining());
    EXPECT_EQ(capture.texts(LogLevel::Error),
              std::vector<std::string>{"Not enough training samples: 1 < 5"});
}

TEST_F(FFTNoiseDetectorTest, BlocksOutsideACollectionOrWithoutSamplesAreIgnoredSilently) {
    FFTNoiseDetector detector(kRate, kFft);
    const std::vector<float> block = noiseBlocks(1, 9).front();
    LogCapture capture;
    // Outside a collection a block is ignored without a log line, and while collecting so are null
    // data and a zero count.
    detector.addTrainingSample(block.data(), block.size());  // not collecting
    detector.startTraining();
    capture.clear();
    detector.addTrainingSample(nullptr, block.size());
    detector.addTrainingSample(block.data(), 0);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_FALSE(detector.finishTraining());
    EXPECT_EQ(capture.texts(LogLevel::Error),
              std::vector<std::string>{"No valid training samples collected"});
}

TEST_F(FFTNoiseDetectorTest, RetrainingUsesOnlyTheNewBlocksAndKeepsTheOldProfileMeanwhile) {
    FFTNoiseDetector detector(kRate, kFft);
    train(detector, noiseBlocks(5, 11));
    ASSERT_TRUE(detector.finishTraining());

    const std::vector<float> tone = testing::sine(kBlock, 2000.0, 0.3, kRate);
    detector.startTraining();
    EXPECT_TRUE(detector.isTraining());
    // During retraining the old profile remains: hasTrainingData stays true while collecting.
    EXPECT_TRUE(detector.hasTrainingData());
    for (int i = 0; i < 5; ++i) {
        detector.addTrainingSample(tone.data(), tone.size());
    }
    ASSERT_TRUE(detector.finishTraining());

    FFTNoiseDetector fresh(kRate, kFft);
    train(fresh, std::vector<std::vector<float>>(5, tone));
    ASSERT_TRUE(fresh.finishTraining());
    // The retrained profile equals one trained from scratch on the tone, so no noise block from
    // the first training survives.
    EXPECT_EQ(detector.getProfile().spectrum, fresh.getProfile().spectrum);
    EXPECT_EQ(detector.getProfile().energyThreshold, fresh.getProfile().energyThreshold);
}

TEST_F(FFTNoiseDetectorTest, SensitivityIsClampedAndMovesTheCorrelationThresholdOfAProfile) {
    FFTNoiseDetector detector(kRate, kFft);
    detector.setSensitivity(0.2f);
    EXPECT_FLOAT_EQ(detector.getSensitivity(), 0.2f);
    // Without a profile the correlation threshold stays 0; setting the sensitivity creates no
    // profile.
    EXPECT_EQ(detector.getProfile().correlationThreshold, 0.0f);  // no profile yet

    detector.setSensitivity(0.7f);
    train(detector, noiseBlocks(5, 13));
    ASSERT_TRUE(detector.finishTraining());
    EXPECT_NEAR(detector.getProfile().correlationThreshold, 0.49f, 1e-6);  // 0.4 + 0.3 × 0.3
    detector.setSensitivity(0.7f);
    // Setting the same sensitivity again changes the threshold from 0.49 to 0.45: setSensitivity
    // uses a different formula than finishTraining.
    EXPECT_NEAR(detector.getProfile().correlationThreshold, 0.45f, 1e-6);  // 0.3 + 0.5 × 0.3

    // Values are clamped to [0, 1] and NaN is stored as 0. Each setting recomputes the threshold
    // as 0.3 + (1 − s) × 0.5; for example 1.5 is stored as 1 and gives 0.3.
    const struct {
        float given;
        float stored;
    } cases[] = {{1.5f, 1.0f},
                 {-0.2f, 0.0f},
                 {0.0f, 0.0f},
                 {1.0f, 1.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const auto& c : cases) {
        detector.setSensitivity(c.given);
        EXPECT_EQ(detector.getSensitivity(), c.stored) << c.given;
        EXPECT_NEAR(detector.getProfile().correlationThreshold, 0.3f + (1.0f - c.stored) * 0.5f,
                    1e-6);
    }
}

TEST_F(FFTNoiseDetectorTest, MinimumDurationIsNeverNegative) {
    FFTNoiseDetector detector(kRate, kFft);
    LogCapture capture;
    // A negative duration is stored and logged as 0.
    detector.setMinDuration(-5);
    EXPECT_EQ(detector.getMinDuration(), 0);
    detector.setMinDuration(250);
    EXPECT_EQ(detector.getMinDuration(), 250);
    EXPECT_EQ(capture.texts(LogLevel::Debug),
              (std::vector<std::string>{"Set minimum detection duration to 0 ms",
                                        "Set minimum detection duration to 250 ms"}));
}

// ---- scoring ----

TEST_F(FFTNoiseDetectorTest, WithoutAProfileOnlyEnergyAndFlatnessAreReported) {
    FFTNoiseDetector detector(kRate, kFft);
    const std::vector<float> block = testing::constant(kBlock, 1.0f);
    KissFFTAnalyzer analyzer(kRate, kFft);
    const SpectralResult spectrum = analyzer.analyze(block.data(), block.size());
    // Without a profile, confidence and match stay 0 on every call, while energy and flatness are
    // still the analyser's values.
    for (int i = 0; i < 5; ++i) {
        const DetectionResult result = detect(detector, block);
        EXPECT_EQ(result.confidence, 0.0f);
        EXPECT_EQ(result.spectralMatch, 0.0f);
        EXPECT_FALSE(result.detected);
        EXPECT_EQ(result.energy, spectrum.energy);
        EXPECT_EQ(result.spectralFlatness, spectrum.spectralFlatness);
    }
    // Those blocks left no history: the first scored block still has the default stability.
    loadProfile(detector, profileMatching(block, 1.0f));
    const DetectionResult first = detect(detector, block);
    // The constant block has energy 1, so a threshold of 1 gives a ratio of 1 and an energy score
    // of 0.84; stability starts at 0.5.
    EXPECT_NEAR(first.confidence, 0.35f * 0.84f + 0.35f * 0.5f + 0.3f * first.spectralMatch, 1e-6);
    EXPECT_FLOAT_EQ(first.energyScore, 0.84f);
    EXPECT_EQ(first.stability, 0.5f);
}

TEST_F(FFTNoiseDetectorTest, AnAllZeroBlockScoresOnlyItsStability) {
    FFTNoiseDetector detector(kRate, kFft);
    loadProfile(detector, profileMatching(testing::constant(kBlock, 1.0f), 1.0f));
    // Silence has no spectrum to match and no energy to score, so only stability counts: 0.35 ×
    // 0.5.
    const DetectionResult result = detect(detector, testing::constant(kBlock, 0.0f));
    EXPECT_EQ(result.spectralMatch, 0.0f);
    EXPECT_EQ(result.energy, 0.0f);
    EXPECT_FLOAT_EQ(result.confidence, 0.35f * 0.5f);
}

// A threshold for which the detector's ratio 1 / threshold is exactly the given value.
float thresholdForRatio(float ratio) {
    // Starts at 1/ratio and moves one ulp at a time, for at most 16 steps, toward a larger
    // threshold while 1/threshold is still too big, until the float ratio is met exactly.
    float threshold = 1.0f / ratio;
    for (int step = 0; step < 16 && 1.0f / threshold != ratio; ++step) {
        threshold = std::nextafter(threshold, 1.0f / threshold > ratio ? 1e9f : 0.0f);
    }
    return threshold;
}

TEST_F(FFTNoiseDetectorTest, TheEnergyScoreFollowsItsTwoPiecesAroundTheTrainedEnergy) {
    const struct {
        float ratio;
        float score;
        bool exact;  // the ratio must be met exactly: a boundary
    } cases[] = {{0.29f, 0.0f, false},     {0.3f, 0.0f, true},  {0.65f, 0.5f, false},
                 {0.99f, 0.98571f, false}, {1.0f, 0.84f, true}, {5.0f, 1.0f, true},
                 {5.01f, 0.0f, false}};
    // Energy 1 against a template equal to the block's own spectrum (match 1); the first
    // scored block has stability 0.5, so the energy score is what the confidence leaves.
    const std::vector<float> block = testing::constant(kBlock, 1.0f);
    for (const auto& c : cases) {
        const float threshold = thresholdForRatio(c.ratio);
        // The boundary ratios must be hit exactly; the others only need to be close.
        if (c.exact) {
            ASSERT_EQ(1.0f / threshold, c.ratio);
        }
        FFTNoiseDetector detector(kRate, kFft);
        loadProfile(detector, profileMatching(block, threshold));
        const DetectionResult result = detect(detector, block);
        EXPECT_NEAR(result.spectralMatch, 1.0f, 1e-5);
        // Solves the confidence for the energy score: remove the stability and match terms, then
        // divide by the 0.35 weight.
        const float score =
            (result.confidence - 0.35f * 0.5f - 0.3f * result.spectralMatch) / 0.35f;
        EXPECT_NEAR(score, c.score, 1e-5) << "ratio " << c.ratio;
        EXPECT_NEAR(result.energyScore, c.score, 1e-5) << "ratio " << c.ratio << ", as reported";
        EXPECT_EQ(result.stability, 0.5f);
    }
}

TEST_F(FFTNoiseDetectorTest, AScaledTemplateStillMatchesFully) {
    std::mt19937 generator(17);
    const std::vector<float> block = testing::whiteNoise(kBlock, 0.2, generator);
    TrainingFileFields fields = profileMatching(block, 0.04f);
    // A template scaled by 3.7 still matches fully, so the match ignores the template's overall
    // scale.
    for (float& value : fields.values) {
        value *= 3.7f;
    }
    FFTNoiseDetector detector(kRate, kFft);
    loadProfile(detector, fields);
    EXPECT_NEAR(detect(detector, block).spectralMatch, 1.0f, 1e-5);
}

TEST_F(FFTNoiseDetectorTest, AFreshTemplateReplacesTheOneScoredBefore) {
    std::mt19937 generator(19);
    const std::vector<float> noise = testing::whiteNoise(kBlock, 0.2, generator);
    const std::vector<float> tone = testing::sine(kBlock, 5000.0, 0.3, kRate);
    FFTNoiseDetector detector(kRate, kFft);
    loadProfile(detector, profileMatching(noise, 0.04f));
    const float before = detect(detector, tone).spectralMatch;
    loadProfile(detector, profileMatching(tone, 0.04f));
    // The tone scores under 0.5 against the noise template and fully against its own, so a load
    // replaces the template before the next block.
    EXPECT_LT(before, 0.5f);
    EXPECT_NEAR(detect(detector, tone).spectralMatch, 1.0f, 1e-5);
}

TEST_F(FFTNoiseDetectorTest, StabilityOnlyRemembersTheLastTenBlocks) {
    const std::vector<float> quiet = testing::constant(kBlock, 0.1f);
    const std::vector<float> loud = testing::constant(kBlock, 1.0f);
    FFTNoiseDetector disturbed(kRate, kFft);
    FFTNoiseDetector calm(kRate, kFft);
    // The quiet block has energy 0.01, so a threshold of 0.0101 gives a ratio of about 0.99.
    loadProfile(disturbed, profileMatching(quiet, 0.0101f));
    loadProfile(calm, profileMatching(quiet, 0.0101f));
    // Only the disturbed detector sees a loud block first; from then on both detectors see the
    // same blocks.
    detect(disturbed, loud);
    detect(calm, quiet);
    for (int i = 1; i < 9; ++i) {
        detect(disturbed, quiet);
        detect(calm, quiet);
    }
    // The tenth block fills the ring, the loud block still in it.
    EXPECT_LT(detect(disturbed, quiet).confidence, detect(calm, quiet).confidence);
    // The eleventh overwrites the oldest entry, the loud block: both now hold ten quiet ones.
    EXPECT_EQ(detect(disturbed, quiet).confidence, detect(calm, quiet).confidence);
}

TEST_F(FFTNoiseDetectorTest, AConfidenceOfExactlyPointSixCountsAsPositive) {
    // A constant block against an anti-correlated template (match 0) and, from the third block
    // on, stability 1: the confidence is 0.35 × energy score + 0.35. Find a threshold for which
    // it is exactly 0.6f.
    const std::vector<float> block = testing::constant(kBlock, 1.0f);
    TrainingFileFields fields = profileMatching(block, 1.25f);
    const float peak = *std::max_element(fields.values.begin(), fields.values.end());
    for (float& value : fields.values) {
        // Inverting each bin around the peak and adding 1e-3 keeps every bin positive but
        // anti-correlated with the block, so the match scores 0.
        value = peak - value + 1e-3f;
    }
    auto thirdConfidence = [&](float threshold) {
        FFTNoiseDetector detector(kRate, kFft);
        fields.energyThreshold = threshold;
        loadProfile(detector, fields);
        detect(detector, block);
        detect(detector, block);
        return detect(detector, block).confidence;
    };
    float threshold = 1.25f;
    // A larger threshold lowers the ratio and hence the confidence. The threshold moves one ulp at
    // a time, for at most 200 steps, until the third block scores exactly 0.6f.
    for (int step = 0; step < 200 && thirdConfidence(threshold) != 0.6f; ++step) {
        threshold = std::nextafter(threshold, thirdConfidence(threshold) > 0.6f ? 2.0f : 1.0f);
    }
    ASSERT_EQ(thirdConfidence(threshold), 0.6f);

    ManualClock clock;
    // The detector reads the manual clock, so every step of time below is exact.
    FFTNoiseDetector detector(kRate, kFft, clock.source());
    detector.setMinDuration(0);
    fields.energyThreshold = threshold;
    loadProfile(detector, fields);
    // The first block is loud enough for a spike; two negatives, then four blocks at 0.6.
    EXPECT_LT(detect(detector, block).confidence, 0.6f);
    EXPECT_LT(detect(detector, block).confidence, 0.6f);
    for (int i = 0; i < 3; ++i) {
        clock.now += 10ms;
        const DetectionResult result = detect(detector, block);
        EXPECT_EQ(result.confidence, 0.6f);
        EXPECT_FALSE(result.detected);
    }
    clock.now += 10ms;
    EXPECT_TRUE(detect(detector, block).detected);
}

// ---- spike, positive history and continuous detection, on a manual clock ----

class DetectionTimingTest : public FFTNoiseDetectorTest {
  protected:
    void SetUp() override {
        // A minimum duration of 0 reports a detection as soon as it starts; the profile is
        // quiet_'s own spectrum at ratio 0.99.
        detector_.setMinDuration(0);
        loadProfile(detector_, profileMatching(quiet_, 0.0101f));
    }

    // Sets the clock to start_ plus the given time, then scores the block.
    DetectionResult at(std::chrono::milliseconds time, const std::vector<float>& block) {
        clock_.now = start_ + time;
        return detect(detector_, block);
    }

    int count(const LogCapture& capture, const std::string& text) const {
        int n = 0;
        for (const auto& message : capture.messages()) {
            n += message.text == text ? 1 : 0;
        }
        return n;
    }

    // -20 dB and positive on its own template; a loud (0 dB) Nyquist tone that matches nothing;
    // silence.
    const std::vector<float> quiet_ = testing::constant(kBlock, 0.1f);
    // Alternating ±1 puts all the energy at the Nyquist bin with mean square 1, which is 0 dB.
    const std::vector<float> loud_ = [] {
        std::vector<float> block(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            block[i] = i % 2 == 0 ? 1.0f : -1.0f;
        }
        return block;
    }();
    const std::vector<float> silence_ = testing::constant(kBlock, 0.0f);
    ManualClock clock_;
    const std::chrono::steady_clock::time_point start_ = clock_.now;
    FFTNoiseDetector detector_{kRate, kFft, clock_.source()};
};

TEST_F(DetectionTimingTest, ASpikeOpensAWindowInWhichFourPositivesStartADetection) {
    LogCapture capture;
    EXPECT_LT(at(0ms, loud_).confidence, 0.6f);
    EXPECT_EQ(capture.texts(LogLevel::Debug),
              std::vector<std::string>{"SPIKE detected! Energy: 0 dB"});
    for (int i = 1; i <= 3; ++i) {
        const DetectionResult result = at(i * 10ms, quiet_);
        EXPECT_GE(result.confidence, 0.6f);
        EXPECT_FALSE(result.detected);
    }
    // The fourth positive after the spike starts the detection.
    EXPECT_TRUE(at(40ms, quiet_).detected);
    EXPECT_EQ(count(capture, "Detection started"), 1);
}

TEST_F(DetectionTimingTest, ASpikeExpiresAfterFiveHundredMillisecondsWithoutADetection) {
    LogCapture capture;
    at(0ms, loud_);
    // A loud block inside an open window does not restart it, so the window still expires 500 ms
    // after the first spike.
    at(300ms, loud_);  // does not restart the spike
    EXPECT_EQ(count(capture, "SPIKE detected! Energy: 0 dB"), 1);
    at(499ms, quiet_);
    EXPECT_EQ(count(capture, "Spike expired"), 0);
    at(500ms, quiet_);
    EXPECT_EQ(count(capture, "Spike expired"), 1);

    for (int i = 1; i <= 12; ++i) {
        // Positives outside a spike window never start a detection, but they stay in the history
        // ring.
        const DetectionResult result = at(500ms + i * 10ms, quiet_);
        EXPECT_GE(result.confidence, 0.6f);
        EXPECT_FALSE(result.detected);
    }
    EXPECT_EQ(count(capture, "Detection started"), 0);

    // The next loud block starts a spike, and with eleven positives behind it a detection.
    EXPECT_TRUE(at(700ms, loud_).detected);
    EXPECT_EQ(count(capture, "SPIKE detected! Energy: 0 dB"), 2);
    EXPECT_EQ(count(capture, "Detection started"), 1);
}

TEST_F(DetectionTimingTest, ARunningDetectionHoldsWhileTwoOfTheLastTwelveArePositive) {
    LogCapture capture;
    at(0ms, loud_);
    for (int i = 1; i <= 4; ++i) {
        at(i * 10ms, quiet_);
    }
    ASSERT_EQ(count(capture, "Detection started"), 1);
    // Eight negatives fill the ring around the four positives; the ninth and tenth overwrite
    // the two oldest positives and the eleventh leaves only one.
    for (int i = 1; i <= 10; ++i) {
        EXPECT_TRUE(at(40ms + i * 10ms, silence_).detected) << "negative " << i;
    }
    EXPECT_EQ(count(capture, "Spike expired"), 0);  // held while the detection runs
    EXPECT_FALSE(at(150ms, silence_).detected);
    EXPECT_EQ(count(capture, "Detection lost"), 1);

    // Long past the spike, the next scored block lets it expire.
    at(900ms, silence_);
    EXPECT_EQ(count(capture, "Spike expired"), 1);
}

TEST_F(DetectionTimingTest, DetectedWaitsForTheMinimumDuration) {
    detector_.setMinDuration(300);
    at(0ms, loud_);
    for (int i = 1; i <= 4; ++i) {
        // The detection starts at 40 ms, so with 300 ms minimum it is reported from 340 ms on, and
        // not yet at 339 ms.
        EXPECT_FALSE(at(i * 10ms, quiet_).detected);  // the detection starts at 40 ms
    }
    EXPECT_FALSE(at(339ms, quiet_).detected);
    EXPECT_TRUE(at(340ms, quiet_).detected);
}

TEST_F(DetectionTimingTest, ACallWithoutSamplesEndsARunningDetection) {
    LogCapture capture;
    at(0ms, loud_);
    for (int i = 1; i <= 4; ++i) {
        at(i * 10ms, quiet_);
    }
    // A call with no samples returns zero scores and ends the running detection.
    const DetectionResult result = detector_.detect(nullptr, 0);
    EXPECT_EQ(result.confidence, 0.0f);
    EXPECT_EQ(result.energy, 0.0f);
    EXPECT_FALSE(result.detected);
    EXPECT_EQ(count(capture, "Detection lost"), 1);
}

// ---- input that is not a normal signal ----

TEST_F(FFTNoiseDetectorTest, NonFiniteAndExtremeBlocksKeepTheScoresInRange) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float values[] = {
        std::numeric_limits<float>::quiet_NaN(),  inf,  -inf, std::numeric_limits<float>::max(),
        std::numeric_limits<float>::denorm_min(), 1e30f};
    FFTNoiseDetector detector(kRate, kFft);
    train(detector, noiseBlocks(10, 23));
    ASSERT_TRUE(detector.finishTraining());
    const auto normal = noiseBlocks(12, 29);
    for (const float value : values) {
        for (const bool everywhere : {false, true}) {
            // Each value goes either into one sample or into the whole block. The twelve normal
            // blocks after it check that the history it left keeps later scores in range.
            std::vector<float> block = normal.front();
            if (everywhere) {
                block.assign(kBlock, value);
            } else {
                block[123] = value;
            }
            SCOPED_TRACE(::testing::Message() << value << (everywhere ? " everywhere" : " once"));
            expectUnitInterval(detect(detector, block));
            for (const auto& next : normal) {
                expectUnitInterval(detect(detector, next));
            }
        }
    }
}

TEST_F(FFTNoiseDetectorTest, NonFiniteAndExtremeTemplatesKeepTheScoresInRange) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            inf,
                            -inf,
                            -1.0f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            0.0f};
    const auto blocks = noiseBlocks(12, 31);
    for (const float value : values) {
        // The threshold is either a normal one or the odd value itself; the template bin it spoils
        // is bin 7.
        for (const float threshold : {0.0025f, value}) {
            TrainingFileFields fields = profileMatching(blocks.front(), threshold);
            fields.values[7] = value;
            FFTNoiseDetector detector(kRate, kFft);
            loadProfile(detector, fields);
            SCOPED_TRACE(::testing::Message() << value << " with threshold " << threshold);
            for (const auto& block : blocks) {
                expectUnitInterval(detect(detector, block));
            }
        }
    }
}

// ---- threads ----

// Loads, saves and scoring from two threads never interleave inside the detector.
TEST_F(FFTNoiseDetectorTest, LoadsAndSavesOnAnotherThreadSerialiseWithScoring) {
    const auto blocks = noiseBlocks(20, 37);
    const auto profileA = dir_ / "a.bin";
    const auto profileB = dir_ / "b.bin";
    testing::writeFile(profileA, testing::trainingFileBytes(profileMatching(blocks[0], 0.0025f)));
    TrainingFileFields other = profileMatching(testing::sine(kBlock, 900.0, 0.2, kRate), 0.02f);
    // Profile B's template has a length other than the analyser's bin count, so scoring must also
    // cope with a template that changes length.
    other.values.resize(300);  // a template of another length
    testing::writeFile(profileB, testing::trainingFileBytes(other));

    FFTNoiseDetector detector(kRate, kFft);
    ASSERT_TRUE(detector.loadTrainingData(profileA));
    // The capture is installed before the scorer thread starts, so both threads log into it.
    LogCapture capture;  // installed before the threads start
    // Written only by the scorer thread and read only after join.
    bool inRange = true;
    std::thread scorer([&] {
        for (int round = 0; round < 20; ++round) {
            for (const auto& block : blocks) {
                const DetectionResult result = detector.detect(block.data(), block.size());
                inRange = inRange && result.confidence >= 0.0f && result.confidence <= 1.0f;
            }
        }
    });
    int failures = 0;
    for (int i = 0; i < 50; ++i) {
        // Alternates the two profiles on this thread while the other thread scores, and saves
        // after every load; every load and save must succeed.
        failures += detector.loadTrainingData(i % 2 == 0 ? profileB : profileA) ? 0 : 1;
        failures += detector.saveTrainingData(dir_ / "copy.bin") ? 0 : 1;
    }
    scorer.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(inRange);
}

}  // namespace
}  // namespace korvel::detection
