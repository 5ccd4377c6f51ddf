// Reader of WAV files (RIFF/WAVE) with PCM 16-, 24- or 32-bit or 32-bit float samples, plain or
// WAVE_FORMAT_EXTENSIBLE, any channel count: the recordings that the simulated endpoints play.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win_base.h"

namespace korvel::platform {

struct WavData {
    // WAVEFORMATEX and its cbSize extra bytes: 0 for plain formats, 22 for extensible ones.
    std::vector<BYTE> format;
    // Interleaved frames, a whole number of the format's blocks.
    std::vector<BYTE> frames;
};

// Empty, with the reason in error, for anything but a well-formed file of a supported format.
std::optional<WavData> parseWav(std::span<const BYTE> bytes, std::string& error);
std::optional<WavData> readWavFile(const std::filesystem::path& path, std::string& error);

}  // namespace korvel::platform
