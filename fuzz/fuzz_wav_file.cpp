// Feeds arbitrary bytes to the WAV reader: it must refuse or accept them without reading out of
// bounds, and what it accepts must be a consistent format with whole frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/simulated_audio/wav_file.h"
#include "platform/win_mmreg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto wav = korvel::platform::parseWav({data, size}, error);
    if (!wav) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    WAVEFORMATEX header;
    if (wav->format.size() !=
        sizeof header + reinterpret_cast<const WAVEFORMATEX*>(wav->format.data())->cbSize) {
        std::abort();
    }
    __builtin_memcpy(&header, wav->format.data(), sizeof header);
    if (header.nBlockAlign == 0 || wav->frames.size() % header.nBlockAlign != 0) {
        std::abort();
    }
    return 0;
}
