// Sounds made from numbers, for the detection benchmarks: sounds a user might train (a hiss, a
// hum, a whistle, a buzz, a tap) and the beds they are heard over (speech, typing, knocks,
// music, room and fan noise). Each is an endless stream of samples at 48 kHz, made the same
// every time from the same seed; a seed also varies what a person would vary (pitch, rhythm).
#pragma once

#include <cstddef>
#include <functional>

namespace korvel::bench {

inline constexpr double kSoundRate = 48000.0;

// A sound as an endless stream of samples; a Maker makes one from a seed.
using Source = std::function<double()>;
using Maker = std::function<Source(unsigned seed)>;

double decibels(double db);
std::size_t samplesIn(double seconds);

// The maker scaled so that the first `seconds` of its sound (from a fixed seed) have this RMS.
Maker calibrated(Maker make, double rms, double seconds);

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
