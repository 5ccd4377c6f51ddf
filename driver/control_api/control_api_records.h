// The plain records that cross the boundary between the HTTP control server and the driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace korvel::driver {

// The answer of a training callback; with a success (2xx) status an empty body makes the route
// send its default body, with any other status it is sent empty.
struct HttpResult {
    int status;
    std::string body;
};

// A capture device as the HTTP API lists it (UTF-8 texts).
struct DeviceInfo {
    std::string id;
    std::string name;
    bool isDefault = false;
};

// The validated body of POST /training/finalize.
struct FinalizePayload {
    bool confirm = false;
    std::optional<float> sensitivity;
    std::optional<float> threshold;
};

struct SpectralProfileSummary {
    float mean = 0.0f;
    float stddev = 0.0f;
    std::size_t size = 0;
};

struct ThresholdsPreview {
    float sensitivity = 0.0f;
    float energyThreshold = 0.0f;
    SpectralProfileSummary spectralProfileSummary;
};

struct TrainingProgressView {
    std::size_t samplesCollected = 0;
    std::size_t target = 100;
    std::optional<ThresholdsPreview> thresholdsPreview;
    std::string state;  // set by every producer: "idle", "collecting", ...
    std::optional<std::string> lastError;
};

// The driver's published status, shared as an immutable snapshot and replaced whole.
struct DriverState {
    std::string detectionState = "idle";
    std::optional<std::chrono::system_clock::time_point> lastTriggerAt;
    std::optional<std::string> lastError;
    std::string audioDeviceId;
    std::string audioDeviceState = "ok";
};

}  // namespace korvel::driver
