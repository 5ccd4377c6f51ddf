/*
 * Checks a settings record and the bodies of the training and sensitivity routes against fixed
 * rules, stopping at the first rule that fails. Small check helpers build a ValidationError from a
 * field name and a reason that quotes the limits and the value found. readNumber and
 * readOptionalNumber first require a JSON number, convert it to float and then apply a float
 * check. Each body validator checks the structure first, then required and optional fields, then
 * unknown keys, so that order decides which error is reported.
 */
#include "driver/config/config_validation.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

namespace korvel::driver {
namespace {

using nlohmann::json;

ValidationError failure(std::string field, std::string reason) {
    return ValidationError{std::move(field), std::move(reason)};
}

// Both bounds are inclusive: for audio.bufferSizeMs with [5, 100], a value of 4 gives "must be in
// [5, 100]; got 4", while 5 and 100 pass.
std::optional<ValidationError> checkRange(const char* field, std::int32_t value, std::int32_t low,
                                          std::int32_t high) {
    if (value >= low && value <= high) {
        return std::nullopt;
    }
    return failure(field, "must be in [" + std::to_string(low) + ", " + std::to_string(high) +
                              "]; got " + std::to_string(value));
}

std::optional<ValidationError> checkNotEmpty(const char* field, bool empty) {
    if (!empty) {
        return std::nullopt;
    }
    return failure(field, "must not be empty");
}

std::optional<ValidationError> checkSensitivity(const char* field, float value) {
    // isfinite rejects NaN and both infinities before the bounds are compared.
    if (std::isfinite(value) && value >= 0.0f && value <= 1.0f) {
        return std::nullopt;
    }
    return failure(field, "must be in [0.0, 1.0]; got " + formatFloat6(value));
}

std::optional<ValidationError> checkThreshold(const char* field, float value) {
    // Without the isfinite test, +infinity would pass value >= 0, since there is no upper bound.
    if (std::isfinite(value) && value >= 0.0f) {
        return std::nullopt;
    }
    return failure(field, "must be non-negative; got " + formatFloat6(value));
}

using FloatCheck = std::optional<ValidationError> (*)(const char* field, float value);

// A body value that must be a number whose float passes check; out receives the float.
std::optional<ValidationError> readNumber(const json& value, const char* key, FloatCheck check,
                                          float& out) {
    // A boolean, a string such as "0.5" or null fails here, because is_number accepts only
    // integer, unsigned and floating values.
    if (!value.is_number()) {
        return failure(key, "must be a finite number");
    }
    // out is written before the check, and the check sees the converted float rather than the JSON
    // value.
    out = core::jsonNumberToFloat(value);
    return check(key, out);
}

std::optional<ValidationError> readOptionalNumber(const json& body, const char* key,
                                                  FloatCheck check, std::optional<float>& out) {
    const auto it = body.find(key);
    // An absent key leaves out untouched and passes; a present key of the wrong type or out of
    // range still fails.
    if (it == body.end()) {
        return std::nullopt;
    }
    float value = 0.0f;
    if (auto error = readNumber(*it, key, check, value)) {
        return error;
    }
    out = value;
    return std::nullopt;
}

// The first key, in the object's (ascending byte) order, that allowed does not list.
template <typename Allowed>
std::optional<ValidationError> firstUnknownKey(const json& body, Allowed allowed) {
    for (const auto& item : body.items()) {
        if (!allowed(item.key())) {
            // The unknown key itself becomes the reported field.
            return failure(item.key(), "unknown field");
        }
    }
    return std::nullopt;
}

std::optional<ValidationError> notAnObject() {
    return failure("(structural)", "top-level must be a JSON object");
}

}  // namespace

std::optional<ValidationError> validateSettings(const core::AppConfig& cfg) {
    if (cfg.version != 1) {
        return failure("version", "must equal 1; got " + std::to_string(cfg.version));
    }
    if (auto error =
            checkNotEmpty("audio.deviceNamePattern", cfg.audio.deviceNamePattern.empty())) {
        return error;
    }
    if (auto error = checkRange("audio.bufferSizeMs", cfg.audio.bufferSizeMs, 5, 100)) {
        return error;
    }
    if (auto error = checkSensitivity("detection.sensitivity", cfg.detection.sensitivity)) {
        return error;
    }
    if (auto error =
            checkRange("detection.minDurationMs", cfg.detection.minDurationMs, 100, 2000)) {
        return error;
    }
    if (auto error = checkRange("detection.cooldownMs", cfg.detection.cooldownMs, 100, 2000)) {
        return error;
    }
    if (auto error = checkRange("detection.fftSize", cfg.detection.fftSize, 512, 8192)) {
        return error;
    }
    // The range check runs first, so a negative or huge size gets the range reason. For example,
    // 1000 passes [512, 8192] but fails here.
    if (!isPowerOfTwo(cfg.detection.fftSize)) {
        return failure("detection.fftSize",
                       "must be a power of 2; got " + std::to_string(cfg.detection.fftSize));
    }
    return checkNotEmpty("training.dataFile", cfg.training.dataFile.empty());
}

std::optional<ValidationError> validateFinalizeBody(const json& body, FinalizePayload& out) {
    if (!body.is_object()) {
        return notAnObject();
    }
    const auto confirm = body.find("confirm");
    if (confirm == body.end()) {
        return failure("confirm", "missing required field");
    }
    if (!confirm->is_boolean()) {
        return failure("confirm", "must be boolean");
    }
    // confirm is checked before the optional numbers, so a missing or non-boolean confirm is
    // reported even when sensitivity is also bad.
    out.confirm = confirm->get<bool>();
    if (auto error = readOptionalNumber(body, "sensitivity", checkSensitivity, out.sensitivity)) {
        return error;
    }
    if (auto error = readOptionalNumber(body, "threshold", checkThreshold, out.threshold)) {
        return error;
    }
    // Rejects a body that asks for nothing: {"confirm": false} alone fails here, while {"confirm":
    // false, "sensitivity": 0.5} passes.
    if (!out.confirm && !out.sensitivity && !out.threshold) {
        return failure("(payload)",
                       "either confirm=true OR explicit sensitivity/threshold required");
    }
    // Unknown keys are checked last, so a body that also breaks an earlier rule reports that rule
    // instead of the extra key.
    return firstUnknownKey(body, [](std::string_view key) {
        for (std::string_view allowed : kAllowedFinalizeKeys) {
            if (key == allowed) {
                return true;
            }
        }
        return false;
    });
}

std::optional<ValidationError> validateSensitivityBody(const json& body, float& out) {
    if (!body.is_object()) {
        return notAnObject();
    }
    const auto sensitivity = body.find("sensitivity");
    if (sensitivity == body.end()) {
        return failure("sensitivity", "missing required field");
    }
    if (auto error = readNumber(*sensitivity, "sensitivity", checkSensitivity, out)) {
        return error;
    }
    return firstUnknownKey(body, [](std::string_view key) { return key == "sensitivity"; });
}

std::optional<ValidationError> validateEmptyBody(const std::string& text) {
    // A body with no text at all passes without being parsed.
    if (text.empty()) {
        return std::nullopt;
    }
    json body;
    try {
        // Exceptions are enabled here, so any syntax error lands in the catch. "{}" passes, while
        // "[]" or {"a":1} fail the check below.
        body = json::parse(text, nullptr, true, false);
    } catch (const json::exception&) {
        return failure("(structural)", "malformed JSON body");
    }
    if (!body.is_object() || !body.empty()) {
        return failure("(structural)", "expected empty body or empty JSON object");
    }
    return std::nullopt;
}

bool isPowerOfTwo(std::int32_t n) {
    // The n > 0 test comes before the unsigned cast, so zero and negatives are false; 512 is true
    // and 1000 is false.
    return n > 0 && std::has_single_bit(static_cast<std::uint32_t>(n));
}

std::string formatFloat6(float x) {
    char buffer[32];
    // snprintf cuts a longer text and always ends it: at most 31 characters.
    const int length = std::snprintf(buffer, sizeof(buffer), "%.6f", static_cast<double>(x));
    // A negative return from snprintf signals an encoding error and yields an empty text.
    return length < 0 ? std::string() : std::string(buffer);
}

}  // namespace korvel::driver
