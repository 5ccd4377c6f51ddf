// Validation of settings and of HTTP request bodies. Each validator returns the first rule that
// failed, as a field and a reason, or nothing when the input is valid; none of them throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "driver/control_api/control_api_records.h"

namespace korvel::driver {

struct ValidationError {
    std::string field;   // dotted setting path, body key, "(structural)" or "(payload)"
    std::string reason;  // the rule's text, for range rules followed by the value found
};

// The only keys a finalize body may hold.
inline constexpr const char* kAllowedFinalizeKeys[] = {"confirm", "sensitivity", "threshold"};

std::optional<ValidationError> validateSettings(const core::AppConfig& cfg);
// Fills out while it validates; the caller uses out only when the result is empty.
std::optional<ValidationError> validateFinalizeBody(const nlohmann::json& body,
                                                    FinalizePayload& out);
std::optional<ValidationError> validateSensitivityBody(const nlohmann::json& body, float& out);
// The raw text of a body that must be empty or an empty JSON object.
std::optional<ValidationError> validateEmptyBody(const std::string& text);

bool isPowerOfTwo(std::int32_t n);
// printf "%.6f" of the value widened to double, at most 31 characters.
std::string formatFloat6(float x);

}  // namespace korvel::driver
