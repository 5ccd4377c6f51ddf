/*
 * Classifies a WAVEFORMATEX by tag, subformat and width, then checks that a frame is exactly one
 * sample per channel. Only then may mixToMono read packets with that format. Samples are read byte
 * by byte in little-endian order, so packet data needs no alignment. Each integer width is scaled
 * into the range -1 to 1, and the channels of each frame are averaged into one float.
 */
#include "audio/sample_format.h"

#include <cstring>

namespace korvel::audio {
namespace {

SampleFormat pcmByWidth(WORD bits) {
    switch (bits) {
        case 16:
            return SampleFormat::Int16;
        case 24:
            return SampleFormat::Int24;
        case 32:
            return SampleFormat::Int32;
        default:
            return SampleFormat::Unknown;
    }
}

SampleFormat classifyExtensible(const WAVEFORMATEX* format) {
    // cbSize counts the bytes that follow WAVEFORMATEX; fewer than the extensible part needs means
    // Samples and SubFormat are not there to read.
    if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return SampleFormat::Unknown;
    }
    const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
    const GUID subFormat = extensible->SubFormat;
    if (IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
        // Only 32-bit float is read; any other float width is Unknown.
        return format->wBitsPerSample == 32 ? SampleFormat::Float32 : SampleFormat::Unknown;
    }
    const WORD validBits = extensible->Samples.wValidBitsPerSample;
    // A zero valid width, or one larger than the container, marks the format as unusable.
    if (!IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_PCM) || validBits == 0 ||
        validBits > format->wBitsPerSample) {
        return SampleFormat::Unknown;
    }
    return pcmByWidth(format->wBitsPerSample);
}

SampleFormat classifyTag(const WAVEFORMATEX* format) {
    switch (format->wFormatTag) {
        case WAVE_FORMAT_IEEE_FLOAT:
            return format->wBitsPerSample == 32 ? SampleFormat::Float32 : SampleFormat::Unknown;
        case WAVE_FORMAT_PCM:
            return pcmByWidth(format->wBitsPerSample);
        case WAVE_FORMAT_EXTENSIBLE:
            return classifyExtensible(format);
        default:
            return SampleFormat::Unknown;
    }
}

uint32_t littleEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

float readFloat32(const uint8_t* bytes) {
    const uint32_t bits = littleEndian32(bytes);
    float value;
    // memcpy reinterprets the bits without breaking aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float readInt16(const uint8_t* bytes) {
    // The shift is done in int; the cast back to int16_t restores the sign, so bytes 0x00 0x80
    // give -32768, which scales to -1.0.
    return int16ToFloat(static_cast<int16_t>(bytes[0] | (bytes[1] << 8)));
}

float readInt32(const uint8_t* bytes) {
    return int32ToFloat(static_cast<int32_t>(littleEndian32(bytes)));
}

template <float (*read)(const uint8_t*)>
void average(const uint8_t* data, std::size_t frames, uint16_t channels, std::size_t width,
             float* mono) {
    // A frame's stride is channels times width bytes: stereo Int16 advances 4 bytes per frame.
    const auto divisor = static_cast<float>(channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const uint8_t* sample = data + frame * channels * width;
        float sum = 0.0f;
        for (uint16_t channel = 0; channel < channels; ++channel, sample += width) {
            sum += read(sample);
        }
        mono[frame] = sum / divisor;
    }
}

}  // namespace

SampleFormat classifySampleFormat(const WAVEFORMATEX* format) {
    if (format == nullptr || format->nChannels == 0) {
        return SampleFormat::Unknown;
    }
    const SampleFormat sampleFormat = classifyTag(format);
    // Example: plain PCM at 24 bits with stereo padded to an nBlockAlign of 8 classifies as Int24,
    // needs 6, and is rejected. For Unknown the result is Unknown either way.
    if (format->nBlockAlign != format->nChannels * sampleBytes(sampleFormat)) {
        return SampleFormat::Unknown;
    }
    return sampleFormat;
}

std::size_t sampleBytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::Int16:
            return 2;
        case SampleFormat::Int24:
            return 3;
        case SampleFormat::Float32:
        case SampleFormat::Int32:
            return 4;
        case SampleFormat::Unknown:
            break;
    }
    return 0;
}

float int16ToFloat(int16_t sample) {
    // Dividing by 32768 maps the range onto [-1, 1), with the most negative sample at exactly -1.
    return static_cast<float>(sample) / 32768.0f;
}

float int24ToFloat(const uint8_t* bytes) {
    int32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
    // Bit 23 is the sign, and subtracting 2^24 sign-extends: bytes FF FF FF become -1, and 00 00
    // 80 become -8388608, which scales to -1.0.
    if ((value & 0x800000) != 0) {
        value -= 0x1000000;
    }
    return static_cast<float>(value) / 8388608.0f;
}

float int32ToFloat(int32_t sample) {
    // In single precision, values near the maximum round up to exactly 1.0.
    return static_cast<float>(sample) / 2147483648.0f;
}

void mixToMono(const uint8_t* data, std::size_t frames, uint16_t channels, SampleFormat format,
               float* mono) {
    const std::size_t width = sampleBytes(format);
    switch (format) {
        case SampleFormat::Float32:
            return average<readFloat32>(data, frames, channels, width, mono);
        case SampleFormat::Int16:
            return average<readInt16>(data, frames, channels, width, mono);
        case SampleFormat::Int24:
            return average<int24ToFloat>(data, frames, channels, width, mono);
        case SampleFormat::Int32:
            return average<readInt32>(data, frames, channels, width, mono);
        // Unknown writes nothing and leaves mono as the caller filled it.
        case SampleFormat::Unknown:
            break;
    }
}

}  // namespace korvel::audio
