// Per-block cost of the analyser and of the detector with a trained profile, beside a bare
// kissfft real FFT of the same length: both compute that FFT once per block, so their ratios to it
// say what each adds on top, on whatever machine runs them. Blocks of 480 samples at 48 kHz, FFT
// 2048.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "bench/support/median_reporter.h"
#include "common/logger.h"
#include "detection/fft_noise_detector.h"
#include "detection/kissfft_analyzer.h"
#include "tests/support/os/discarding_logger.h"

namespace {

// Every allocation of the program is counted, so that a benchmark can report how many one
// block costs.
std::atomic<long long> allocations{0};

}  // namespace

// The replaced operators pair malloc with free; GCC, seeing only new and free once they are
// inlined, would take that for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using korvel::detection::FFTNoiseDetector;
using korvel::detection::KissFFTAnalyzer;

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::size_t kFftSize = 2048;
constexpr std::size_t kBlockSize = 480;

std::vector<float> noiseBlock(std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> block(kBlockSize);
    for (float& sample : block) {
        sample = normal(generator);
    }
    return block;
}

// Runs one block per iteration and reports the allocations that a block made.
template <typename PerBlock>
void measureBlocks(benchmark::State& state, PerBlock perBlock) {
    const long long before = allocations.load();
    for (auto _ : state) {
        perBlock();
    }
    state.counters["allocs/block"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_BareKissFftr(benchmark::State& state) {
    kiss_fftr_cfg config = kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr);
    std::vector<float> input(kFftSize, 0.0f);
    const std::vector<float> block = noiseBlock(1);
    std::copy(block.begin(), block.end(), input.end() - kBlockSize);
    std::vector<kiss_fft_cpx> output(kFftSize / 2 + 1);
    measureBlocks(state, [&] {
        kiss_fftr(config, input.data(), output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    });
    kiss_fftr_free(config);
}

void BM_Analyze(benchmark::State& state) {
    KissFFTAnalyzer analyzer(kSampleRate, kFftSize);
    const std::vector<float> block = noiseBlock(2);
    measureBlocks(state, [&] {
        auto result = analyzer.analyze(block.data(), block.size());
        benchmark::DoNotOptimize(result);
    });
}

void BM_Detect(benchmark::State& state) {
    FFTNoiseDetector detector(kSampleRate, kFftSize);
    detector.startTraining();
    for (std::uint32_t i = 0; i < 100; ++i) {
        const std::vector<float> block = noiseBlock(100 + i);
        detector.addTrainingSample(block.data(), block.size());
    }
    if (!detector.finishTraining()) {
        state.SkipWithError("training failed");
        return;
    }
    const std::vector<float> block = noiseBlock(3);
    measureBlocks(state, [&] {
        auto result = detector.detect(block.data(), block.size());
        benchmark::DoNotOptimize(result);
    });
}

BENCHMARK(BM_BareKissFftr);
BENCHMARK(BM_Analyze);
BENCHMARK(BM_Detect);

}  // namespace

int main(int argc, char** argv) {
    korvel::common::setLogger(std::make_shared<korvel::testing::DiscardingLogger>());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    korvel::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double floor = reporter.nanosecondsPerIteration("BM_BareKissFftr");
    const double analyze = reporter.nanosecondsPerIteration("BM_Analyze");
    const double detect = reporter.nanosecondsPerIteration("BM_Detect");
    std::printf("ns per block: kiss_fftr %.0f, analyze %.0f, detect %.0f%s\n", floor, analyze,
                detect, reporter.basis().c_str());
    if (floor > 0.0) {
        std::printf(
            "ratio to a bare kiss_fftr, the lower bound of both: analyze %.2fx (with the window "
            "and spectral measures), detect %.2fx (with the analysis and the profile match)\n",
            analyze / floor, detect / floor);
    }
    return 0;
}
