// Sounds made from numbers, for the detection benchmarks: sounds a user might train (a hiss, a
// hum, a whistle, a buzz, a tap) and the beds they are heard over (speech, typing, knocks,
// music, room and fan noise). Each is an endless stream of samples at 48 kHz, made the same
// every time from the same seed; a seed also varies what a person would vary (pitch, rhythm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvel::bench {

inline constexpr std::uint32_t kSoundRate = 48000;

// A sound as an endless stream of samples; a Maker makes one from a seed.
using Source = std::function<double()>;
using Maker = std::function<Source(unsigned seed)>;

double decibels(double db);
std::size_t samplesIn(double seconds);

// The RMS of the first `samples` of the sounds made from `count` seeds from `seed` on, together.
double rmsOf(const Maker& make, unsigned seed, unsigned count, std::size_t samples);

// The sound as a capture at `rate` records it; at kSoundRate, the sound itself. A windowed sinc
// passes what lies below 0.82 of the lower rate's half (18 kHz at 44.1 kHz) within 0.001 dB and
// takes what lies above that half 100 dB down, so that nothing folds back. Output sample n is the
// sound at n / rate seconds: the filter looks ahead instead of delaying.
Source resampled(Source sound, std::uint32_t rate);

Source whiteNoise(unsigned seed);

// Sounds to train.
Source hiss(unsigned seed);     // a noise band around 1.5 kHz
Source hum(unsigned seed);      // a hummed 140 Hz with soft harmonics, as a person holds it
Source whistle(unsigned seed);  // a whistled 1.8 kHz with breath, as a person holds it
Source buzz(unsigned seed);     // a mains buzz: a steady 100 Hz with harmonics up to 9 kHz
Source tap(unsigned seed);      // a 60 ms tap, then silence

// Beds.
Source speech(unsigned seed);  // voiced syllables with formants, consonants and pauses
Source typing(unsigned seed);  // keystrokes in words
Source knocks(unsigned seed);  // knuckles on a desk, two or three at a time
Source music(unsigned seed);   // a chord progression on a plucked timbre, with a bass
Source room(unsigned seed);    // ventilation: steady broadband air
Source fan(unsigned seed);     // broadband air noise with the blades' tone

}  // namespace korvel::bench
