// The control server's routes: the route table, the Host and Origin rule that guards it, and
// the handlers with their answers.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/config/config_validation.h"
#include "driver/control_api/http_server.h"
#include "driver/control_api/request_origin.h"
#include "platform/win_crt.h"

namespace korvel::driver {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kJsonType = "application/json";
constexpr const char* kOkBody = R"({"status":"ok"})";
constexpr const char* kForbiddenBody = R"({"error":"forbidden"})";
constexpr const char* kTrainingUnavailableBody = R"({"error":"training unavailable"})";
constexpr auto kDeviceCacheLifetime = 1s;

// Compact, keys sorted (the library's object order), UTF-8 as is; invalid UTF-8 throws.
void sendJson(httplib::Response& res, const json& body) {
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::strict), kJsonType);
}

void sendFixed(httplib::Response& res, int status, const char* body) {
    res.status = status;
    res.set_content(body, kJsonType);
}

void sendValidationError(httplib::Response& res, const ValidationError& error) {
    res.status = 400;
    sendJson(res, {{"field", error.field}, {"reason", error.reason}});
}

const ValidationError kMalformedBody{"(structural)", "malformed JSON body"};

// The parsed body, or nothing when it is no JSON (an empty body included).
std::optional<json> parseBody(const std::string& text) {
    try {
        return json::parse(text, nullptr, true, false);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

template <typename Result>
Result callOr(const std::function<Result()>& callback, Result fallback) {
    return callback ? callback() : std::move(fallback);
}

json optionalText(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Whole seconds (the fraction dropped) as UTC text, e.g. 2024-03-01T12:34:56Z.
json utcText(const std::optional<std::chrono::system_clock::time_point>& at) {
    if (!at) {
        return nullptr;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch());
    const std::time_t time = static_cast<std::time_t>(seconds.count());
    std::tm calendar{};
    char text[32] = {};
    if (gmtime_s(&calendar, &time) != 0 ||
        std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &calendar) == 0) {
        return nullptr;  // a time the calendar cannot show is reported as no time
    }
    return text;
}

json progressJson(const TrainingProgressView& view) {
    json preview = nullptr;
    if (view.thresholdsPreview) {
        const ThresholdsPreview& thresholds = *view.thresholdsPreview;
        const SpectralProfileSummary& summary = thresholds.spectralProfileSummary;
        preview = {{"sensitivity", thresholds.sensitivity},
                   {"energy_threshold", thresholds.energyThreshold},
                   {"spectral_profile_summary",
                    {{"mean", summary.mean}, {"stddev", summary.stddev}, {"size", summary.size}}}};
    }
    return {{"samples_collected", view.samplesCollected},
            {"target", view.target},
            {"thresholds_preview", preview},
            {"state", view.state},
            {"last_error", optionalText(view.lastError)}};
}

TrainingProgressView idleProgressView() {
    TrainingProgressView view;
    view.state = "idle";
    return view;
}

// The body is validated first, and only then is the callback looked at. An empty body from the
// callback becomes the route's default only on success: a failure must not read as one.
template <typename Callback, typename... Args>
void answerTraining(httplib::Response& res, const std::optional<ValidationError>& error,
                    const Callback& callback, const char* defaultBody, const Args&... args) {
    if (error) {
        return sendValidationError(res, *error);
    }
    if (!callback) {
        return sendFixed(res, 503, kTrainingUnavailableBody);
    }
    const HttpResult result = callback(args...);
    const bool success = result.status >= 200 && result.status < 300;
    res.status = result.status;
    res.set_content(result.body.empty() && success ? std::string(defaultBody) : result.body,
                    kJsonType);
}

std::vector<std::string> headerValues(const httplib::Request& req, const char* name) {
    std::vector<std::string> values;
    const std::size_t count = req.get_header_value_count(name);
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(req.get_header_value(name, i));
    }
    return values;
}

// The rule applied to the request's headers as the library has parsed them.
bool isLocal(const httplib::Request& req) {
    return isLocalRequest(headerValues(req, "Host"), headerValues(req, "Origin"));
}

}  // namespace

// The route table: registered with the library in this order, and looked up by the pre-routing
// hook for the requests it serves itself.
const HttpServer::Route HttpServer::kRoutes[] = {
    {"GET", "/health", &HttpServer::handleHealth},
    {"GET", "/port", &HttpServer::handlePort},
    {"GET", "/status", &HttpServer::handleStatus},
    {"GET", "/state", &HttpServer::handleGetState},
    {"GET", "/settings", &HttpServer::handleGetSettings},
    {"GET", "/devices", &HttpServer::handleGetDevices},
    {"GET", "/telemetry/level", &HttpServer::handleTelemetryLevel},
    {"PUT", "/settings", &HttpServer::handlePutSettings},
    {"POST", "/state/clear-error", &HttpServer::handleClearError},
    {"POST", "/training/start", &HttpServer::handleTrainingStart},
    {"GET", "/training/progress", &HttpServer::handleTrainingProgress},
    {"POST", "/training/finalize", &HttpServer::handleTrainingFinalize},
    {"POST", "/training/cancel", &HttpServer::handleTrainingCancel},
    {"POST", "/training/recompute", &HttpServer::handleTrainingRecompute},
};

void HttpServer::setupRoutes() {
    for (const Route& route : kRoutes) {
        const std::string_view method = route.method;
        const auto serve = [this, handler = route.handler](const httplib::Request& req,
                                                           httplib::Response& res) {
            serveRoute(handler, req, res);
        };
        if (method == "GET") {
            server_->Get(route.path, serve);
        } else if (method == "PUT") {
            server_->Put(route.path, serve);
        } else {
            server_->Post(route.path, serve);
        }
    }
    // The library's 404 for a path and method without a route; a web page gets 403 instead, so
    // that it cannot learn which paths exist. By now the library has read what it reads of the
    // request, as for a routed one.
    server_->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (res.status != 404 || isLocal(req)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            sendFixed(res, 403, kForbiddenBody);
            return httplib::Server::HandlerResponse::Handled;
        }));
}

// The Host and Origin rule is applied in the route rather than in the pre-routing hook: the
// library reads a request's content only after that hook, so a request answered there would
// leave its content on the connection to be read as the next request.
void HttpServer::serveRoute(Handler handler, const httplib::Request& req, httplib::Response& res) {
    if (!isLocal(req)) {
        return sendFixed(res, 403, kForbiddenBody);
    }
    (this->*handler)(req, res);
}

// The route patterns are plain paths, which the library matches whole.
void HttpServer::routeRequest(const httplib::Request& req, httplib::Response& res) {
    const auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& r) {
        return req.method == r.method && req.path == r.path;
    });
    if (route == std::end(kRoutes)) {
        res.status = 404;  // as the library answers a request without a route
    } else {
        serveRoute(route->handler, req, res);
    }
}

void HttpServer::handleHealth(const httplib::Request&, httplib::Response& res) {
    sendJson(res, {{"status", "healthy"},
                   {"driver_detection_active", callOr(driverDetectionActiveGetter_, false)},
                   {"driver_training_active", callOr(driverTrainingActiveGetter_, false)},
                   {"driver_audio_enabled", callOr(driverAudioEnabledGetter_, false)},
                   {"driver_version", callOr(driverVersionGetter_, std::string())}});
}

void HttpServer::handlePort(const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(port_), "text/plain");
}

void HttpServer::handleStatus(const httplib::Request&, httplib::Response& res) {
    // Sent as written: "ok" before "endpoint".
    sendFixed(res, 200, R"({"ok":true,"endpoint":"/button"})");
}

void HttpServer::handleGetState(const httplib::Request&, httplib::Response& res) {
    const std::shared_ptr<const DriverState> snapshot = stateGetter_ ? stateGetter_() : nullptr;
    const DriverState defaults;
    const DriverState& state = snapshot ? *snapshot : defaults;
    sendJson(res, {{"driver_loaded", true},
                   {"steamvr_running", true},
                   {"detection_state", state.detectionState},
                   {"last_trigger_at", utcText(state.lastTriggerAt)},
                   {"last_error", optionalText(state.lastError)},
                   {"audio_device_id", state.audioDeviceId},
                   {"audio_device_state", state.audioDeviceState}});
}

void HttpServer::handleGetSettings(const httplib::Request&, httplib::Response& res) {
    if (!configGetter_) {
        return sendFixed(res, 503, R"({"error":"settings unavailable"})");
    }
    const std::shared_ptr<const core::AppConfig> snapshot = configGetter_();
    if (!snapshot) {
        return sendFixed(res, 503, R"({"error":"settings snapshot null"})");
    }
    sendJson(res, json(*snapshot));
}

void HttpServer::handleGetDevices(const httplib::Request&, httplib::Response& res) {
    std::vector<DeviceInfo> snapshot;
    {
        // Held across the listing: concurrent requests within a second share one listing.
        std::lock_guard<std::mutex> lock(devicesMutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!devicesCacheValid_ || now - devicesCachedAt_ >= kDeviceCacheLifetime) {
            devicesCache_ = deviceLister_ ? deviceLister_() : std::vector<DeviceInfo>();
            devicesCachedAt_ = now;
            devicesCacheValid_ = true;
        }
        snapshot = devicesCache_;
    }
    json devices = json::array();
    for (const DeviceInfo& device : snapshot) {
        devices.push_back(
            {{"id", device.id}, {"isDefault", device.isDefault}, {"name", device.name}});
    }
    sendJson(res, {{"devices", std::move(devices)}});
}

void HttpServer::handleTelemetryLevel(const httplib::Request&, httplib::Response& res) {
    const float rms = callOr(rmsGetter_, 0.0f);
    float dbfs = -60.0f;
    if (rms > 0.0f) {
        dbfs = std::max(-60.0f, 20.0f * std::log10(rms));
    }
    sendJson(res, {{"dbfs", dbfs}, {"rms_normalized", rms}});
}

void HttpServer::handlePutSettings(const httplib::Request& req, httplib::Response& res) {
    const std::optional<json> body = parseBody(req.body);
    if (!body) {
        return sendValidationError(res, kMalformedBody);
    }
    if (!body->is_object()) {
        return sendValidationError(res, {"(structural)", "top-level must be a JSON object"});
    }
    // Every key the body leaves out takes its default: PUT replaces the whole configuration.
    core::AppConfig candidate;
    try {
        body->get_to(candidate);
    } catch (const json::exception& e) {
        return sendValidationError(res,
                                   {"(structural)", std::string("from_json failed: ") + e.what()});
    }
    if (const std::optional<ValidationError> error = validateSettings(candidate)) {
        return sendValidationError(res, *error);
    }
    if (!configMutator_) {
        return sendFixed(res, 503, R"({"error":"settings mutator unavailable"})");
    }
    if (configMutator_(candidate)) {
        sendFixed(res, 200, kOkBody);
    } else {
        sendFixed(res, 500, R"({"error":"failed to persist config to disk"})");
    }
}

void HttpServer::handleClearError(const httplib::Request&, httplib::Response& res) {
    if (errorClearer_) {
        errorClearer_();
    }
    sendFixed(res, 200, kOkBody);
}

void HttpServer::handleTrainingStart(const httplib::Request& req, httplib::Response& res) {
    answerTraining(res, validateEmptyBody(req.body), trainingStart_, kOkBody);
}

void HttpServer::handleTrainingProgress(const httplib::Request&, httplib::Response& res) {
    sendJson(res, progressJson(trainingProgressGetter_ ? trainingProgressGetter_()
                                                       : idleProgressView()));
}

void HttpServer::handleTrainingFinalize(const httplib::Request& req, httplib::Response& res) {
    const std::optional<json> body = parseBody(req.body);
    if (!body) {
        return sendValidationError(res, kMalformedBody);
    }
    FinalizePayload payload;
    const std::optional<ValidationError> error = validateFinalizeBody(*body, payload);
    answerTraining(res, error, trainingFinalize_, kOkBody, payload);
}

void HttpServer::handleTrainingCancel(const httplib::Request& req, httplib::Response& res) {
    answerTraining(res, validateEmptyBody(req.body), trainingCancel_, R"({"cancelled":false})");
}

void HttpServer::handleTrainingRecompute(const httplib::Request& req, httplib::Response& res) {
    const std::optional<json> body = parseBody(req.body);
    if (!body) {
        return sendValidationError(res, kMalformedBody);
    }
    float sensitivity = 0.0f;
    const std::optional<ValidationError> error = validateSensitivityBody(*body, sensitivity);
    answerTraining(res, error, trainingRecompute_, kOkBody, sensitivity);
}

}  // namespace korvel::driver
