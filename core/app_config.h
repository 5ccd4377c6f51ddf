// The driver's persisted configuration (config.json) and its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvel::core {

struct AudioSection {
    // Wide strings: the form in which the platform's audio API names devices.
    std::wstring deviceNamePattern = L"Razevi";
    std::wstring deviceId;
    std::int32_t bufferSizeMs = 10;

    bool operator==(const AudioSection&) const = default;
};

struct DetectionSection {
    float sensitivity = 0.7f;
    std::int32_t minDurationMs = 300;
    std::int32_t cooldownMs = 300;
    std::int32_t fftSize = 2048;

    bool operator==(const DetectionSection&) const = default;
};

struct SteamVRSection {
    bool dashboardClickEnabled = true;
    std::string customActionBinding;  // UTF-8

    bool operator==(const SteamVRSection&) const = default;
};

struct TrainingSection {
    std::string dataFile = "training_data.bin";  // UTF-8
    std::optional<std::chrono::system_clock::time_point> lastTrainedTimestamp;

    bool operator==(const TrainingSection&) const = default;
};

// A plain value record: it enforces no ranges of its own (see validateSettings).
struct AppConfig {
    std::int32_t version = 1;
    AudioSection audio;
    DetectionSection detection;
    SteamVRSection steamvr;
    TrainingSection training;
    bool shownTrayNotification = false;

    bool operator==(const AppConfig&) const = default;
};

// to_json writes every key; from_json updates in place and leniently: a key changes its field
// only when present with the expected type, and nothing raises an error of its own.
void to_json(nlohmann::json& j, const AudioSection& section);
void to_json(nlohmann::json& j, const DetectionSection& section);
void to_json(nlohmann::json& j, const SteamVRSection& section);
void to_json(nlohmann::json& j, const TrainingSection& section);
void to_json(nlohmann::json& j, const AppConfig& config);
void from_json(const nlohmann::json& j, AudioSection& section);
void from_json(const nlohmann::json& j, DetectionSection& section);
void from_json(const nlohmann::json& j, SteamVRSection& section);
void from_json(const nlohmann::json& j, TrainingSection& section);
void from_json(const nlohmann::json& j, AppConfig& config);

// The text form of config.json: indented by 4 spaces, keys sorted, non-ASCII as raw UTF-8, no
// line break at the end. A narrow field that is not valid UTF-8 cannot be written: the result is
// then empty and error holds the JSON library's message.
std::optional<std::string> configText(const AppConfig& config, std::string& error);

// The nearest float of a JSON number, integer or floating; the value must be a number.
float jsonNumberToFloat(const nlohmann::json& number);

// UTF-8 of a wide text; unpaired surrogates and values beyond U+10FFFF become U+FFFD.
std::string wideToUtf8(const std::wstring& text);
// Strict UTF-8 decoding; false (and out left empty or partial) for invalid input.
bool utf8ToWide(const std::string& text, std::wstring& out);

}  // namespace korvel::core
