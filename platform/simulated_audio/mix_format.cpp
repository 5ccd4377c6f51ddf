/*
 * Builds Core Audio mix formats as byte buffers: a WAVEFORMATEX header followed by cbSize zeroed
 * bytes, which the extensible builder then fills in.
 */
#include "platform/simulated_audio/mix_format.h"

#include <algorithm>
#include <cstring>

namespace korvel::platform {
namespace {

MixFormat makeFormat(WORD tag, DWORD sampleRate, WORD channels, WORD bits, WORD extraBytes) {
    WAVEFORMATEX header{};
    header.wFormatTag = tag;
    header.nChannels = channels;
    header.nSamplesPerSec = sampleRate;
    // Block and byte rates follow from the other fields: 2 channels of 16 bits give 4 bytes per
    // frame, and at 48000 Hz 192000 bytes per second.
    header.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
    header.nAvgBytesPerSec = sampleRate * header.nBlockAlign;
    header.wBitsPerSample = bits;
    header.cbSize = extraBytes;
    MixFormat format(sizeof header + extraBytes, 0);
    std::memcpy(format.data(), &header, sizeof header);
    return format;
}

}  // namespace

MixFormat pcmMixFormat(DWORD sampleRate, WORD channels, WORD bitsPerSample) {
    return makeFormat(WAVE_FORMAT_PCM, sampleRate, channels, bitsPerSample, 0);
}

MixFormat floatMixFormat(DWORD sampleRate, WORD channels) {
    return makeFormat(WAVE_FORMAT_IEEE_FLOAT, sampleRate, channels, 32, 0);
}

MixFormat extensibleMixFormat(DWORD sampleRate, WORD channels, WORD containerBits, WORD validBits,
                              const GUID& subFormat) {
    // The extra bytes are the part of WAVEFORMATEXTENSIBLE past its embedded WAVEFORMATEX header.
    const auto extra = static_cast<WORD>(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
    MixFormat format =
        makeFormat(WAVE_FORMAT_EXTENSIBLE, sampleRate, channels, containerBits, extra);
    WAVEFORMATEXTENSIBLE extensible;
    std::memcpy(&extensible, format.data(), sizeof extensible);
    extensible.Samples.wValidBitsPerSample = validBits;
    // One bit per channel, starting from the lowest: 2 channels give 0x3. From 32 channels on, the
    // shift would overflow, so the mask is 0.
    extensible.dwChannelMask = channels < 32 ? (DWORD{1} << channels) - 1 : 0;
    extensible.SubFormat = subFormat;
    std::memcpy(format.data(), &extensible, sizeof extensible);
    return format;
}

WAVEFORMATEX mixFormatHeader(const MixFormat& format) {
    WAVEFORMATEX header{};
    // A buffer shorter than the header leaves the remaining fields zero.
    std::memcpy(&header, format.data(), std::min(sizeof header, format.size()));
    return header;
}

}  // namespace korvel::platform
