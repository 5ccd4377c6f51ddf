// The four detection values that the driver reads from the runtime's settings and runs with.
#pragma once

#include <cstdint>

namespace korvel::driver {

// Passed on as the runtime gives them; nothing limits their range.
struct DetectionConfig {
    float sensitivity = 0.7f;          // the detector's
    float threshold = 0.6f;            // the state machine's confidence threshold
    std::int32_t cooldownMs = 1000;    // after each tap
    std::int32_t minDurationMs = 200;  // that confidence must hold before a tap
};

}  // namespace korvel::driver
