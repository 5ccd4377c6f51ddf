// Arbitrary bytes as the body of the training routes, handled the way the routes handle them:
// the raw text for start and cancel, the parsed value for finalize and recompute. No validator
// may throw, and whatever one accepts must satisfy its rules.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/config/config_validation.h"

namespace {

bool isSensitivity(float value) {
    return std::isfinite(value) && value >= 0.0f && value <= 1.0f;
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvel::driver;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool emptyAccepted = !validateEmptyBody(text).has_value();

    std::optional<nlohmann::json> body;
    try {
        body = nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
        check(emptyAccepted == text.empty());
        return 0;
    }
    check(emptyAccepted == (body->is_object() && body->empty()));

    FinalizePayload payload;
    if (!validateFinalizeBody(*body, payload)) {
        check(payload.confirm || payload.sensitivity || payload.threshold);
        check(!payload.sensitivity || isSensitivity(*payload.sensitivity));
        check(!payload.threshold || (std::isfinite(*payload.threshold) && *payload.threshold >= 0));
        check(body->size() <= std::size(kAllowedFinalizeKeys));
    }
    float sensitivity = -1.0f;
    if (!validateSensitivityBody(*body, sensitivity)) {
        check(isSensitivity(sensitivity) && body->size() == 1);
    }
    return 0;
}
