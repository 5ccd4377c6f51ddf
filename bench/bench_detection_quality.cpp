// What detection can and cannot do, measured through the runtime's own classes. Sounds made
// from numbers at 48 kHz (bench/support/generated_sounds) are trained through a TrainingSession
// that the DetectionRunner thread feeds, as the driver's training does, and stored; then each
// condition starts a runner of its own (its ring, its tap queue) whose detector holds the stored
// profile, as after a restart of the driver, and plays it the trained sound over a quiet floor or
// over a bed of speech, typing, knocks, music, room or fan noise 20, 10 and 0 dB below it. Each
// has its level over what is played of it: the floor and the bed over the whole stream, from the
// seed they are played from; the trained sound over a condition's appearances together, and over
// the blocks a training session collects. Everything runs at packets of 128, 256, 480, 512 and
// 960 samples, of 441 samples (10 ms) of the same streams resampled to 44.1 kHz, and of 960
// samples (10 ms, two blocks of 5 ms each) of them resampled to 96 kHz, training included. At
// 480 samples the runtime settings are swept, and each stream with a bed as loud as the trained
// sound (the sweep's too) is also started 120 and 240 samples later, behind that much more of the
// same floor and bed: the same sound, on which the 10 ms grid of the blocks falls elsewhere.
//
// The clock is the capture's sample clock; presses are judged against the appearances' times in
// the sound's own samples, exactly. A condition is one stream of samples cut into packets, which
// become blocks in a BlockAssembler and its AudioRing as the capture callback's do; a packet
// arrives at the time of its last sample. Each packet is handed over once the runner has scored
// the one before, as to a runner that keeps up with the capture, only faster than real time: the
// runner scores the blocks in order and its state machine advances by each block's own length, so
// nothing it computes depends on the wall clock (the detector's own timers read the steady clock,
// but feed only a flag the runner does not use). Each press is stamped with the block that made
// it, the block scored last when the tap callback runs, and happens when that block's packet
// arrives: the figures are those of real time at each packet size.
//
// The jobs run on KORVEL_JOBS workers, as the builds and CTest do, or one per core. While they
// run, their progress goes to the standard error, and the tables to the standard output at the end:
// those are the same on every machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bench/support/generated_sounds.h"
#include "bench/support/score_log.h"
#include "common/logger.h"
#include "detection/fft_noise_detector.h"
#include "driver/control_api/tap_command_queue.h"
#include "driver/runtime/audio_ring.h"
#include "driver/runtime/block_assembler.h"
#include "driver/runtime/detection_config.h"
#include "driver/runtime/detection_runner.h"
#include "driver/runtime/training_io.h"
#include "driver/runtime/training_session.h"
#include "driver/runtime/training_session_slot.h"
#include "tests/support/os/discarding_logger.h"

namespace {

using korvel::bench::decibels;
using korvel::bench::kSoundRate;
using korvel::bench::Maker;
using korvel::bench::resampled;
using korvel::bench::rmsOf;
using korvel::bench::samplesIn;
using korvel::bench::ScoreLog;
using korvel::bench::ScoreTerms;
using korvel::bench::Source;
using korvel::driver::AudioRing;
using korvel::driver::BlockAssembler;
using korvel::driver::DetectionConfig;
using korvel::driver::DetectionRunner;
using korvel::driver::TapCommandQueue;
using korvel::driver::TrainingSession;
using korvel::driver::TrainingSessionSlot;
using korvel::driver::TrainingSessionState;
namespace fs = std::filesystem;

constexpr double kTrainedRms = 0.1;   // -20 dBFS
constexpr double kFloorRms = 0.0003;  // a quiet room, about -70 dBFS
constexpr double kTailSeconds = 0.3;  // a press this soon after an appearance still counts
constexpr double kGapSeconds = 1.5;   // between appearances: past the 1 s cooldown
constexpr double kLoudnessLeadSeconds = 2.0;

// How the capture delivers a stream: its rate and the samples in each of its packets.
struct Capture {
    std::uint32_t rate;
    std::size_t packet;

    friend auto operator<=>(const Capture&, const Capture&) = default;
};
// The last two record the sound at 44.1 and 96 kHz, resampled.
constexpr std::array<Capture, 7> kCaptures{{{kSoundRate, 128},
                                            {kSoundRate, 256},
                                            {kSoundRate, 480},
                                            {kSoundRate, 512},
                                            {kSoundRate, 960},
                                            {44100, 441},
                                            {96000, 960}}};
// 480 samples at 48 kHz: the packet size of the score terms, the runtime settings and the phases.
constexpr std::size_t kReference = 2;
// Samples of floor and bed before a stream, which move the block grid over the same sound.
constexpr std::array<std::size_t, 3> kPhases{0, 120, 240};
constexpr std::array<double, 3> kBedLevels{20.0, 10.0, 0.0};  // dB below the trained sound
constexpr int kQuietest = -40;                                // dB from the trained level
constexpr int kLoudest = 30;
constexpr unsigned kFloorSeed = 7;
constexpr unsigned kBedSeed = 200;
constexpr unsigned kAppearanceSeed = 100;

// How much is played: enough for the CI's benchmark stage, or more with --long.
struct Scale {
    int appearances;          // per condition
    double leadSeconds;       // of bed alone before the first appearance
    int loudnessAppearances;  // per step of the loudness search
};
constexpr Scale kShortScale{20, 30.0, 8};
constexpr Scale kLongScale{100, 300.0, 20};

struct TrainedSound {
    const char* name;
    Maker make;
    double seconds;         // one appearance
    double trainingPeriod;  // 0: trained on the sustained sound; else restarted this often (s)
    bool swept;             // the runtime settings are tried on it
};

struct Bed {
    const char* name;
    Maker make;
    bool swept;  // the runtime settings are tried over it, as loud as the trained sound
};

struct Catalogue {
    std::vector<TrainedSound> sounds;
    std::vector<Bed> beds;
    Maker floor;  // under everything
};

Catalogue makeCatalogue() {
    auto steady = [](const char* name, Source (*make)(unsigned), bool swept) {
        return TrainedSound{name, make, 1.0, 0.0, swept};
    };
    Catalogue catalogue;
    catalogue.sounds = {
        steady("hiss (noise band around 1.5 kHz)", korvel::bench::hiss, false),
        steady("hum (140 Hz, soft harmonics, held by a person)", korvel::bench::hum, true),
        steady("whistle (1.8 kHz with breath, held by a person)", korvel::bench::whistle, false),
        steady("mains buzz (100 Hz, harmonics to 9 kHz)", korvel::bench::buzz, false),
        {"60 ms tap (trained as four taps a second)", korvel::bench::tap, 0.060, 0.25, true},
    };
    catalogue.beds = {
        {"speech", korvel::bench::speech, true},   {"typing", korvel::bench::typing, false},
        {"knocks", korvel::bench::knocks, false},  {"music", korvel::bench::music, false},
        {"room noise", korvel::bench::room, true}, {"fan noise", korvel::bench::fan, false},
    };
    catalogue.floor = korvel::bench::whiteNoise;
    return catalogue;
}

struct Condition {
    const TrainedSound* sound;
    const Bed* bed;  // null: the floor alone
    double bedDb;    // below the trained sound
    double soundDb;  // from the trained level
    Capture capture;
    std::size_t phase;  // one of kPhases
    DetectionConfig config;
    int appearances;
    double leadSeconds;
};

std::string keyOf(const Condition& c) {
    char key[256];
    std::snprintf(key, sizeof(key), "%s|%s|%g|%g|%u|%zu|%zu|%g|%g|%d|%d|%d|%g", c.sound->name,
                  c.bed != nullptr ? c.bed->name : "", c.bedDb, c.soundDb, c.capture.rate,
                  c.capture.packet, c.phase, c.config.sensitivity, c.config.threshold,
                  c.config.minDurationMs, c.config.cooldownMs, c.appearances, c.leadSeconds);
    return key;
}

// A press at a time in (onset, end] belongs to the appearance.
struct Window {
    std::int64_t onset;
    std::int64_t end;
};

std::int64_t samples(double seconds) {
    return static_cast<std::int64_t>(samplesIn(seconds));
}

// The gain that gives the sound this RMS over the stretches of it that are played (see rmsOf).
double gainFor(double rms, const Maker& make, unsigned seed, unsigned count, std::int64_t length) {
    return rms / rmsOf(make, seed, count, static_cast<std::size_t>(length));
}

// One condition's sound as one stream at the sound's rate: the floor, the bed, and after a lead
// of bed alone the appearances of the trained sound, each a fresh sound from a seed of its own.
// The phase's samples of floor and bed come first, then floor and bed start again: the stream
// that follows is the one of phase 0, sample for sample. Each has its level over what the stream
// plays of it: the floor and the bed over the whole stream after the phase, the trained sound
// over its appearances together.
class Mix {
  public:
    Mix(const Condition& condition, const Catalogue& catalogue)
        : appearanceMaker_(&condition.sound->make),
          floorMaker_(&catalogue.floor),
          bedMaker_(condition.bed != nullptr ? &condition.bed->make : nullptr),
          phase_(static_cast<std::int64_t>(condition.phase)),
          length_(samples(condition.sound->seconds)) {
        const std::int64_t tail = samples(kTailSeconds);
        const std::int64_t period = length_ + tail + samples(kGapSeconds);
        const std::int64_t lead = phase_ + samples(condition.leadSeconds);
        const std::int64_t tenMilliseconds = kSoundRate / 100;
        for (std::int64_t a = 0; a < condition.appearances; ++a) {
            // Onsets fall anywhere within a 10 ms block, as a user's do.
            const std::int64_t onset = lead + a * period + (a * 157) % tenMilliseconds;
            windows_.push_back({onset, onset + length_ + tail});
        }
        total_ = lead + condition.appearances * period;
        floorGain_ = gainFor(kFloorRms, *floorMaker_, kFloorSeed, 1, total_ - phase_);
        if (bedMaker_ != nullptr) {
            bedGain_ = decibels(-condition.bedDb) *
                       gainFor(kTrainedRms, *bedMaker_, kBedSeed, 1, total_ - phase_);
        }
        soundGain_ = decibels(condition.soundDb) *
                     gainFor(kTrainedRms, *appearanceMaker_, kAppearanceSeed,
                             static_cast<unsigned>(condition.appearances), length_);
        startBed();
    }

    double operator()() {
        if (position_ == phase_ && phase_ > 0) {
            startBed();
        }
        double x = floorGain_ * floor_() + bedGain_ * bed_();
        if (current_ < windows_.size() && position_ >= windows_[current_].onset) {
            const std::int64_t into = position_ - windows_[current_].onset;
            if (into == 0) {
                appearance_ =
                    (*appearanceMaker_)(kAppearanceSeed + static_cast<unsigned>(current_));
            }
            x += soundGain_ * appearance_();
            if (into + 1 == length_) {
                ++current_;
            }
        }
        ++position_;
        return x;
    }

    const std::vector<Window>& windows() const { return windows_; }
    std::int64_t total() const { return total_; }

    // The time outside the appearances and their tails, the phase's samples left out: the same
    // at every phase.
    double bedSeconds() const {
        std::int64_t bed = total_ - phase_;
        for (const Window& w : windows_) {
            bed -= w.end - w.onset;
        }
        return static_cast<double>(bed) / kSoundRate;
    }

  private:
    void startBed() {
        floor_ = (*floorMaker_)(kFloorSeed);
        bed_ = bedMaker_ != nullptr ? (*bedMaker_)(kBedSeed) : [] { return 0.0; };
    }

    const Maker* appearanceMaker_;
    const Maker* floorMaker_;
    const Maker* bedMaker_;  // null: no bed
    Source floor_;
    Source bed_;
    Source appearance_;
    double floorGain_ = 0.0;
    double bedGain_ = 0.0;
    double soundGain_ = 0.0;
    std::int64_t phase_;
    std::int64_t length_;
    std::vector<Window> windows_;
    std::size_t current_ = 0;
    std::int64_t position_ = 0;
    std::int64_t total_ = 0;
};

// A condition's stream as its capture records it, at the capture's rate; its windows are times
// in the sound's samples.
class Script {
  public:
    Script(const Condition& condition, const Catalogue& catalogue)
        : Script(Mix(condition, catalogue), condition.capture.rate) {}

    // Fills the packet with the next samples; the count is 0 once the stream has ended.
    std::size_t fill(std::vector<float>& packet) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(packet.size()), total_ - position_));
        for (std::size_t i = 0; i < n; ++i) {
            packet[i] = static_cast<float>(stream_());
        }
        position_ += static_cast<std::int64_t>(n);
        return n;
    }

    // In the capture's samples.
    std::int64_t position() const { return position_; }
    const std::vector<Window>& windows() const { return windows_; }
    double bedSeconds() const { return bedSeconds_; }
    std::uint32_t rate() const { return rate_; }

  private:
    Script(Mix mix, std::uint32_t rate)
        : rate_(rate),
          windows_(mix.windows()),
          bedSeconds_(mix.bedSeconds()),
          total_(mix.total() * rate / kSoundRate),
          stream_(resampled(std::move(mix), rate)) {}

    std::uint32_t rate_;
    std::vector<Window> windows_;
    double bedSeconds_;
    std::int64_t total_;
    Source stream_;
    std::int64_t position_ = 0;
};

// The trained sound as training plays it: sustained, or restarted every training period, each
// time from the next seed; at the trained level over what its first `length` samples play.
Source trainingSound(const TrainedSound& sound, std::int64_t length) {
    const std::int64_t period = samples(sound.trainingPeriod);
    const auto restarts = static_cast<unsigned>(period > 0 ? (length + period - 1) / period : 1);
    const double gain =
        gainFor(kTrainedRms, sound.make, 1, restarts, period > 0 ? samples(sound.seconds) : length);
    return [make = sound.make, period, gain, trained = sound.make(1),
            position = std::int64_t{0}]() mutable {
        if (period > 0 && position % period == 0) {
            trained = make(static_cast<unsigned>(1 + position / period));
        }
        ++position;
        return gain * trained();
    };
}

// A runner at the capture's rate with its own ring, tap queue and provider (for the training
// slot), whose detector reports to a score log and starts with the stored profile, when one is
// given.
class Rig {
  public:
    Rig(std::uint32_t rate, const DetectionConfig& config, std::optional<fs::path> profile)
        : rate_(rate),
          log_(rate, config.minDurationMs),
          profile_(std::move(profile)),
          runner_(
              ring_.get(), &queue_, rate, config,
              [this](const std::string&, std::optional<std::chrono::system_clock::time_point> at) {
                  if (at) {
                      log_.pressed();
                  }
              },
              &sessionSlot_,
              [this](std::uint32_t rate, std::size_t fftSize) {
                  return createDetector(rate, fftSize);
              }) {}

    // Empty when the runner runs with the profile it was given; else what went wrong.
    std::optional<std::string> start() {
        if (!runner_.Start()) {
            return "the detection runner did not start";
        }
        if (!profileLoaded_) {
            return "the stored profile did not load";
        }
        return std::nullopt;
    }

    // Trains as the driver does: a session that the runner fills and computes, whose detector's
    // profile is then stored at `file`. The floor and the sound are at their levels over the
    // blocks that the session collects. Empty on success; else what went wrong.
    std::optional<std::string> train(const TrainedSound& sound, const Maker& floor,
                                     std::size_t packet, const fs::path& file) {
        sessionSlot_.startTrainingSession(rate_, DetectionRunner::kFftSize);
        const std::shared_ptr<TrainingSession> session = sessionSlot_.trainingSession();
        // In the sound's samples: a second where blocks are 10 ms, half of one at 96 kHz.
        const auto collected = static_cast<std::int64_t>(
            session->target() * assembler_.shortestBlock() * kSoundRate / rate_);
        const double floorGain = gainFor(kFloorRms, floor, kFloorSeed, 1, collected);
        Source quiet = resampled(
            [source = floor(kFloorSeed), floorGain]() mutable { return floorGain * source(); },
            rate_);
        Source trained = resampled(trainingSound(sound, collected), rate_);
        // The runner reads the training flag once per pass: floor blocks go in one at a time
        // until the session takes one, so that the whole sound reaches the session.
        std::vector<float> buffer(assembler_.shortestBlock());
        for (std::uint64_t queued = 1; session->samplesCollected() == 0; ++queued) {
            fillFrom(quiet, buffer);
            feedInStep(buffer);
            spinUntil([&] { return log_.scoredCount() + session->samplesCollected() == queued; });
        }
        buffer.resize(packet);
        for (int packets = 0; session->state() == TrainingSessionState::Collecting; ++packets) {
            if (packets == 1000) {
                return "the training session did not complete";
            }
            for (float& sample : buffer) {
                sample = static_cast<float>(trained() + quiet());
            }
            feedInStep(buffer);
        }
        if (session->state() != TrainingSessionState::Ready) {
            return "training failed: " + session->lastError().value_or("no error given");
        }
        korvel::detection::INoiseDetector* detector = session->detector();
        if (detector == nullptr || !korvel::driver::saveTrainingFile(file, *detector)) {
            return "the trained profile was not stored";
        }
        session->finalize();
        sessionSlot_.resetTrainingSession(session);
        return std::nullopt;
    }

    // Plays the whole script in packets of the given size, then stops the runner: a block
    // counts as scored before the state machine has taken it, so only the stopped thread has
    // made every press of the last block.
    void play(Script& script, std::size_t packet) {
        std::vector<float> samples(packet);
        while (const std::size_t n = script.fill(samples)) {
            queue(samples.data(), n, script.position());
            log_.waitForScored(ring_->writeIndex.load(), [this] { runner_.NotifyAudio(); });
        }
        runner_.Stop();
        takeTaps();
    }

    const ScoreLog& log() const { return log_; }
    // When the block arrived: the time of its packet's last sample.
    std::int64_t arrival(std::uint64_t block) const { return arrivals_.at(block); }
    std::size_t taps() const { return taps_; }

  private:
    std::unique_ptr<korvel::detection::INoiseDetector> createDetector(std::uint32_t rate,
                                                                      std::size_t fftSize) {
        std::unique_ptr<korvel::detection::INoiseDetector> detector =
            korvel::detection::createFFTDetector(rate, fftSize);
        // Where the driver's runner loads the profile from the roaming folder at its start;
        // that folder holds none here, so that each rig can have a profile of its own.
        profileLoaded_ = !profile_ || detector->loadTrainingData(*profile_);
        return korvel::bench::observedDetector(std::move(detector), log_);
    }

    static void fillFrom(Source& source, std::vector<float>& samples) {
        for (float& sample : samples) {
            sample = static_cast<float>(source());
        }
    }

    void queue(const float* samples, std::size_t count, std::int64_t arrival) {
        const BlockAssembler::PushResult pushed = assembler_.push(samples, count);
        arrivals_.resize(ring_->writeIndex.load(), arrival);
        if (pushed.queued != 0) {
            runner_.NotifyAudio();
        }
        takeTaps();
    }

    // Training is short: it goes in step, one packet at a time.
    void feedInStep(const std::vector<float>& samples) {
        queue(samples.data(), samples.size(), 0);
        spinUntil([&] { return !ring_->hasData(); });
    }

    template <typename Done>
    void spinUntil(Done done) {
        for (int spins = 1; !done(); ++spins) {
            if (spins % 256 == 0) {
                runner_.NotifyAudio();
            }
            std::this_thread::yield();
        }
    }

    // The commands the provider's frame loop would turn into presses; they are counted to
    // check the stamps.
    void takeTaps() {
        while (queue_.tryPop()) {
            ++taps_;
        }
    }

    std::uint32_t rate_;
    ScoreLog log_;
    std::optional<fs::path> profile_;
    bool profileLoaded_ = false;
    std::unique_ptr<AudioRing> ring_ = std::make_unique<AudioRing>();
    BlockAssembler assembler_{*ring_, rate_};
    TapCommandQueue queue_;
    TrainingSessionSlot sessionSlot_{korvel::detection::steadyClockNow};
    std::vector<std::int64_t> arrivals_;
    std::size_t taps_ = 0;
    DetectionRunner runner_;
};

struct TermTally {
    ScoreTerms sum;
    int presses = 0;

    void add(const ScoreTerms& terms) {
        sum += terms;
        ++presses;
    }
};

struct Outcome {
    std::string error;  // empty when the condition ran as it should
    int appearances = 0;
    int detected = 0;
    int falsePresses = 0;  // every press but an appearance's first
    double bedSeconds = 0.0;
    std::vector<double> latencies;  // ms from an appearance's onset to its press
    TermTally found;                // the terms of the presses that found an appearance
    TermTally falses;
};

Outcome failed(std::string error) {
    Outcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

Outcome judge(const Script& script, const Rig& rig) {
    Outcome outcome;
    const std::vector<Window>& windows = script.windows();
    const std::vector<ScoreLog::Press> presses = rig.log().presses();
    if (rig.taps() != presses.size()) {
        return failed("the tap queue had " + std::to_string(rig.taps()) + " commands for " +
                      std::to_string(presses.size()) + " presses");
    }
    outcome.appearances = static_cast<int>(windows.size());
    outcome.bedSeconds = script.bedSeconds();
    std::vector<bool> found(windows.size(), false);
    // Times in 1 / (kSoundRate × rate) s, of which both clocks' samples are whole numbers.
    const std::int64_t rate = script.rate();
    const double perMillisecond =
        static_cast<double>(kSoundRate) * static_cast<double>(rate) / 1000.0;
    std::size_t w = 0;
    for (const ScoreLog::Press& press : presses) {
        const std::int64_t at = rig.arrival(press.block) * kSoundRate;
        while (w < windows.size() && windows[w].end * rate < at) {
            ++w;
        }
        if (w < windows.size() && at > windows[w].onset * rate && !found[w]) {
            found[w] = true;
            ++outcome.detected;
            outcome.latencies.push_back(static_cast<double>(at - windows[w].onset * rate) /
                                        perMillisecond);
            outcome.found.add(press.terms);
        } else {
            ++outcome.falsePresses;
            outcome.falses.add(press.terms);
        }
    }
    return outcome;
}

struct Profile {
    fs::path file;
    std::string error;  // empty when trained and stored
};

// A stored profile per trained sound and capture.
using Profiles = std::map<std::pair<const TrainedSound*, Capture>, Profile>;

Outcome playCondition(const Condition& condition, const Catalogue& catalogue,
                      const Profile& profile) {
    if (!profile.error.empty()) {
        return failed(profile.error);
    }
    Rig rig(condition.capture.rate, condition.config, profile.file);
    if (const std::optional<std::string> error = rig.start()) {
        return failed(*error);
    }
    Script script(condition, catalogue);
    rig.play(script, condition.capture.packet);
    return judge(script, rig);
}

struct Loudness {
    std::string error;
    bool found = false;  // at the trained level
    int low = 0;         // dB from the trained level
    int high = 0;
};

// From the trained level up and down in 1 dB steps, as far as half of the appearances or more
// are still found over the condition's bed.
Loudness findLoudness(Condition condition, const Catalogue& catalogue, const Profile& profile) {
    Loudness loudness;
    auto found = [&](int db) {
        condition.soundDb = db;
        const Outcome o = playCondition(condition, catalogue, profile);
        if (!o.error.empty()) {
            loudness.error = o.error;
        }
        return o.error.empty() && 2 * o.detected >= o.appearances;
    };
    loudness.found = found(0);
    if (!loudness.found) {
        return loudness;
    }
    while (loudness.high < kLoudest && found(loudness.high + 1)) {
        ++loudness.high;
    }
    while (loudness.low > kQuietest && found(loudness.low - 1)) {
        --loudness.low;
    }
    return loudness;
}

// ---- Running the jobs ----

// "480 samples" at 48 kHz, "441 at 44.1k" or "960 at 96k" at another rate.
std::string nameOf(const Capture& capture) {
    char text[32];
    if (capture.rate == kSoundRate) {
        std::snprintf(text, sizeof(text), "%zu samples", capture.packet);
    } else {
        std::snprintf(text, sizeof(text), "%zu at %gk", capture.packet, capture.rate / 1000.0);
    }
    return text;
}

// The sound's name without what the brackets say of it.
std::string shortName(const TrainedSound& sound) {
    const std::string name = sound.name;
    return name.substr(0, name.find(" ("));
}

// One runtime setting and the values it is tried at, the default left out.
struct Setting {
    const char* name;
    std::vector<double> values;
    std::variant<float DetectionConfig::*, std::int32_t DetectionConfig::*> field;

    void apply(DetectionConfig& config, double value) const {
        std::visit(
            [&](auto member) {
                config.*member =
                    static_cast<std::remove_reference_t<decltype(config.*member)>>(value);
            },
            field);
    }
    double of(const DetectionConfig& config) const {
        return std::visit([&](auto member) { return static_cast<double>(config.*member); }, field);
    }
};

std::vector<Setting> settings() {
    return {
        {"detection_sensitivity", {0.0, 0.35, 1.0}, &DetectionConfig::sensitivity},
        {"detection_threshold", {0.5, 0.55, 0.65, 0.7}, &DetectionConfig::threshold},
        {"detection_min_duration_ms", {50.0, 100.0, 300.0}, &DetectionConfig::minDurationMs},
        {"detection_cooldown_ms", {250.0, 500.0, 2000.0}, &DetectionConfig::cooldownMs},
    };
}

// What a condition plays, for the progress lines: "hum over fan noise 0 dB below, 480 samples,
// 120 samples later, detection_threshold 0.65".
std::string describe(const Condition& c) {
    char bed[64] = "the quiet floor";
    if (c.bed != nullptr) {
        std::snprintf(bed, sizeof(bed), "%s %g dB below", c.bed->name, c.bedDb);
    }
    std::string text = shortName(*c.sound) + " over " + bed + ", " + nameOf(c.capture);
    if (c.phase > 0) {
        text += ", " + std::to_string(c.phase) + " samples later";
    }
    const DetectionConfig defaults;
    for (const Setting& setting : settings()) {
        if (setting.of(c.config) != setting.of(defaults)) {
            char changed[64];
            std::snprintf(changed, sizeof(changed), ", %s %g", setting.name, setting.of(c.config));
            text += changed;
        }
    }
    return text;
}

// Progress on the standard error while the jobs of a stage run, so that a long run is not taken
// for a hang: a line at every fiftieth of the jobs done (but not within kSpacing of the last, so
// that quick jobs do not flood it) and at the last, and one whenever kQuietLimit passes without a
// line, naming the job that has run longest. Each line goes out whole, in one write.
class Progress {
  public:
    Progress(int fd, const char* stage, std::size_t jobs, unsigned workers)
        : fd_(fd), stage_(stage), jobs_(jobs), step_(std::max<std::size_t>(1, (jobs + 49) / 50)) {
        print(std::to_string(jobs) + " jobs on " + std::to_string(workers) + " workers");
        watcher_ = std::thread([this] { watch(); });
    }
    ~Progress() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        watcher_.join();
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void started(std::size_t job, std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        running_[job] = {std::move(what), Clock::now()};
    }

    void finished(std::size_t job) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = running_.find(job);
        if (++done_ == jobs_ || (done_ >= nextLine_ && Clock::now() - lastLine_ >= kSpacing)) {
            print(counts() + "; finished " + it->second.what);
            nextLine_ = done_ + step_;
        }
        running_.erase(it);
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSpacing{1};
    static constexpr std::chrono::seconds kQuietLimit{10};

    struct Running {
        std::string what;
        Clock::time_point since;
    };

    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_until(lock, lastLine_ + kQuietLimit, [this] { return stopping_; })) {
            if (Clock::now() - lastLine_ >= kQuietLimit) {
                print(counts() + longestRunning());
            }
        }
    }

    // "412 of 963 done, 551 left, at 58 s".
    std::string counts() const {
        return std::to_string(done_) + " of " + std::to_string(jobs_) + " done, " +
               std::to_string(jobs_ - done_) + " left, at " + seconds(Clock::now() - start_);
    }

    // "; running for 23 s: " and the job that started first, when one runs.
    std::string longestRunning() const {
        const auto first = std::min_element(
            running_.begin(), running_.end(),
            [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
        if (first == running_.end()) {
            return "";
        }
        return "; running for " + seconds(Clock::now() - first->second.since) + ": " +
               first->second.what;
    }

    static std::string seconds(Clock::duration duration) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) +
               " s";
    }

    // With the lock held, or before the watcher starts, so that no two lines interleave.
    void print(const std::string& text) {
        const std::string line = "detection quality, " + stage_ + ": " + text + "\n";
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::write(fd_, line.data() + sent, line.size() - sent);
            if (n <= 0) {
                break;  // a closed standard error: the run goes on without progress
            }
            sent += static_cast<std::size_t>(n);
        }
        lastLine_ = Clock::now();
    }

    int fd_;
    std::string stage_;
    std::size_t jobs_;
    std::size_t step_;  // jobs done between two lines
    std::size_t nextLine_ = step_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastLine_ = start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::size_t done_ = 0;
    std::map<std::size_t, Running> running_;
    std::thread watcher_;
};

// How the jobs run: on how many threads, and the descriptor that their progress goes to.
struct Pool {
    unsigned workers;
    int progress;
};

// KORVEL_JOBS when it is a positive number, as the builds and CTest take it; else one worker per
// core, and a value that is not such a number is said so.
unsigned workerCount() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const char* jobs = std::getenv("KORVEL_JOBS");
    if (jobs == nullptr || *jobs == '\0') {
        return cores;
    }
    const char* end = jobs + std::strlen(jobs);
    unsigned value = 0;
    const auto [last, error] = std::from_chars(jobs, end, value);
    if (error == std::errc{} && last == end && value > 0) {
        return value;
    }
    std::fprintf(stderr, "KORVEL_JOBS=%s is not a number of workers: one worker per core, %u\n",
                 jobs, cores);
    return cores;
}

// Runs job(0) to job(count - 1), each on one of the pool's workers, and reports their progress
// as the stage; name(i) says what job i does.
void runInParallel(const Pool& pool, const char* stage, std::size_t count,
                   const std::function<void(std::size_t)>& job,
                   const std::function<std::string(std::size_t)>& name) {
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(pool.workers, count));
    Progress progress(pool.progress, stage, count, workers);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) {
                progress.started(i, name(i));
                job(i);
                progress.finished(i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The conditions and loudness searches that the tables ask for, each run once however many
// tables show it; all of them run in parallel, each with its own runner.
class Plan {
  public:
    explicit Plan(Profiles profiles) : profiles_(std::move(profiles)) {}

    std::size_t condition(const Condition& condition) {
        return indexOf(conditionIndex_, conditions_, condition);
    }
    std::size_t loudness(const Condition& condition) {
        return indexOf(loudnessIndex_, searches_, condition);
    }

    // The loudness searches first: they are the longest jobs.
    void run(const Catalogue& catalogue, const Pool& pool) {
        outcomes_.resize(conditions_.size());
        ranges_.resize(searches_.size());
        runInParallel(
            pool, "conditions", searches_.size() + conditions_.size(),
            [&](std::size_t i) {
                if (i < searches_.size()) {
                    ranges_[i] = findLoudness(searches_[i], catalogue, profileOf(searches_[i]));
                    return;
                }
                const Condition& c = conditions_[i - searches_.size()];
                outcomes_[i - searches_.size()] = playCondition(c, catalogue, profileOf(c));
            },
            [&](std::size_t i) {
                return i < searches_.size() ? "loudness range of " + describe(searches_[i])
                                            : describe(conditions_[i - searches_.size()]);
            });
    }

    const Outcome& outcome(std::size_t index) const { return outcomes_[index]; }
    const Loudness& range(std::size_t index) const { return ranges_[index]; }

  private:
    static std::size_t indexOf(std::map<std::string, std::size_t>& index,
                               std::vector<Condition>& list, const Condition& condition) {
        const auto [it, added] = index.try_emplace(keyOf(condition), list.size());
        if (added) {
            list.push_back(condition);
        }
        return it->second;
    }

    const Profile& profileOf(const Condition& c) const {
        return profiles_.at({c.sound, c.capture});
    }

    Profiles profiles_;
    std::map<std::string, std::size_t> conditionIndex_;
    std::map<std::string, std::size_t> loudnessIndex_;
    std::vector<Condition> conditions_;
    std::vector<Condition> searches_;
    std::vector<Outcome> outcomes_;
    std::vector<Loudness> ranges_;
};

// Each sound trained at each capture, all at once.
Profiles trainAll(const Catalogue& catalogue, const fs::path& folder, const Pool& pool) {
    Profiles profiles;
    std::vector<Profiles::value_type*> jobs;
    for (const TrainedSound& sound : catalogue.sounds) {
        for (const Capture& capture : kCaptures) {
            Profiles::value_type& job = *profiles.try_emplace({&sound, capture}).first;
            job.second.file = folder / ("profile-" + std::to_string(jobs.size()) + ".bin");
            jobs.push_back(&job);
        }
    }
    runInParallel(
        pool, "training", jobs.size(),
        [&](std::size_t i) {
            auto& [key, profile] = *jobs[i];
            const auto& [sound, capture] = key;
            Rig rig(capture.rate, DetectionConfig{}, std::nullopt);
            std::optional<std::string> error = rig.start();
            if (!error) {
                error = rig.train(*sound, catalogue.floor, capture.packet, profile.file);
            }
            profile.error = error.value_or("");
        },
        [&](std::size_t i) {
            const auto& [sound, capture] = jobs[i]->first;
            return shortName(*sound) + ", " + nameOf(capture);
        });
    return profiles;
}

// ---- The tables ----

struct BedLevel {
    const Bed* bed;  // null: the floor alone
    double db;
};

std::vector<BedLevel> bedLevels(const Catalogue& catalogue) {
    std::vector<BedLevel> levels{{nullptr, 0.0}};
    for (const Bed& bed : catalogue.beds) {
        for (const double db : kBedLevels) {
            levels.push_back({&bed, db});
        }
    }
    return levels;
}

constexpr int kLabelWidth = 15;
constexpr const char* kDetectionHeader = "rate false/h   med  p90  max";
constexpr const char* kTermsHeader = "presses energy steady match";

std::string labelOf(const BedLevel& level) {
    char text[64];
    if (level.bed == nullptr) {
        std::snprintf(text, sizeof(text), "%-*s", kLabelWidth, "quiet floor");
    } else {
        std::snprintf(text, sizeof(text), "%-12s%3.0f", level.bed->name, level.db);
    }
    return text;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

int ratePercent(const Outcome& o) {
    return o.appearances > 0 ? 100 * o.detected / o.appearances : 0;
}

double falsePerHour(const Outcome& o) {
    return o.bedSeconds > 0.0 ? o.falsePresses * 3600.0 / o.bedSeconds : 0.0;
}

// The columns of kDetectionHeader, or as much of the error as fits.
std::string detectionColumns(const Outcome& o) {
    char text[96];
    const int width = static_cast<int>(std::strlen(kDetectionHeader));
    if (!o.error.empty()) {
        std::snprintf(text, sizeof(text), "%-*.*s", width, width, o.error.c_str());
        return text;
    }
    if (o.latencies.empty()) {
        std::snprintf(text, sizeof(text), "%3d%% %7.0f  %4s %4s %4s", ratePercent(o),
                      falsePerHour(o), "-", "-", "-");
    } else {
        std::snprintf(text, sizeof(text), "%3d%% %7.0f  %4.0f %4.0f %4.0f", ratePercent(o),
                      falsePerHour(o), percentile(o.latencies, 0.5), percentile(o.latencies, 0.9),
                      *std::max_element(o.latencies.begin(), o.latencies.end()));
    }
    return text;
}

std::string loudnessText(const Loudness& l) {
    char text[48];
    if (!l.error.empty()) {
        std::snprintf(text, sizeof(text), "%.20s", l.error.c_str());
    } else if (!l.found) {
        std::snprintf(text, sizeof(text), "none");
    } else {
        std::snprintf(text, sizeof(text), "%+d%s to %+d%s", l.low, l.low == kQuietest ? "*" : "",
                      l.high, l.high == kLoudest ? "*" : "");
    }
    return text;
}

// The columns of kTermsHeader.
std::string termsColumns(const TermTally& t) {
    char text[64];
    if (t.presses == 0) {
        std::snprintf(text, sizeof(text), "%7d %6s %6s %5s", 0, "", "", "");
    } else {
        const double n = t.presses;
        std::snprintf(text, sizeof(text), "%7d %6.2f %6.2f %5.2f", t.presses, t.sum.energy / n,
                      t.sum.steadiness / n, t.sum.match / n);
    }
    return text;
}

// One condition at each of kPhases.
using PhaseCells = std::array<std::size_t, kPhases.size()>;

// A figure of an outcome, and how it is printed: a number of that width, then its unit.
struct Figure {
    double (*of)(const Outcome&);
    int width;
    const char* unit;
};

constexpr Figure kRateFigure{[](const Outcome& o) -> double { return ratePercent(o); }, 4, "%"};
constexpr Figure kPerHourFigure{falsePerHour, 7, ""};
constexpr std::size_t kMinMaxWidth = 9;  // of a rate's min-max

// A figure of one condition at each phase, rounded as printed so that its min-max quotes the
// figures beside it.
struct PhaseFigure {
    std::string error;  // of a condition that failed
    std::array<double, kPhases.size()> values{};

    double low() const { return *std::min_element(values.begin(), values.end()); }
    double high() const { return *std::max_element(values.begin(), values.end()); }
};

PhaseFigure phaseFigure(const Plan& plan, const PhaseCells& cells, const Figure& figure) {
    PhaseFigure phases;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Outcome& o = plan.outcome(cells[i]);
        if (!o.error.empty()) {
            phases.error = o.error;
        }
        phases.values[i] = std::round(figure.of(o));
    }
    return phases;
}

// The values side by side, or as much of the error as fits.
std::string atEachPhase(const PhaseFigure& phases, const Figure& figure) {
    if (!phases.error.empty()) {
        return phases.error.substr(0, 20);
    }
    std::string text;
    for (const double value : phases.values) {
        char cell[32];
        std::snprintf(cell, sizeof(cell), "%s%*.0f%s", text.empty() ? "" : " ", figure.width, value,
                      figure.unit);
        text += cell;
    }
    return text;
}

// "2400-2520", or one number when the phases agree; as much of the error as fits.
std::string minMax(const PhaseFigure& phases, const Figure& figure) {
    if (!phases.error.empty()) {
        return phases.error.substr(0, 8);
    }
    char text[64];
    if (phases.low() == phases.high()) {
        std::snprintf(text, sizeof(text), "%.0f%s", phases.low(), figure.unit);
    } else {
        std::snprintf(text, sizeof(text), "%.0f-%.0f%s", phases.low(), phases.high(), figure.unit);
    }
    return text;
}

// "0, 120 and 240": the phases, in samples.
std::string phaseList() {
    std::string list = std::to_string(kPhases.front());
    for (std::size_t i = 1; i < kPhases.size(); ++i) {
        list += (i + 1 == kPhases.size() ? " and " : ", ") + std::to_string(kPhases[i]);
    }
    return list;
}

// The phases over the figure's values at each phase.
std::string phaseHeader(const Figure& figure) {
    std::string header;
    for (const std::size_t phase : kPhases) {
        char text[32];
        std::snprintf(text, sizeof(text), "%s%*zu%*s", header.empty() ? "" : " ", figure.width,
                      phase, static_cast<int>(std::strlen(figure.unit)), "");
        header += text;
    }
    return header;
}

using CaptureCells = std::array<std::size_t, kCaptures.size()>;

struct SoundTable {
    const TrainedSound* sound;
    std::vector<std::pair<std::string, CaptureCells>> rows;
    CaptureCells loudness;
    std::vector<std::pair<const Bed*, PhaseCells>> phases;  // the beds as loud as the sound
};

Condition baseCondition(const TrainedSound& sound, const Capture& capture, const Scale& scale) {
    return {&sound,
            nullptr,
            0.0,
            0.0,
            capture,
            kPhases[0],
            DetectionConfig{},
            scale.appearances,
            scale.leadSeconds};
}

Condition loudnessCondition(Condition c, const Scale& scale) {
    c.appearances = scale.loudnessAppearances;
    c.leadSeconds = kLoudnessLeadSeconds;
    return c;
}

PhaseCells planPhases(Plan& plan, Condition c) {
    PhaseCells cells{};
    for (std::size_t i = 0; i < kPhases.size(); ++i) {
        c.phase = kPhases[i];
        cells[i] = plan.condition(c);
    }
    return cells;
}

SoundTable planSoundTable(Plan& plan, const Catalogue& catalogue, const TrainedSound& sound,
                          const Scale& scale) {
    SoundTable table{&sound, {}, {}, {}};
    for (const BedLevel& level : bedLevels(catalogue)) {
        auto condition = [&](const Capture& capture) {
            Condition c = baseCondition(sound, capture, scale);
            c.bed = level.bed;
            c.bedDb = level.db;
            return c;
        };
        CaptureCells cells{};
        for (std::size_t k = 0; k < kCaptures.size(); ++k) {
            cells[k] = plan.condition(condition(kCaptures[k]));
        }
        table.rows.emplace_back(labelOf(level), cells);
        if (level.bed != nullptr && level.db == 0.0) {
            table.phases.emplace_back(level.bed,
                                      planPhases(plan, condition(kCaptures[kReference])));
        }
    }
    for (std::size_t k = 0; k < kCaptures.size(); ++k) {
        table.loudness[k] =
            plan.loudness(loudnessCondition(baseCondition(sound, kCaptures[k], scale), scale));
    }
    return table;
}

// Prints the columns after the label, three blanks apart, without trailing blanks.
void printRow(const std::string& label, const std::vector<std::string>& columns) {
    std::string line = label;
    for (const std::string& column : columns) {
        line += "   " + column;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    std::printf("%s\n", line.c_str());
}

std::string padded(const std::string& text, std::size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

void printSoundTable(const Plan& plan, const SoundTable& table) {
    std::printf("\n%s, %.0f ms appearances\n", table.sound->name, table.sound->seconds * 1000.0);
    const std::string blank(kLabelWidth, ' ');
    std::vector<std::string> groups;
    groups.reserve(kCaptures.size());
    for (const Capture& capture : kCaptures) {
        groups.push_back(padded(nameOf(capture), 14) + "latency ms");
    }
    printRow(blank, groups);
    printRow(padded("bed, dB below", kLabelWidth),
             std::vector<std::string>(kCaptures.size(), kDetectionHeader));
    for (const auto& [label, cells] : table.rows) {
        std::vector<std::string> columns;
        columns.reserve(cells.size());
        for (const std::size_t cell : cells) {
            columns.push_back(detectionColumns(plan.outcome(cell)));
        }
        printRow(label, columns);
    }
    std::printf(
        "  score terms at %s, each press's the mean over the blocks that held the confidence up "
        "to it\n",
        nameOf(kCaptures[kReference]).c_str());
    const std::size_t width = std::strlen(kTermsHeader);
    printRow(blank, {padded("found an appearance", width), "false presses"});
    printRow(padded("bed, dB below", kLabelWidth), {kTermsHeader, kTermsHeader});
    for (const auto& [label, cells] : table.rows) {
        const Outcome& o = plan.outcome(cells[kReference]);
        printRow(label, {termsColumns(o.found), termsColumns(o.falses)});
    }
}

// The widest min-max of the figure over the phase table's rows, with the row: "80-95% (hiss, fan
// noise)".
std::string widestMinMax(const Plan& plan, const std::vector<SoundTable>& tables,
                         const Figure& figure) {
    std::string widest = "none";
    double width = -1.0;
    for (const SoundTable& table : tables) {
        for (const auto& [bed, cells] : table.phases) {
            const PhaseFigure phases = phaseFigure(plan, cells, figure);
            if (phases.error.empty() && phases.high() - phases.low() > width) {
                width = phases.high() - phases.low();
                widest = minMax(phases, figure) + " (" + shortName(*table.sound) + ", " +
                         bed->name + ")";
            }
        }
    }
    return widest;
}

void printPhases(const Plan& plan, const std::vector<SoundTable>& tables) {
    std::printf(
        "\nGrid phase at %s: each stream with a bed as loud as the trained sound, started %s\n"
        "samples later behind that much more of the same floor and bed, so that the 10 ms grid "
        "falls\nelsewhere on the same sound; rate and false/h at each phase, then their min-max\n",
        nameOf(kCaptures[kReference]).c_str(), phaseList().c_str());
    const std::string rates = phaseHeader(kRateFigure);
    const std::string perHour = phaseHeader(kPerHourFigure);
    printRow(std::string(kLabelWidth, ' '),
             {padded("rate", rates.size()), padded("", kMinMaxWidth), "false/h"});
    printRow(padded("bed, 0 dB below", kLabelWidth),
             {rates, padded("min-max", kMinMaxWidth), perHour, "min-max"});
    for (const SoundTable& table : tables) {
        std::printf("%s\n", table.sound->name);
        for (const auto& [bed, cells] : table.phases) {
            const PhaseFigure rate = phaseFigure(plan, cells, kRateFigure);
            const PhaseFigure falses = phaseFigure(plan, cells, kPerHourFigure);
            printRow(padded(bed->name, kLabelWidth),
                     {padded(atEachPhase(rate, kRateFigure), rates.size()),
                      padded(minMax(rate, kRateFigure), kMinMaxWidth),
                      padded(atEachPhase(falses, kPerHourFigure), perHour.size()),
                      minMax(falses, kPerHourFigure)});
        }
    }
    std::printf("widest min-max over the phases: rate %s; false/h %s\n",
                widestMinMax(plan, tables, kRateFigure).c_str(),
                widestMinMax(plan, tables, kPerHourFigure).c_str());
}

void printLoudness(const Plan& plan, const std::vector<SoundTable>& tables, const Scale& scale) {
    std::printf(
        "\nLoudness range found over the quiet floor (half of %d appearances or more), dB "
        "from the trained level, 1 dB steps (* the edge of what was tried: %+d to %+d)\n",
        scale.loudnessAppearances, kQuietest, kLoudest);
    std::printf("%-48s", "sound");
    for (const Capture& capture : kCaptures) {
        std::printf(" %12s", nameOf(capture).c_str());
    }
    std::printf("\n");
    for (const SoundTable& table : tables) {
        std::printf("%-48s", table.sound->name);
        for (const std::size_t cell : table.loudness) {
            std::printf(" %12s", loudnessText(plan.range(cell)).c_str());
        }
        std::printf("\n");
    }
}

void printPooled(const char* name, const std::vector<double>& latencies) {
    if (latencies.empty()) {
        std::printf("   %s: none", name);
        return;
    }
    std::printf("   %s: %.0f, %.0f, %.0f (%zu)", name, percentile(latencies, 0.5),
                percentile(latencies, 0.9), *std::max_element(latencies.begin(), latencies.end()),
                latencies.size());
}

void printLatencies(const Plan& plan, const std::vector<SoundTable>& tables) {
    std::printf(
        "\nLatency from onset to press over every appearance found, ms: median, p90, "
        "max (appearances found)\n");
    for (std::size_t k = 0; k < kCaptures.size(); ++k) {
        std::vector<double> quiet;
        std::vector<double> beds;
        for (const SoundTable& table : tables) {
            for (std::size_t row = 0; row < table.rows.size(); ++row) {
                const std::vector<double>& found =
                    plan.outcome(table.rows[row].second[k]).latencies;
                std::vector<double>& pool = row == 0 ? quiet : beds;
                pool.insert(pool.end(), found.begin(), found.end());
            }
        }
        std::printf("  %-13s", (nameOf(kCaptures[k]) + ":").c_str());
        printPooled("quiet floor", quiet);
        printPooled("beds", beds);
        std::printf("\n");
    }
}

struct SweepRow {
    std::string label;
    std::size_t quiet;
    std::vector<PhaseCells> beds;  // the swept beds, as loud as the sound
    std::size_t loudness;
};

struct SweepTable {
    const TrainedSound* sound;
    std::vector<const Bed*> beds;
    std::vector<SweepRow> rows;
};

SweepRow planSweepRow(Plan& plan, const SweepTable& table, const DetectionConfig& config,
                      std::string label, const Scale& scale) {
    Condition quiet = baseCondition(*table.sound, kCaptures[kReference], scale);
    quiet.config = config;
    SweepRow row{std::move(label),
                 plan.condition(quiet),
                 {},
                 plan.loudness(loudnessCondition(quiet, scale))};
    for (const Bed* bed : table.beds) {
        Condition c = quiet;
        c.bed = bed;
        row.beds.push_back(planPhases(plan, c));
    }
    return row;
}

SweepTable planSweep(Plan& plan, const Catalogue& catalogue, const TrainedSound& sound,
                     const Scale& scale) {
    SweepTable table{&sound, {}, {}};
    for (const Bed& bed : catalogue.beds) {
        if (bed.swept) {
            table.beds.push_back(&bed);
        }
    }
    table.rows.push_back(planSweepRow(plan, table, DetectionConfig{}, "defaults", scale));
    for (const Setting& setting : settings()) {
        for (const double value : setting.values) {
            DetectionConfig config;
            setting.apply(config, value);
            char label[64];
            std::snprintf(label, sizeof(label), "%-26s %6g", setting.name, value);
            table.rows.push_back(planSweepRow(plan, table, config, label, scale));
        }
    }
    return table;
}

void printSweep(const Plan& plan, const SweepTable& table) {
    constexpr std::size_t kSettingWidth = 33;
    constexpr std::size_t kBedWidth = 21;
    std::printf(
        "\nRuntime settings on the %s, %s, one setting changed at a time;\nover each bed, as loud "
        "as the sound, the min-max of rate and false/h over the grid phases %s\n",
        table.sound->name, nameOf(kCaptures[kReference]).c_str(), phaseList().c_str());
    std::vector<std::string> titles{padded("quiet floor", 14) + "latency ms"};
    std::vector<std::string> headers{kDetectionHeader};
    for (const Bed* bed : table.beds) {
        titles.push_back(padded(std::string(bed->name) + " 0 dB", kBedWidth));
        headers.push_back(padded(padded("rate", kMinMaxWidth) + "false/h", kBedWidth));
    }
    titles.emplace_back("loudness");
    headers.emplace_back("range");
    printRow(std::string(kSettingWidth, ' '), titles);
    printRow(padded("setting", kSettingWidth), headers);
    for (const SweepRow& row : table.rows) {
        std::vector<std::string> columns{detectionColumns(plan.outcome(row.quiet))};
        for (const PhaseCells& cells : row.beds) {
            const std::string rate = minMax(phaseFigure(plan, cells, kRateFigure), kRateFigure);
            const std::string falses =
                minMax(phaseFigure(plan, cells, kPerHourFigure), kPerHourFigure);
            columns.push_back(padded(padded(rate, kMinMaxWidth) + falses, kBedWidth));
        }
        columns.push_back(loudnessText(plan.range(row.loudness)));
        printRow(padded(row.label, kSettingWidth), columns);
    }
}

void report(const Catalogue& catalogue, const fs::path& folder, const Scale& scale,
            const Pool& pool) {
    const DetectionConfig defaults;
    std::printf(
        "Detection quality, defaults: sensitivity %.1f, threshold %.1f, min duration %d "
        "ms, cooldown %d ms\n",
        defaults.sensitivity, defaults.threshold, defaults.minDurationMs, defaults.cooldownMs);
    std::printf(
        "Each sound is trained over the quiet floor (-70 dBFS) at -20 dBFS RMS, in the packets it "
        "is played\nin; %d appearances per condition follow %.0f s of bed alone. Levels hold over "
        "what is played: the\nfloor's and a bed's over the whole stream, from the seed it is "
        "played from; the trained sound's over\na condition's appearances together, and over "
        "what training plays of it. The sounds are made at\n48 kHz; \"441 at 44.1k\" plays the "
        "same streams resampled to 44.1 kHz (flat to 18 kHz, 100 dB down from\n22.05 kHz; the "
        "white floor loses its band above, 0.9 dB) in packets of 441 samples (10 ms), and\n"
        "\"960 at 96k\" resampled to 96 kHz (flat to 19.7 kHz, 100 dB down from 24 kHz, so that "
        "nothing lies\nabove the sounds' own band; the white floor loses 0.5 dB) in packets of 960 "
        "samples (10 ms), which\nbecome two blocks of 480 each: there a block is 5 ms, the "
        "detector's ten-block history 50 ms and\ntraining's 100 blocks 0.5 s.\n"
        "rate: appearances pressed for before %.0f ms after their end.\n"
        "false/h: every other press, per hour of bed outside the appearances; a bed that presses "
        "by\nitself also raises the rate, by chance.\n"
        "latency: from an appearance's onset to its press.\n"
        "confidence = %.2f energy + %.2f steadiness + %.2f match; a press needs %.1f or more for "
        "the\nminimum duration.\n",
        scale.appearances, scale.leadSeconds, kTailSeconds * 1000.0,
        korvel::detection::kEnergyScoreWeight, korvel::detection::kStabilityWeight,
        korvel::detection::kSpectralMatchWeight, defaults.threshold);
    std::fflush(stdout);

    Plan plan(trainAll(catalogue, folder, pool));
    std::vector<SoundTable> tables;
    for (const TrainedSound& sound : catalogue.sounds) {
        tables.push_back(planSoundTable(plan, catalogue, sound, scale));
    }
    std::vector<SweepTable> sweeps;
    for (const TrainedSound& sound : catalogue.sounds) {
        if (sound.swept) {
            sweeps.push_back(planSweep(plan, catalogue, sound, scale));
        }
    }
    plan.run(catalogue, pool);

    for (const SoundTable& table : tables) {
        printSoundTable(plan, table);
    }
    printPhases(plan, tables);
    printLoudness(plan, tables, scale);
    printLatencies(plan, tables);
    for (const SweepTable& sweep : sweeps) {
        printSweep(plan, sweep);
    }
    std::fflush(stdout);
}

// Silences a file descriptor for the object's life: every tap writes a driver-log line. What it
// was stays reachable through saved(), for the progress lines.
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

    int saved() const { return saved_; }

  private:
    int fd_;
    int saved_;
};

void runQuality(benchmark::State& state, const Scale& scale) {
    char pattern[] = "/tmp/korvel-quality-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder could be made in /tmp");
        return;
    }
    const fs::path folder = pattern;
    // The runners look for a profile in the roaming folder; this one holds none.
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    const Catalogue catalogue = makeCatalogue();
    const unsigned workers = workerCount();
    for (auto _ : state) {
        QuietDescriptor quiet(STDERR_FILENO);
        report(catalogue, folder, scale, {workers, quiet.saved()});
    }
    fs::remove_all(folder);
}

// Takes --long out of the arguments; true when it was there.
bool takeLongFlag(int& argc, char** argv) {
    const auto end = std::remove_if(argv + 1, argv + argc,
                                    [](const char* a) { return std::strcmp(a, "--long") == 0; });
    const bool found = end != argv + argc;
    argc = static_cast<int>(end - argv);
    return found;
}

}  // namespace

// --long plays five times the appearances and ten times the bed alone of the default run.
int main(int argc, char** argv) {
    const Scale scale = takeLongFlag(argc, argv) ? kLongScale : kShortScale;
    korvel::common::setLogger(std::make_shared<korvel::testing::DiscardingLogger>());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RegisterBenchmark("BM_DetectionQuality",
                                 [scale](benchmark::State& state) { runQuality(state, scale); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
