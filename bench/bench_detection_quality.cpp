// What detection can and cannot do, measured through the runtime's own classes: sounds made
// here are trained through a TrainingSession that the DetectionRunner thread feeds, as the
// driver's training does, and then detected by that runner (its ring, its tap queue) with the
// driver's default values, among a quiet bed and among distractors.
//
// Blocks go into the ring in lockstep with the runner, as fast as it takes them: the runner's
// clock is the block clock (each block is 10 ms), so the figures are those of real time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "driver/audio_ring.h"
#include "driver/detection_config.h"
#include "driver/detection_runner.h"
#include "driver/device_provider.h"
#include "driver/tap_command_queue.h"
#include "driver/training_session.h"

namespace {

using korvel::driver::AudioRing;
using korvel::driver::DetectionConfig;
using korvel::driver::DetectionRunner;
using korvel::driver::DeviceProvider;
using korvel::driver::TapCommandQueue;
using korvel::driver::TrainingSession;
using korvel::driver::TrainingSessionState;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = AudioRing::kBlockSamples;  // 10 ms
constexpr double kTrainedRms = 0.1;                       // -20 dBFS
constexpr double kBedRms = 0.0003;                        // a quiet room, about -70 dBFS
constexpr int kGapBlocks = 150;  // between appearances: past the 1 s cooldown
constexpr int kTailBlocks = 30;  // a tap this soon after an appearance still counts
constexpr int kAppearances = 20;
constexpr int kAloneBlocks = 12000;  // two minutes of a distractor alone
constexpr int kLoudnessAppearances = 8;
constexpr int kQuietest = -40;  // dB from the trained level
constexpr int kLoudest = 30;

using Block = std::array<float, kBlock>;

// A sound as an endless stream of samples; a Maker makes one from a seed.
using Source = std::function<double()>;
using Maker = std::function<Source(unsigned seed)>;

double decibels(double db) {
    return std::pow(10.0, db / 20.0);
}

struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double operator()(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A band-pass of 0 dB peak gain.
Biquad bandPass(double hz, double q) {
    const double w0 = 2.0 * std::numbers::pi * hz / kRate;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    Biquad f;
    f.b0 = alpha / a0;
    f.b2 = -alpha / a0;
    f.a1 = -2.0 * std::cos(w0) / a0;
    f.a2 = (1.0 - alpha) / a0;
    return f;
}

Source whiteNoise(unsigned seed) {
    return
        [g = std::mt19937(seed), n = std::normal_distribution<double>()]() mutable { return n(g); };
}

Source noiseBand(unsigned seed) {
    return [white = whiteNoise(seed), f = bandPass(1500.0, 2.0)]() mutable { return f(white()); };
}

Source tones(std::vector<double> hz) {
    return [hz = std::move(hz), i = std::uint64_t{0}]() mutable {
        double sum = 0.0;
        for (const double f : hz) {
            sum += std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / kRate);
        }
        ++i;
        return sum;
    };
}

// A 60 ms knock: a resonant noise burst that dies away, then silence.
Source knock(unsigned seed) {
    return [white = whiteNoise(seed), f = bandPass(3000.0, 4.0), i = 0]() mutable {
        const double t = static_cast<double>(i++) / kRate;
        const double x = white();
        return t < 0.060 ? f(x) * std::exp(-t / 0.015) : 0.0;
    };
}

// Syllables of formant-coloured noise, 120 to 300 ms long, with pauses between them.
Source speechLike(unsigned seed) {
    struct State {
        std::mt19937 g;
        std::normal_distribution<double> n;
        Biquad f1 = bandPass(500.0, 4.0), f2 = bandPass(1500.0, 4.0), f3 = bandPass(2500.0, 4.0);
        double w1 = 1, w2 = 1, w3 = 1;
        int length = 0, position = 0;
        bool voiced = false;
    };
    return [s = State{std::mt19937(seed), {}}]() mutable {
        if (s.position == s.length) {
            std::uniform_real_distribution<double> u(0.0, 1.0);
            s.voiced = !s.voiced;
            s.length =
                static_cast<int>(kRate * (s.voiced ? 0.12 + 0.18 * u(s.g) : 0.04 + 0.11 * u(s.g)));
            s.position = 0;
            s.w1 = 0.5 + u(s.g);
            s.w2 = 0.5 + u(s.g);
            s.w3 = 0.5 + u(s.g);
        }
        const double x = s.n(s.g);
        const double y = s.w1 * s.f1(x) + s.w2 * s.f2(x) + s.w3 * s.f3(x);
        const double envelope = s.voiced ? std::sin(std::numbers::pi * s.position / s.length) : 0.0;
        ++s.position;
        return envelope * y;
    };
}

// 5 ms clicks at random intervals of 200 to 600 ms.
Source clicks(unsigned seed) {
    return [g = std::mt19937(seed), n = std::normal_distribution<double>(), interval = 0,
            since = 0]() mutable {
        if (since == interval) {
            since = 0;
            interval =
                static_cast<int>(kRate * std::uniform_real_distribution<double>(0.2, 0.6)(g));
        }
        const double t = static_cast<double>(since++) / kRate;
        return t < 0.005 ? n(g) * std::exp(-t / 0.001) : 0.0;
    };
}

// The maker scaled so that the first `samples` samples of its sound have the given RMS.
Maker calibrated(Maker make, double rms, std::size_t samples) {
    Source probe = make(12345);
    double squares = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const double x = probe();
        squares += x * x;
    }
    const double gain = rms / std::sqrt(squares / static_cast<double>(samples));
    return [make = std::move(make), gain](unsigned seed) {
        return [source = make(seed), gain]() mutable { return gain * source(); };
    };
}

struct TrainedSound {
    const char* name;
    Maker make;
    int appearanceBlocks;  // how long one appearance lasts
    int trainingPeriod;    // 0: trained on the sustained sound; else repeated every n blocks
};

struct Distractor {
    const char* name;
    Maker make;
};

// Notices, on the runner's thread, the detector's report of a loaded profile.
class ReloadWatcher : public korvel::common::ILogger {
  public:
    void log(korvel::common::LogLevel, std::string_view message) override {
        if (message.find("Loaded training data from") != std::string_view::npos) {
            loads_.fetch_add(1);
        }
    }
    void setLevel(korvel::common::LogLevel) override {}
    korvel::common::LogLevel getLevel() const override { return korvel::common::LogLevel::Info; }
    int loads() const { return loads_.load(); }

  private:
    std::atomic<int> loads_{0};
};

// One runner with its ring, tap queue and provider (for the training slot), fed in lockstep.
class Rig {
  public:
    Rig(const fs::path& folder, ReloadWatcher& watcher)
        : folder_(folder),
          watcher_(watcher),
          runner_(ring_.get(), &queue_, kRate, DetectionConfig{}, nullptr, &provider_) {
        runner_.Start();
    }

    // Queues one block as soon as the ring has room; returns the taps that came out since the
    // last call, so a tap may be counted up to 16 blocks (the ring) after the block that made it.
    int feed(const Block& block) {
        waitFor(
            [&] { return ring_->writeIndex.load() - ring_->readIndex.load() < AudioRing::kSlots; });
        ring_->push(block.data(), block.size());
        runner_.NotifyAudio();
        return takeTaps();
    }

    // Returns once the runner has taken the block, so a tap is counted at most one block late.
    int feedInStep(const Block& block) {
        const int taps = feed(block);
        waitFor([&] { return !ring_->hasData(); });
        return taps + takeTaps();
    }

    // Also lets the runner go back to its wait, which ends its pass: it sees a changed training
    // flag or a reload request on the next block.
    int feedPaced(const Block& block) {
        const int taps = feedInStep(block);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return taps;
    }

    // Trains as the driver does: a session that the runner fills and computes, its detector's
    // profile stored, the runner asked to reload it. False when training failed.
    bool train(const TrainedSound& sound, Source& bed) {
        provider_.startTrainingSession(kRate, DetectionRunner::kFftSize);
        const std::shared_ptr<TrainingSession> session = provider_.trainingSession();
        Source trained = sound.make(1);
        for (int i = 0; session->state() == TrainingSessionState::Collecting && i < 400; ++i) {
            const bool fresh = sound.trainingPeriod > 0 && i % sound.trainingPeriod == 0;
            if (fresh) {
                trained = sound.make(static_cast<unsigned>(i + 1));
            }
            Block block;
            for (float& sample : block) {
                sample = static_cast<float>(trained() + bed());
            }
            if (session->samplesCollected() == 0) {
                feedPaced(block);
            } else {
                feed(block);
            }
        }
        if (session->state() != TrainingSessionState::Ready) {
            return false;
        }
        const fs::path file = folder_ / "Korvel" / "training_data.bin";
        fs::create_directories(file.parent_path());
        if (!session->detector()->saveTrainingData(file)) {
            return false;
        }
        session->finalize();
        provider_.resetTrainingSession(session);
        const int loads = watcher_.loads();
        runner_.reloadTrainingDataAsync(file);
        for (int i = 0; watcher_.loads() == loads; ++i) {
            if (i == 1000) {
                return false;
            }
            feedPaced(bedBlock(bed));
        }
        return true;
    }

    static Block bedBlock(Source& bed) {
        Block block;
        for (float& sample : block) {
            sample = static_cast<float>(bed());
        }
        return block;
    }

  private:
    // A wake-up lost between the runner's look at the ring and its wait would cost it 50 ms:
    // it is woken again while this waits.
    template <typename Condition>
    void waitFor(Condition done) {
        for (int spins = 1; !done(); ++spins) {
            if (spins % 256 == 0) {
                runner_.NotifyAudio();
            }
            std::this_thread::yield();
        }
    }

    int takeTaps() {
        int taps = 0;
        while (queue_.tryPop()) {
            ++taps;
        }
        return taps;
    }

    fs::path folder_;
    ReloadWatcher& watcher_;
    DeviceProvider provider_;
    TapCommandQueue queue_;
    std::unique_ptr<AudioRing> ring_ = std::make_unique<AudioRing>();
    DetectionRunner runner_;
};

struct Outcome {
    int detected = 0;
    int total = 0;
    int falseTaps = 0;  // outside the appearances and their tails
};

// Appearances of the trained sound at a gain, over a bed of its own (so that every scenario
// hears the same sound whatever came before) plus an optional distractor.
Outcome playAppearances(Rig& rig, const TrainedSound& sound, double gain, const Maker& bedMaker,
                        Source* distractor, unsigned seed, int appearances = kAppearances) {
    Outcome outcome;
    Source bed = bedMaker(seed);
    auto blockOf = [&](Source* trained) {
        Block block;
        for (float& sample : block) {
            double x = bed();
            if (distractor != nullptr) {
                x += (*distractor)();
            }
            if (trained != nullptr) {
                x += gain * (*trained)();
            }
            sample = static_cast<float>(x);
        }
        return block;
    };
    for (int a = 0; a < appearances; ++a) {
        Source trained = sound.make(seed + static_cast<unsigned>(a));
        int taps = 0;
        for (int i = 0; i < sound.appearanceBlocks; ++i) {
            taps += rig.feedInStep(blockOf(&trained));
        }
        for (int i = 0; i < kTailBlocks; ++i) {
            taps += rig.feedInStep(blockOf(nullptr));
        }
        outcome.detected += taps > 0 ? 1 : 0;
        outcome.falseTaps += taps > 1 ? taps - 1 : 0;
        for (int i = 0; i < kGapBlocks; ++i) {
            outcome.falseTaps += rig.feedInStep(blockOf(nullptr));
        }
        ++outcome.total;
    }
    return outcome;
}

double falseTapsPerHour(Rig& rig, const Maker& bedMaker, Source& distractor, double gain,
                        unsigned seed) {
    Source bed = bedMaker(seed);
    int taps = 0;
    for (int i = 0; i < kAloneBlocks; ++i) {
        Block block;
        for (float& sample : block) {
            sample = static_cast<float>(bed() + gain * distractor());
        }
        taps += rig.feed(block);
    }
    // Collects the taps of the blocks still in the ring, so none is counted in the next run.
    taps += rig.feedInStep(Rig::bedBlock(bed));
    return taps * 3600.0 / (kAloneBlocks * 0.01);
}

std::string percent(const Outcome& outcome) {
    char text[32];
    std::snprintf(text, sizeof(text), "%3d%%", 100 * outcome.detected / outcome.total);
    return text;
}

void studySound(const fs::path& folder, ReloadWatcher& watcher, const TrainedSound& sound,
                const std::vector<Distractor>& distractors, const Maker& bedMaker) {
    Rig rig(folder, watcher);
    Source trainingBed = bedMaker(7);
    std::printf("\n%s, trained and played at -20 dBFS RMS\n", sound.name);
    if (!rig.train(sound, trainingBed)) {
        std::printf("  training failed\n");
        return;
    }
    const Outcome quiet = playAppearances(rig, sound, 1.0, bedMaker, nullptr, 100);
    std::printf("  detection rate over a quiet bed: %s (%d/%d), false taps %d\n",
                percent(quiet).c_str(), quiet.detected, quiet.total, quiet.falseTaps);

    std::printf(
        "  detection rate among distractors   20 dB  10 dB   0 dB  (false taps at 20/10/0 dB)\n");
    unsigned seed = 200;
    for (const Distractor& d : distractors) {
        std::string rates;
        std::string falses;
        for (const double snr : {20.0, 10.0, 0.0}) {
            Source distractor = d.make(seed++);
            Source scaled = [&distractor, gain = decibels(-snr)] { return gain * distractor(); };
            const Outcome o = playAppearances(rig, sound, 1.0, bedMaker, &scaled, seed++);
            rates.append("   ").append(percent(o));
            falses.append(falses.empty() ? "" : "/").append(std::to_string(o.falseTaps));
        }
        std::printf("    %-30s %s  (%s)\n", d.name, rates.c_str(), falses.c_str());
    }

    std::printf("  false taps per hour, distractor alone   at -20 dBFS   at -40 dBFS\n");
    for (const Distractor& d : distractors) {
        Source distractor = d.make(seed++);
        const double loud = falseTapsPerHour(rig, bedMaker, distractor, 1.0, seed++);
        const double soft = falseTapsPerHour(rig, bedMaker, distractor, decibels(-20.0), seed++);
        std::printf("    %-30s %12.0f %13.0f\n", d.name, loud, soft);
    }

    // Loudness: from the trained level up and down in 1 dB steps, as far as at least half of
    // the appearances are still detected.
    auto detects = [&](int db) {
        const Outcome o = playAppearances(rig, sound, decibels(db), bedMaker, nullptr, seed++,
                                          kLoudnessAppearances);
        return 2 * o.detected >= o.total;
    };
    if (!detects(0)) {
        std::printf("  loudness range that still detects: none, not even at the trained level\n");
        return;
    }
    int high = 0;
    while (high < kLoudest && detects(high + 1)) {
        ++high;
    }
    int low = 0;
    while (low > kQuietest && detects(low - 1)) {
        --low;
    }
    std::printf(
        "  loudness range that still detects (half of the appearances or more): "
        "%+d dB to %+d dB of the trained level%s\n",
        low, high, low == kQuietest || high == kLoudest ? " (the edge of what was tried)" : "");
}

// Silences a file descriptor for the object's life: every tap writes a driver-log line.
class QuietDescriptor {
  public:
    explicit QuietDescriptor(int fd) : fd_(fd), saved_(::dup(fd)) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, fd_);
        ::close(null);
    }
    ~QuietDescriptor() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    QuietDescriptor(const QuietDescriptor&) = delete;
    QuietDescriptor& operator=(const QuietDescriptor&) = delete;

  private:
    int fd_;
    int saved_;
};

void BM_DetectionQuality(benchmark::State& state) {
    char pattern[] = "/tmp/korvel-quality-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder could be made in /tmp");
        return;
    }
    const fs::path folder = pattern;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    auto watcher = std::make_shared<ReloadWatcher>();
    const std::shared_ptr<korvel::common::ILogger> previous = korvel::common::getLogger();
    korvel::common::setLogger(watcher);

    const std::size_t tenSeconds = std::size_t{10} * kRate;
    const TrainedSound sounds[] = {
        {"noise band around 1.5 kHz (1 s appearances)",
         calibrated(noiseBand, kTrainedRms, tenSeconds), 100, 0},
        {"steady 800 Hz tone (1 s appearances)",
         calibrated([](unsigned) { return tones({800.0}); }, kTrainedRms, tenSeconds), 100, 0},
        {"60 ms knock (trained as four knocks a second)",
         calibrated(knock, kTrainedRms, static_cast<std::size_t>(0.060 * kRate)), 6, 25},
    };
    const std::vector<Distractor> distractors = {
        {"white noise", calibrated(whiteNoise, kTrainedRms, tenSeconds)},
        {"tones 440 Hz + 2.5 kHz", calibrated(
                                       [](unsigned) {
                                           return tones({440.0, 2500.0});
                                       },
                                       kTrainedRms, tenSeconds)},
        {"speech-like modulated noise", calibrated(speechLike, kTrainedRms, tenSeconds)},
        {"clicks every 200-600 ms", calibrated(clicks, kTrainedRms, tenSeconds)},
    };
    const Maker bed = calibrated(whiteNoise, kBedRms, tenSeconds);

    for (auto _ : state) {
        std::printf(
            "Detection quality, defaults: sensitivity 0.7, threshold 0.6, "
            "min duration 200 ms, cooldown 1000 ms\n");
        for (const TrainedSound& sound : sounds) {
            QuietDescriptor quiet(STDERR_FILENO);
            studySound(folder, *watcher, sound, distractors, bed);
            std::fflush(stdout);
        }
    }
    korvel::common::setLogger(previous);
    fs::remove_all(folder);
}

BENCHMARK(BM_DetectionQuality)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
