/*
 * Tests the KissFFT-backed spectral analyser against an exact double-precision DFT and against
 * hand-worked numbers. A table-driven suite checks which FFT sizes construct and how many bins
 * each yields. The other tests build one 2048-point analyser at 48 kHz and feed it blocks shorter
 * than, equal to and longer than the frame. A short block is right-aligned into the frame, so its
 * samples meet the falling tail of the Hann window. A long block is transformed by its last 2048
 * samples, while energy is the mean square of the whole block.
 */
#include "detection/kissfft_analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/audio/signals.h"
#include "tests/support/os/log_capture.h"

namespace korvel::detection {
namespace {

using common::LogLevel;
using testing::LogCapture;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
constexpr std::size_t kBins = kFft / 2 + 1;
// Sample rate over FFT size: 48000 / 2048 = 23.4375 Hz, which is exact in float.
constexpr float kBinWidth = 23.4375f;

// The analyser's spectrum computed the slow way, in double: the frame built from the block
// (right-aligned when short, the last N samples when long), a symmetric Hann window, a direct
// DFT, the one-sided 2 / N scaling and half weight for DC and Nyquist.
std::vector<double> referenceMagnitudes(const std::vector<float>& block, std::size_t n) {
    std::vector<double> frame(n, 0.0);
    // For n = 2048, a 480-sample block gives used = 480, offset = 1568 and skip = 0. A 3000-sample
    // block gives used = 2048, offset = 0 and skip = 952, so its first 952 samples are dropped.
    const std::size_t used = std::min(block.size(), n);
    const std::size_t offset = n - used;
    const std::size_t skip = block.size() - used;
    for (std::size_t i = 0; i < used; ++i) {
        const double position = static_cast<double>(offset + i);
        // The window is indexed by frame position, not block index, so a short block is weighted
        // by the window's end, which reaches 0 at position n − 1.
        const double window =
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * position / static_cast<double>(n - 1)));
        frame[offset + i] = block[skip + i] * window;
    }
    std::vector<double> magnitudes(n / 2 + 1);
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // Reducing k·t modulo n keeps the phase below one full turn, so large products do not
            // lose precision in the trigonometry.
            sum += frame[t] *
                   std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * t % n) /
                                       static_cast<double>(n));
        }
        // Doubling folds in the mirrored negative-frequency half of the spectrum.
        magnitudes[k] = std::abs(sum) * 2.0 / static_cast<double>(n);
    }
    // DC and Nyquist have no mirror, so their doubling is undone.
    magnitudes.front() *= 0.5;
    magnitudes.back() *= 0.5;
    return magnitudes;
}

// A 1000 Hz tone of amplitude 0.5 plus seeded white noise, so each call with the same count and
// seed is reproducible.
std::vector<float> toneWithNoise(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<float> block = testing::whiteNoise(count, 0.05, generator);
    const std::vector<float> tone = testing::sine(count, 1000.0, 0.5, kRate);
    for (std::size_t i = 0; i < count; ++i) {
        block[i] += tone[i];
    }
    return block;
}

struct SizeCase {
    std::size_t fftSize;
    // The error is the exception kind, a colon, then what(), so the table can tell
    // invalid_argument from runtime_error.
    std::size_t bins;  // 0: construction fails
    std::string error;
};

class AnalyzerSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(AnalyzerSizes, AcceptsPowersOfTwoThatKissfftCanTransform) {
    const SizeCase& c = GetParam();
    // Failing sizes must throw one of the two expected exception types with the exact message.
    // Sizes that succeed must still return fftSize / 2 + 1 bins, even for a null, empty block.
    if (c.bins == 0) {
        try {
            createSpectralAnalyzer(kRate, c.fftSize);
            FAIL() << "size " << c.fftSize << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.error, "invalid_argument: " + std::string(e.what()));
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.error, "runtime_error: " + std::string(e.what()));
        }
        return;
    }
    const auto analyzer = createSpectralAnalyzer(kRate, c.fftSize);
    ASSERT_NE(analyzer, nullptr);
    EXPECT_EQ(analyzer->getFftSize(), c.fftSize);
    EXPECT_EQ(analyzer->getSampleRate(), kRate);
    EXPECT_EQ(analyzer->analyze(nullptr, 0).magnitudes.size(), c.bins);
}

// Size 0 and size 1000 fail the power-of-two check. Size 1 passes that check but fails at the
// KissFFT allocation. Size 2 gives 2 bins and size 2048 gives 1025.
INSTANTIATE_TEST_SUITE_P(
    Table, AnalyzerSizes,
    ::testing::Values(SizeCase{0, 0, "invalid_argument: FFT size must be a power of 2"},
                      SizeCase{1, 0, "runtime_error: Failed to allocate KissFFT configuration"},
                      SizeCase{2, 2, ""},
                      SizeCase{1000, 0, "invalid_argument: FFT size must be a power of 2"},
                      SizeCase{2048, 1025, ""}));

TEST(KissFFTAnalyzer, LogsItsSizeAndResolutionAtDebugOnlyWhenBuilt) {
    // The capture must exist before construction so that it sees the constructor's two debug
    // lines.
    LogCapture capture;
    KissFFTAnalyzer analyzer(kRate, kFft);
    EXPECT_EQ(
        capture.texts(LogLevel::Debug),
        (std::vector<std::string>{"Created KissFFT spectral analyzer: 2048 point FFT at 48000 Hz",
                                  "Frequency resolution: 23.4375 Hz/bin, 1025 bins"}));
    EXPECT_EQ(analyzer.getFrequencyResolution(), kBinWidth);

    // Clearing here means only the two failed constructions are observed; neither may log
    // anything.
    capture.clear();
    EXPECT_THROW(KissFFTAnalyzer(kRate, 1000), std::invalid_argument);
    EXPECT_THROW(KissFFTAnalyzer(kRate, 1), std::runtime_error);
    EXPECT_TRUE(capture.messages().empty());
}

// For N = 2 the symmetric Hann window is 0.5(1 − cos 2π·i) at i = 0 and 1, which is 0 at both, so
// every magnitude is 0. Energy is unwindowed: (0.81 + 0.49) / 2 = 0.65.
TEST(KissFFTAnalyzer, SizeTwoHasAZeroWindowAndSoASilentSpectrum) {
    KissFFTAnalyzer analyzer(kRate, 2);
    const std::vector<float> block{0.9f, -0.7f};
    const SpectralResult result = analyzer.analyze(block.data(), block.size());
    EXPECT_EQ(result.magnitudes, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(result.energy, (0.81f + 0.49f) / 2.0f);
}

TEST(KissFFTAnalyzer, ConvertsBetweenBinsAndFrequencies) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    // binToFrequency is bin × 23.4375 with no clamp: 1024 gives 24000 and 4096 gives 96000.
    EXPECT_EQ(analyzer.binToFrequency(0), 0.0f);
    EXPECT_EQ(analyzer.binToFrequency(1), kBinWidth);
    EXPECT_EQ(analyzer.binToFrequency(1024), 24000.0f);
    EXPECT_EQ(analyzer.binToFrequency(4096), 96000.0f);  // no range check

    // frequencyToBin rounds hz / 23.4375 to the nearest bin, with halves going up, then clamps to
    // 0..1024. For example, 1000 Hz is 42.67, which rounds to 43, and 23990 Hz is 1023.57, which
    // rounds to 1024. Negative values, −inf and NaN give 0; huge values and +inf give 1024.
    const struct {
        float hz;
        std::size_t bin;
    } cases[] = {
        {-1.0f, 0},
        {0.0f, 0},
        {kBinWidth * 1.49f, 1},
        {kBinWidth * 2.5f, 3},  // halves round up
        {1000.0f, 43},
        {23990.0f, 1024},
        {24000.0f, 1024},
        {30000.0f, 1024},
        {1e30f, 1024},
        {std::numeric_limits<float>::infinity(), 1024},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(analyzer.frequencyToBin(c.hz), c.bin) << c.hz << " Hz";
    }
}

TEST(KissFFTAnalyzer, MissingOrSilentInputGivesAnAllZeroResult) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    const std::vector<float> silence(480, 0.0f);
    // A null pointer, a zero count and all-zero samples must each give 1025 zero bins and zero
    // summaries. In particular, flatness must be 0 rather than NaN for silence.
    const SpectralResult results[] = {analyzer.analyze(nullptr, 480),
                                      analyzer.analyze(silence.data(), 0),
                                      analyzer.analyze(silence.data(), silence.size())};
    for (const SpectralResult& result : results) {
        EXPECT_EQ(result.magnitudes, std::vector<float>(kBins, 0.0f));
        EXPECT_TRUE(result.reserved.empty());
        EXPECT_EQ(result.energy, 0.0f);
        EXPECT_EQ(result.spectralFlatness, 0.0f);
        EXPECT_EQ(result.spectralCentroid, 0.0f);
    }
}

// Short, exact and long blocks, against the direct DFT.
TEST(KissFFTAnalyzer, MatchesADirectDftForShortExactAndLongBlocks) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    // Counts 1, 480, 2048 and 3000 cover short, exact and long blocks. Each count doubles as its
    // noise seed.
    for (const std::size_t count : {std::size_t{1}, std::size_t{480}, kFft, std::size_t{3000}}) {
        const std::vector<float> block = toneWithNoise(count, static_cast<std::uint32_t>(count));
        const SpectralResult result = analyzer.analyze(block.data(), block.size());
        const std::vector<double> expected = referenceMagnitudes(block, kFft);
        ASSERT_EQ(result.magnitudes.size(), expected.size());
        double peak = 0.0;
        for (const double m : expected) {
            peak = std::max(peak, m);
        }
        for (std::size_t k = 0; k < expected.size(); ++k) {
            // The tolerance scales with the largest expected magnitude. For count 1 the only
            // sample sits at position 2047, where the window is 0, so the peak is 0 and the 1e-3
            // floor gives a tolerance of 1e-8.
            EXPECT_NEAR(result.magnitudes[k], expected[k], 1e-5 * std::max(peak, 1e-3))
                << "bin " << k << " of a block of " << count;
        }
        // Energy is the mean square of the raw block, checked with a relative tolerance of 1e-6.
        EXPECT_NEAR(result.energy, testing::meanSquare(block), 1e-6 * testing::meanSquare(block));
    }
}

TEST(KissFFTAnalyzer, ShortBlocksMeetTheFallingTailOfTheWindow) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    // The last sample of a short block is weighted by the window's final zero.
    std::vector<float> block(480, 0.0f);
    // This sample sits at frame position 2047. It contributes no spectrum, yet it still counts
    // toward energy: 1e6 / 480 ≈ 2083.3.
    block.back() = 1000.0f;
    const SpectralResult last = analyzer.analyze(block.data(), block.size());
    EXPECT_EQ(last.magnitudes, std::vector<float>(kBins, 0.0f));
    EXPECT_FLOAT_EQ(last.energy, 1000.0f * 1000.0f / 480.0f);

    // The first sample of a 480-sample block sits at frame position 1568.
    block.back() = 0.0f;
    block.front() = 1.0f;
    const SpectralResult first = analyzer.analyze(block.data(), block.size());
    // An impulse of height w has a DFT magnitude of w in every bin. Scaling gives 2w / N for
    // interior bins and w / N for DC and Nyquist.
    const float window1568 =
        0.5f * (1.0f - std::cos(6.2831855f * 1568.0f / 2047.0f));  // an impulse: flat spectrum
    EXPECT_NEAR(first.magnitudes[0], window1568 / kFft, 1e-7);
    EXPECT_NEAR(first.magnitudes[100], 2.0f * window1568 / kFft, 1e-7);
    EXPECT_NEAR(first.magnitudes[1024], window1568 / kFft, 1e-7);
}

TEST(KissFFTAnalyzer, ALongBlockIsAnalysedByItsLastFrameButMeasuredWhole) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    // 2748 samples; the last 2048 are copied out and analysed on their own.
    const std::vector<float> longBlock = toneWithNoise(kFft + 700, 7);
    const std::vector<float> lastFrame(longBlock.end() - kFft, longBlock.end());
    const SpectralResult whole = analyzer.analyze(longBlock.data(), longBlock.size());
    const SpectralResult frame = analyzer.analyze(lastFrame.data(), lastFrame.size());
    // Magnitudes, flatness and centroid depend only on the last frame, so they match exactly.
    // Energy differs because the whole block includes the first 700 samples.
    EXPECT_EQ(whole.magnitudes, frame.magnitudes);
    EXPECT_EQ(whole.spectralFlatness, frame.spectralFlatness);
    EXPECT_EQ(whole.spectralCentroid, frame.spectralCentroid);
    EXPECT_NEAR(whole.energy, testing::meanSquare(longBlock), 1e-6);
    EXPECT_NE(whole.energy, frame.energy);
}

TEST(KissFFTAnalyzer, ASineCentredOnABinPeaksAtHalfItsAmplitude) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    // Each frequency is bin × 23.4375 Hz, so the tone completes a whole number of cycles in 2048
    // samples.
    for (const std::size_t bin : {std::size_t{20}, std::size_t{128}, std::size_t{700}}) {
        const double amplitude = 0.8;
        const std::vector<float> block =
            testing::sine(kFft, static_cast<double>(bin) * kBinWidth, amplitude, kRate);
        const SpectralResult result = analyzer.analyze(block.data(), block.size());
        // The Hann window's mean is (N - 1) / (2N), so the bin reads A/2 × (N - 1) / N.
        EXPECT_NEAR(result.magnitudes[bin], amplitude / 2.0 * (kFft - 1) / kFft, 1e-3)
            << "bin " << bin;
        // The Hann window's transform has neighbour coefficients half the size of its centre one,
        // so bin + 1 reads about A/4 = 0.2.
        EXPECT_NEAR(result.magnitudes[bin + 1], amplitude / 4.0, 1e-3);
        // Leakage beyond the first neighbours is almost nil for a tone centred on a bin.
        EXPECT_LT(result.magnitudes[bin + 3], 1e-4);
        // The centroid must land within one bin width of the tone.
        EXPECT_NEAR(result.spectralCentroid, static_cast<float>(bin) * kBinWidth, kBinWidth);
    }
}

TEST(KissFFTAnalyzer, FlatnessSeparatesNoiseFromTones) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    std::mt19937 generator(42);
    const std::vector<float> noise = testing::whiteNoise(kFft, 0.3, generator);
    // 3000 / 23.4375 = 128 exactly, so this tone is centred on bin 128.
    const std::vector<float> tone = testing::sine(kFft, 3000.0, 0.5, kRate);
    const float noiseFlatness = analyzer.analyze(noise.data(), noise.size()).spectralFlatness;
    const SpectralResult toneResult = analyzer.analyze(tone.data(), tone.size());
    // Rayleigh-distributed magnitudes have a geometric-to-arithmetic mean ratio near 0.85.
    EXPECT_GT(noiseFlatness, 0.75f);
    EXPECT_LE(noiseFlatness, 1.0f);
    // A single tone concentrates energy in a few bins, which pulls the geometric mean far below
    // the arithmetic mean.
    EXPECT_LT(toneResult.spectralFlatness, 0.05f);
    EXPECT_NEAR(toneResult.spectralCentroid, 3000.0f, kBinWidth);
}

TEST(KissFFTAnalyzer, NonFiniteAndExtremeSamplesGiveBoundedSummaries) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float values[] = {
        std::numeric_limits<float>::quiet_NaN(),  inf,  -inf, std::numeric_limits<float>::max(),
        std::numeric_limits<float>::denorm_min(), 1e30f};
    for (const float value : values) {
        std::vector<float> block = testing::sine(480, 440.0, 0.5, kRate);
        // One sample of a 480-sample 440 Hz block is replaced by NaN, ±inf, float max, the
        // smallest denormal or 1e30. Only the bin count and the range of flatness are required;
        // the other fields are not checked.
        block[200] = value;
        const SpectralResult result = analyzer.analyze(block.data(), block.size());
        EXPECT_EQ(result.magnitudes.size(), kBins);
        EXPECT_GE(result.spectralFlatness, 0.0f) << value;
        EXPECT_LE(result.spectralFlatness, 1.0f) << value;
    }
}

}  // namespace
}  // namespace korvel::detection
