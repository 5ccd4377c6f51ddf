// Clamping to [0, 1] for the detection engine's scores.
#pragma once

#include <algorithm>

namespace korvel::detection {

// Written so that NaN gives 0: std::max(0.0f, NaN) keeps its first argument, whereas
// std::clamp would pass the NaN through into every score built on the value.
inline float clampToUnit(float value) {
    return std::min(1.0f, std::max(0.0f, value));
}

}  // namespace korvel::detection
