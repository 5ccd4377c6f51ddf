// Sample layouts of mix formats and their conversion to mono float.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/audio_capture.h"
#include "platform/win_mmreg.h"

namespace korvel::audio {

// Extensible PCM is read by its container size, with the valid bits in the high bits (24 valid
// bits in 32-bit containers are Int32). Formats whose frames are not one sample per channel,
// or that are too short for what their tag promises, are Unknown: reading them would run
// past the packet.
SampleFormat classifySampleFormat(const WAVEFORMATEX* format);

// Bytes of one sample; 0 for Unknown.
std::size_t sampleBytes(SampleFormat format);

float int16ToFloat(int16_t sample);
// Three little-endian bytes of a signed 24-bit sample.
float int24ToFloat(const uint8_t* bytes);
float int32ToFloat(int32_t sample);

// Each of the frames interleaved channels samples becomes their average, summed in channel
// order in single precision. format must not be Unknown and channels not 0.
void mixToMono(const uint8_t* data, std::size_t frames, uint16_t channels, SampleFormat format,
               float* mono);

}  // namespace korvel::audio
