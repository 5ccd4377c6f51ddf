// Mix formats as Core Audio hands them out, built from their parameters.
#pragma once

#include <vector>

#include "platform/win_base.h"
#include "platform/win_mmreg.h"

namespace korvel::platform {

// A WAVEFORMATEX and the cbSize bytes after it (the rest of a WAVEFORMATEXTENSIBLE for
// WAVE_FORMAT_EXTENSIBLE).
using MixFormat = std::vector<BYTE>;

MixFormat pcmMixFormat(DWORD sampleRate, WORD channels, WORD bitsPerSample);
MixFormat floatMixFormat(DWORD sampleRate, WORD channels);
MixFormat extensibleMixFormat(DWORD sampleRate, WORD channels, WORD containerBits, WORD validBits,
                              const GUID& subFormat);
// The header of a format of at least sizeof(WAVEFORMATEX) bytes.
WAVEFORMATEX mixFormatHeader(const MixFormat& format);

}  // namespace korvel::platform
