#include "bench/support/generated_sounds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace korvel::bench {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

class Random {
  public:
    explicit Random(unsigned seed) : engine_(seed) {}
    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(engine_);
    }
    int between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(engine_);
    }
    double normal() { return normal_(engine_); }

  private:
    std::mt19937 engine_;
    std::normal_distribution<double> normal_;
};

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

    // Takes the other filter's response and keeps this one's state, so that it rings on.
    void retune(const Biquad& other) {
        b0 = other.b0;
        b1 = other.b1;
        b2 = other.b2;
        a1 = other.a1;
        a2 = other.a2;
    }
};

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    Biquad f;
    f.b0 = b0 / a0;
    f.b1 = b1 / a0;
    f.b2 = b2 / a0;
    f.a1 = a1 / a0;
    f.a2 = a2 / a0;
    return f;
}

// A band-pass of 0 dB peak gain.
Biquad bandPass(double hz, double q) {
    const double w0 = kTwoPi * hz / kSoundRate;
    const double alpha = std::sin(w0) / (2.0 * q);
    return normalised(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * std::cos(w0), 1.0 - alpha);
}

Biquad lowPass(double hz, double q) {
    const double w0 = kTwoPi * hz / kSoundRate;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0);
    return normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c,
                      1.0 - alpha);
}

Biquad highPass(double hz, double q) {
    const double w0 = kTwoPi * hz / kSoundRate;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0);
    return normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c,
                      1.0 - alpha);
}

// One period of a harmonic waveform, read with linear interpolation; the amplitudes are those
// of the harmonics from the fundamental up.
class Wavetable {
  public:
    explicit Wavetable(const std::vector<double>& amplitudes) : table_(kSize + 1) {
        for (std::size_t i = 0; i <= kSize; ++i) {
            const double phase = static_cast<double>(i) / kSize;
            double sum = 0.0;
            for (std::size_t k = 0; k < amplitudes.size(); ++k) {
                sum += amplitudes[k] * std::sin(kTwoPi * static_cast<double>(k + 1) * phase);
            }
            table_[i] = static_cast<float>(sum);
        }
    }

    double at(double phase) const {
        const double x = phase * kSize;
        const auto i = static_cast<std::size_t>(x);
        const double fraction = x - static_cast<double>(i);
        return table_[i] + fraction * (table_[i + 1] - table_[i]);
    }

  private:
    static constexpr std::size_t kSize = 4096;
    std::vector<float> table_;
};

// Harmonic k at 1 / k^slope.
std::vector<double> harmonics(int count, double slope) {
    std::vector<double> amplitudes;
    for (int k = 1; k <= count; ++k) {
        amplitudes.push_back(std::pow(k, -slope));
    }
    return amplitudes;
}

const Wavetable& sine() {
    static const Wavetable table({1.0});
    return table;
}

const Wavetable& softTimbre() {
    static const Wavetable table(harmonics(20, 2.0));
    return table;
}

// Up to 9.6 kHz at 240 Hz: the voice's glottal source.
const Wavetable& brightTimbre() {
    static const Wavetable table(harmonics(40, 1.0));
    return table;
}

// A transformer's buzz at twice the 50 Hz mains: harmonics up to 9 kHz.
const Wavetable& mainsTimbre() {
    static const Wavetable table(harmonics(90, 1.0));
    return table;
}

const Wavetable& whistleTimbre() {
    static const Wavetable table({1.0, 0.08, 0.02});
    return table;
}

const Wavetable& pluckedTimbre() {
    static const Wavetable table({1.0, 0.5, 0.3, 0.15, 0.08, 0.04});
    return table;
}

const Wavetable& bladeTimbre() {
    static const Wavetable table({1.0, 0.5, 0.25});
    return table;
}

struct Oscillator {
    const Wavetable* table;
    double phase = 0.0;

    double operator()(double hz) {
        const double value = table->at(phase);
        phase += hz / kSoundRate;
        phase -= std::floor(phase);
        return value;
    }
};

// A slow, smooth random deviation within +-depth: a new target every `shortest` to `longest`
// seconds, approached over a quarter of that.
class Wander {
  public:
    Wander(double depth, double shortest, double longest)
        : depth_(depth), shortest_(shortest), longest_(longest) {}

    double operator()(Random& random) {
        if (depth_ == 0.0) {
            return 0.0;
        }
        if (left_ == 0) {
            const double seconds = random.uniform(shortest_, longest_);
            target_ = random.uniform(-depth_, depth_);
            left_ = samplesIn(seconds);
            step_ = 1.0 - std::exp(-4.0 / (seconds * kSoundRate));
        }
        --left_;
        value_ += (target_ - value_) * step_;
        return value_;
    }

  private:
    double depth_;
    double shortest_;
    double longest_;
    double target_ = 0.0;
    double value_ = 0.0;
    double step_ = 0.0;
    std::size_t left_ = 0;
};

// How a note is held: the pitch wavers (vibrato) and wanders, and so does the loudness. A
// person's note does all of it; a machine's does none.
struct Holding {
    double vibrato;  // a fraction of the pitch
    double vibratoHz;
    double pitchWander;     // a fraction of the pitch
    double loudnessWander;  // a fraction of the amplitude
};

constexpr Holding kSteadily{0.0, 0.0, 0.0, 0.0};

class HeldNote {
  public:
    HeldNote(const Wavetable& timbre, double hz, const Holding& holding, Random random)
        : random_(random),
          hz_(hz),
          holding_(holding),
          tone_{&timbre, random_.uniform(0.0, 1.0)},
          lfo_{&sine(), random_.uniform(0.0, 1.0)},
          pitch_(holding.pitchWander, 0.2, 0.5),
          loudness_(holding.loudnessWander, 0.05, 0.2) {}

    double operator()() {
        const double deviation = holding_.vibrato * lfo_(holding_.vibratoHz) + pitch_(random_);
        return (1.0 + loudness_(random_)) * tone_(hz_ * (1.0 + deviation));
    }

  private:
    Random random_;
    double hz_;
    Holding holding_;
    Oscillator tone_;
    Oscillator lfo_;
    Wander pitch_;
    Wander loudness_;
};

struct Vowel {
    double f1, f2, f3;
};

constexpr std::array<Vowel, 5> kVowels{{
    {730.0, 1090.0, 2440.0},  // a
    {530.0, 1840.0, 2480.0},  // e
    {270.0, 2290.0, 3010.0},  // i
    {570.0, 840.0, 2410.0},   // o
    {300.0, 870.0, 2240.0},   // u
}};

// Words of two to four syllables with pauses between them. A syllable is a consonant (the hiss
// of friction or the silence of a stop) and a vowel: a glottal buzz at a falling pitch, shaped
// by the three formants of one of five vowels. Each word is a lower or a higher voice's.
class Speech {
  public:
    explicit Speech(unsigned seed) : random_(seed) {}

    double operator()() {
        while (position_ == length_) {
            nextSegment();
        }
        const double progress = static_cast<double>(position_++) / static_cast<double>(length_);
        switch (kind_) {
            case Kind::Vowel: {
                const double x = glottis_(startHz_ + (endHz_ - startHz_) * progress);
                const double envelope = std::sqrt(std::sin(std::numbers::pi * progress));
                return envelope * (f1_(x) + 0.6 * f2_(x) + 0.3 * f3_(x));
            }
            case Kind::Friction:
                return 0.3 * std::sin(std::numbers::pi * progress) * friction_(random_.normal());
            case Kind::Silence:
                break;
        }
        return 0.0;
    }

  private:
    enum class Kind { Vowel, Friction, Silence };

    void nextSegment() {
        if (vowelNext_) {
            vowelNext_ = false;
            const Vowel& vowel = kVowels[static_cast<std::size_t>(random_.between(0, 4))];
            f1_.retune(bandPass(vowel.f1, vowel.f1 / 90.0));
            f2_.retune(bandPass(vowel.f2, vowel.f2 / 110.0));
            f3_.retune(bandPass(vowel.f3, vowel.f3 / 170.0));
            startHz_ = voiceHz_ * random_.uniform(0.95, 1.15);
            endHz_ = startHz_ * random_.uniform(0.85, 0.95);
            begin(Kind::Vowel, random_.uniform(0.12, 0.28));
            return;
        }
        if (syllablesLeft_ == 0) {
            syllablesLeft_ = random_.between(2, 4);
            voiceHz_ = random_.uniform(0.0, 1.0) < 0.5 ? 120.0 : 210.0;
            begin(Kind::Silence, random_.uniform(0.15, 0.6));
            return;
        }
        --syllablesLeft_;
        vowelNext_ = true;
        if (random_.uniform(0.0, 1.0) < 0.5) {
            begin(Kind::Friction, random_.uniform(0.04, 0.09));
        } else {
            begin(Kind::Silence, random_.uniform(0.02, 0.05));
        }
    }

    void begin(Kind kind, double seconds) {
        kind_ = kind;
        length_ = samplesIn(seconds);
        position_ = 0;
    }

    Random random_;
    double voiceHz_ = 120.0;
    Oscillator glottis_{&brightTimbre()};
    Biquad f1_, f2_, f3_;
    Biquad friction_ = bandPass(5000.0, 2.0);
    Kind kind_ = Kind::Silence;
    std::size_t length_ = 0;
    std::size_t position_ = 0;
    double startHz_ = 0.0;
    double endHz_ = 0.0;
    int syllablesLeft_ = 0;
    bool vowelNext_ = false;
};

// Short resonant bursts in groups: the keystrokes of a word, the knocks of one knocking.
struct TransientStyle {
    double lowHz, highHz;  // where a burst's resonance lies
    double q;
    double decaySeconds;
    double lengthSeconds;
    int fewest, most;            // bursts in a group
    double apartLow, apartHigh;  // seconds between the bursts of a group
    double pauseLow, pauseHigh;  // seconds between groups
};

class Transients {
  public:
    Transients(unsigned seed, const TransientStyle& style)
        : random_(seed),
          style_(style),
          untilNext_(samplesIn(random_.uniform(0.0, style.pauseHigh))),
          left_(random_.between(style.fewest, style.most)) {}

    double operator()() {
        if (untilNext_ == 0) {
            startBurst();
        }
        --untilNext_;
        if (position_ >= length_) {
            return 0.0;
        }
        const double t = static_cast<double>(position_++) / kSoundRate;
        return gain_ * std::exp(-t / style_.decaySeconds) * resonance_(random_.normal());
    }

  private:
    void startBurst() {
        resonance_ = bandPass(random_.uniform(style_.lowHz, style_.highHz), style_.q);
        gain_ = random_.uniform(0.6, 1.2);
        position_ = 0;
        length_ = samplesIn(style_.lengthSeconds);
        if (--left_ > 0) {
            untilNext_ = samplesIn(random_.uniform(style_.apartLow, style_.apartHigh));
            return;
        }
        left_ = random_.between(style_.fewest, style_.most);
        untilNext_ = samplesIn(random_.uniform(style_.pauseLow, style_.pauseHigh));
    }

    Random random_;
    TransientStyle style_;
    std::size_t untilNext_;
    int left_;
    Biquad resonance_;
    double gain_ = 0.0;
    std::size_t position_ = 0;
    std::size_t length_ = 0;
};

constexpr TransientStyle kKeystrokes{1500.0, 5000.0, 3.0, 0.002, 0.012, 3, 8, 0.12, 0.28, 0.3, 0.9};
constexpr TransientStyle kKnocks{180.0, 450.0, 6.0, 0.012, 0.080, 2, 3, 0.18, 0.26, 1.5, 4.0};

double midiHz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// C, G, A minor and F, each with its bass an octave below the root.
constexpr std::array<std::array<int, 4>, 4> kProgression{{
    {48, 60, 64, 67},
    {43, 59, 62, 67},
    {45, 60, 64, 69},
    {41, 60, 65, 69},
}};

// The progression struck on a plucked timbre, a chord every 0.5 to 1 s.
class Chords {
  public:
    explicit Chords(unsigned seed) : random_(seed), chord_(random_.between(0, 3)) {
        for (Oscillator& note : notes_) {
            note = Oscillator{&pluckedTimbre(), random_.uniform(0.0, 1.0)};
        }
    }

    double operator()() {
        if (position_ == length_) {
            strike();
        }
        const double t = static_cast<double>(position_++) / kSoundRate;
        double sum = 0.0;
        for (std::size_t k = 0; k < notes_.size(); ++k) {
            sum += notes_[k](hz_[k]);
        }
        return std::min(1.0, t / 0.005) * std::exp(-t / 0.6) * sum;
    }

  private:
    void strike() {
        chord_ = (chord_ + 1) % static_cast<int>(kProgression.size());
        for (std::size_t k = 0; k < notes_.size(); ++k) {
            hz_[k] = midiHz(kProgression[static_cast<std::size_t>(chord_)][k]);
        }
        length_ = samplesIn(random_.uniform(0.5, 1.0));
        position_ = 0;
    }

    Random random_;
    int chord_;
    std::array<Oscillator, 4> notes_{};
    std::array<double, 4> hz_{};
    std::size_t position_ = 0;
    std::size_t length_ = 0;
};

// A Kaiser-windowed sinc as `up` filters, one for each place between two input samples where an
// output sample can fall: the input read `up` times finer, of which every `down`th is kept.
class Resampler {
  public:
    Resampler(Source sound, std::uint32_t rate)
        : sound_(std::move(sound)),
          up_(rate / std::gcd(rate, kSoundRate)),
          down_(kSoundRate / std::gcd(rate, kSoundRate)) {
        const double half = 0.5 * std::min(rate, kSoundRate) / kSoundRate;  // per input sample
        // Kaiser's estimate of the order for kStopDb over the band from the pass edge to the
        // half, as an even number of taps.
        const double order = (kStopDb - 7.95) / (2.285 * kTwoPi * (1.0 - kPassEdge) * half);
        taps_ = 2 * static_cast<std::size_t>(std::ceil(order / 2.0));
        filters_ =
            std::make_shared<const std::vector<double>>(filters((1.0 + kPassEdge) / 2.0 * half));
        input_.assign(taps_ / 2 - 1, 0.0);
    }

    double operator()() {
        // In input samples, counted from the silence before the sound: where the output sample
        // falls, and the first sample its filter reads.
        const std::uint64_t at = produced_++ * down_;
        const std::uint64_t first = at / up_;
        if (first - dropped_ > kDropped) {
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(kDropped));
            dropped_ += kDropped;
        }
        while (dropped_ + input_.size() < first + taps_) {
            input_.push_back(sound_());
        }
        const double* x = input_.data() + (first - dropped_);
        const double* h = filters_->data() + (at % up_) * taps_;
        double sum = 0.0;
        for (std::size_t k = 0; k < taps_; ++k) {
            sum += h[k] * x[k];
        }
        return sum;
    }

  private:
    static constexpr double kStopDb = 100.0;
    static constexpr double kPassEdge = 0.82;      // of the lower rate's half
    static constexpr std::size_t kDropped = 4096;  // input samples let go at a time

    // Each filter's taps at its input samples' times from its output sample (a cutoff in
    // cycles per input sample), with a gain of exactly 1 at 0 Hz.
    std::vector<double> filters(double cutoff) const {
        const double beta = 0.1102 * (kStopDb - 8.7);
        const double half = static_cast<double>(taps_) / 2.0;
        std::vector<double> taps(up_ * taps_);
        for (std::size_t phase = 0; phase < up_; ++phase) {
            double* h = taps.data() + phase * taps_;
            double sum = 0.0;
            for (std::size_t k = 0; k < taps_; ++k) {
                const double t = static_cast<double>(k) + 1.0 - half -
                                 static_cast<double>(phase) / static_cast<double>(up_);
                const double x = kTwoPi * cutoff * t;
                const double window = std::max(0.0, 1.0 - (t / half) * (t / half));
                h[k] = (x == 0.0 ? 1.0 : std::sin(x) / x) *
                       std::cyl_bessel_i(0.0, beta * std::sqrt(window));
                sum += h[k];
            }
            std::transform(h, h + taps_, h, [sum](double tap) { return tap / sum; });
        }
        return taps;
    }

    Source sound_;
    std::uint32_t up_;
    std::uint32_t down_;
    std::size_t taps_ = 0;
    std::shared_ptr<const std::vector<double>> filters_;  // shared by the copies of a Source
    std::vector<double> input_;                           // from `dropped_` on, read ahead
    std::uint64_t dropped_ = 0;
    std::uint64_t produced_ = 0;
};

}  // namespace

double decibels(double db) {
    return std::pow(10.0, db / 20.0);
}

std::size_t samplesIn(double seconds) {
    return static_cast<std::size_t>(seconds * kSoundRate);
}

double rmsOf(const Maker& make, unsigned seed, unsigned count, std::size_t samples) {
    double squares = 0.0;
    for (unsigned k = 0; k < count; ++k) {
        Source source = make(seed + k);
        for (std::size_t i = 0; i < samples; ++i) {
            const double x = source();
            squares += x * x;
        }
    }
    return std::sqrt(squares / static_cast<double>(samples * count));
}

Source resampled(Source sound, std::uint32_t rate) {
    if (rate == kSoundRate) {
        return sound;
    }
    return Resampler(std::move(sound), rate);
}

Source whiteNoise(unsigned seed) {
    return [random = Random(seed)]() mutable { return random.normal(); };
}

Source hiss(unsigned seed) {
    return [random = Random(seed), band = bandPass(1500.0, 2.0)]() mutable {
        return band(random.normal());
    };
}

Source hum(unsigned seed) {
    Random random(seed);
    const double hz = 140.0 * random.uniform(0.98, 1.02);
    return HeldNote(softTimbre(), hz, {0.003, 5.0, 0.02, 0.35}, random);
}

Source whistle(unsigned seed) {
    Random random(seed);
    const double hz = 1800.0 * random.uniform(0.98, 1.02);
    return [note = HeldNote(whistleTimbre(), hz, {0.008, 6.0, 0.02, 0.35}, random),
            breath = bandPass(hz, 4.0),
            random]() mutable { return note() + 0.1 * breath(random.normal()); };
}

Source buzz(unsigned seed) {
    Random random(seed);
    return HeldNote(mainsTimbre(), 100.0, kSteadily, random);
}

Source tap(unsigned seed) {
    return [random = Random(seed), resonance = bandPass(3000.0, 4.0), left = samplesIn(0.060),
            t = 0.0]() mutable {
        if (left == 0) {
            return 0.0;
        }
        --left;
        const double x = resonance(random.normal()) * std::exp(-t / 0.015);
        t += 1.0 / kSoundRate;
        return x;
    };
}

Source speech(unsigned seed) {
    return Speech(seed);
}

Source typing(unsigned seed) {
    return Transients(seed, kKeystrokes);
}

Source knocks(unsigned seed) {
    return Transients(seed, kKnocks);
}

Source music(unsigned seed) {
    return Chords(seed);
}

// Ventilation: broadband air from 100 Hz, rolling off above 5 kHz.
Source room(unsigned seed) {
    constexpr double kButterworth = std::numbers::sqrt2 / 2.0;
    return [random = Random(seed), low = highPass(100.0, kButterworth),
            high = lowPass(5000.0, kButterworth)]() mutable { return high(low(random.normal())); };
}

// Air below 1.2 kHz, the housing's resonance at 260 Hz, the blades' 80 Hz tone and a slow
// wobble of the whole.
Source fan(unsigned seed) {
    Random random(seed);
    const double phase = random.uniform(0.0, 1.0);
    return [random, air = lowPass(1200.0, std::numbers::sqrt2 / 2.0), body = bandPass(260.0, 1.5),
            blades = Oscillator{&bladeTimbre(), phase}, wobble = Oscillator{&sine()}]() mutable {
        const double w = random.normal();
        return (1.0 + 0.03 * wobble(1.3)) * (air(w) + 1.5 * body(w) + 0.05 * blades(80.0));
    };
}

}  // namespace korvel::bench
