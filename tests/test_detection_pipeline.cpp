// The main road of detection: a detector trained on a sustained sound, its profile stored and
// reloaded, and a stream of blocks scored and fed to the tap state machine with the driver's
// values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/state_machine.h"
#include "detection/noise_detector.h"
#include "tests/support/audio/signals.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/vr_runtime/driver_detection_values.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
constexpr std::size_t kBlock = 480;  // 10 ms
constexpr double kTrainedEnergy = 0.01;

// White noise through a two-pole resonator at 1500 Hz: a hiss with a clear spectral peak,
// generated continuously across blocks.
class ResonantNoise {
  public:
    explicit ResonantNoise(std::uint32_t seed) : generator_(seed) {
        const double r = 0.97;
        a1_ = 2.0 * r * std::cos(2.0 * std::numbers::pi * 1500.0 / kRate);
        a2_ = -r * r;
        // Scale to the trained energy, measured on a long stretch of the same process.
        ResonantNoise probe(seed + 1, a1_, a2_);
        double sum = 0.0;
        for (int i = 0; i < 200000; ++i) {
            const double y = probe.next();
            sum += y * y;
        }
        gain_ = std::sqrt(kTrainedEnergy / (sum / 200000.0));
    }

    std::vector<float> block() {
        std::vector<float> samples(kBlock);
        for (float& sample : samples) {
            sample = static_cast<float>(gain_ * next());
        }
        return samples;
    }

  private:
    ResonantNoise(std::uint32_t seed, double a1, double a2) : generator_(seed), a1_(a1), a2_(a2) {}

    double next() {
        const double y = normal_(generator_) + a1_ * y1_ + a2_ * y2_;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

    std::mt19937 generator_;
    std::normal_distribution<double> normal_{0.0, 1.0};
    double a1_ = 0.0;
    double a2_ = 0.0;
    double y1_ = 0.0;
    double y2_ = 0.0;
    double gain_ = 1.0;
};

// Differenced white noise: energy rising towards high frequencies, another colour entirely.
std::vector<float> blueNoise(std::mt19937& generator, double energy) {
    std::normal_distribution<double> normal(0.0, std::sqrt(energy / 2.0));
    std::vector<float> samples(kBlock);
    double previous = normal(generator);
    for (float& sample : samples) {
        const double current = normal(generator);
        sample = static_cast<float>(current - previous);
        previous = current;
    }
    return samples;
}

enum class Kind { Silence, Trained, LoudTone, QuietNoise };

struct Segment {
    Kind kind;
    int blocks;
};

class DetectionPipelineTest : public ::testing::Test {
  protected:
    // Trains a session detector on 100 blocks, stores its profile and loads it into a
    // detector of its own, as a finalized training session and the detection runner do.
    void SetUp() override {
        auto session = detection::createFFTDetector(kRate, kFft);
        session->startTraining();
        ResonantNoise sound(7);
        for (int i = 0; i < 100; ++i) {
            const std::vector<float> block = sound.block();
            session->addTrainingSample(block.data(), block.size());
        }
        ASSERT_TRUE(session->finishTraining());
        ASSERT_TRUE(session->saveTrainingData(profilePath()));
        startRunner();
    }

    // A detector loaded from the stored profile and a fresh state machine.
    void startRunner() {
        detector_ = detection::createFFTDetector(kRate, kFft);
        ASSERT_TRUE(detector_->loadTrainingData(profilePath()));
        detector_->setSensitivity(0.7f);
        machine_ = core::createStateMachine(testing::driverStateMachineConfig());
        taps_ = 0;
        machine_->setTapCallback([this] { ++taps_; });
    }

    std::filesystem::path profilePath() const { return dir_ / "training_data.bin"; }

    // Scores one block and advances the state machine by its duration.
    float feed(const std::vector<float>& block) {
        const float confidence = detector_->detect(block.data(), block.size()).confidence;
        machine_->update(confidence, std::chrono::milliseconds(block.size() * 1000 / kRate));
        return confidence;
    }

    float trainedEnergy() const { return detector_->getProfile().energyThreshold; }

    testing::TempDir dir_;
    const testing::LogCapture quiet_;
    std::unique_ptr<detection::INoiseDetector> detector_;
    std::unique_ptr<core::IStateMachine> machine_;
    int taps_ = 0;
};

TEST_F(DetectionPipelineTest, TapsFireOncePerAppearanceOfTheTrainedSoundAndNeverForOthers) {
    ResonantNoise sound(1234);  // a different stretch of the same kind of sound
    std::mt19937 generator(99);
    const double toneAmplitude = std::sqrt(2.0 * 8.0 * kTrainedEnergy);  // 8 × the energy
    const std::vector<Segment> stream = {
        {Kind::Silence, 50}, {Kind::Trained, 60}, {Kind::Silence, 150}, {Kind::LoudTone, 300},
        {Kind::Silence, 50}, {Kind::Trained, 80}, {Kind::Silence, 150}, {Kind::QuietNoise, 300},
        {Kind::Silence, 50}, {Kind::Trained, 60}, {Kind::Silence, 150},
    };
    std::size_t sample = 0;
    for (std::size_t s = 0; s < stream.size(); ++s) {
        const int before = taps_;
        float peak = 0.0f;
        for (int b = 0; b < stream[s].blocks; ++b, sample += kBlock) {
            std::vector<float> block;
            switch (stream[s].kind) {
                case Kind::Silence:
                    block = testing::constant(kBlock, 0.0f);
                    break;
                case Kind::Trained:
                    block = sound.block();
                    break;
                case Kind::LoudTone:
                    block = testing::sine(kBlock, 440.0, toneAmplitude, kRate, sample);
                    break;
                case Kind::QuietNoise:
                    block = blueNoise(generator, 0.15 * kTrainedEnergy);
                    break;
            }
            const double ratio = testing::meanSquare(block) / trainedEnergy();
            if (stream[s].kind == Kind::LoudTone) {
                ASSERT_GT(ratio, 5.0);
            } else if (stream[s].kind == Kind::QuietNoise) {
                ASSERT_LT(ratio, 0.3);
            }
            peak = std::max(peak, feed(block));
        }
        EXPECT_EQ(taps_ - before, stream[s].kind == Kind::Trained ? 1 : 0)
            << "segment " << s << ", peak confidence " << peak;
    }
}

// Not a wanted property but a measured one, pinned so that a change of the weights shows: with
// an energy score of at least 0.84 and a stability near 1, energy and stability alone give
// 0.35 × 0.84 + 0.35 = 0.644, above the driver's threshold, whatever the spectrum. A steady
// tone at the trained energy therefore taps about once per cooldown although it matches the
// template poorly.
TEST_F(DetectionPipelineTest, ASteadyToneAtTheTrainedEnergyTapsOnEnergyAndStabilityAlone) {
    const double amplitude = std::sqrt(2.0 * trainedEnergy());
    for (const double frequency : {250.0, 4000.0, 8000.0}) {
        SCOPED_TRACE(::testing::Message() << frequency << " Hz");
        startRunner();
        float lowest = 1.0f;
        float bestMatch = 0.0f;
        for (int b = 0; b < 500; ++b) {
            const std::vector<float> block =
                testing::sine(kBlock, frequency, amplitude, kRate, b * kBlock);
            const detection::DetectionResult result = detector_->detect(block.data(), block.size());
            machine_->update(result.confidence, 10ms);
            if (b >= 10) {  // once the energy history is full
                lowest = std::min(lowest, result.confidence);
                bestMatch = std::max(bestMatch, result.spectralMatch);
            }
        }
        EXPECT_GE(lowest, 0.6f);
        EXPECT_LT(bestMatch, 0.5f);
        // Detecting from the third block (stability 0.5 before), the first tap 20 blocks later,
        // then every 122 blocks: tap, Triggered, 100 of cooldown, Idle, 20 of Detecting.
        EXPECT_EQ(taps_, 4);
    }
}

}  // namespace
}  // namespace korvel
