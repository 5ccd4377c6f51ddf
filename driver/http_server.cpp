#include "driver/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "driver/config_validation.h"
#include "driver/driver_log.h"
#include "driver/request_origin.h"
#include "platform/win_crt.h"

namespace korvel::driver {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kJsonType = "application/json";
constexpr const char* kOkBody = R"({"status":"ok"})";
constexpr const char* kForbiddenBody = R"({"error":"forbidden"})";
constexpr const char* kTrainingUnavailableBody = R"({"error":"training unavailable"})";

// How long a try waits for its thread to bind the port.
constexpr auto kBindWait = 200ms;
// How often a stop looks for the library's accept loop to have begun.
constexpr auto kLoopStartPoll = 1ms;
constexpr auto kDeviceCacheLifetime = 1s;

// Debian's cpp-httplib 0.11.4 sets SO_REUSEPORT on Linux, which lets a second socket bind a port
// that another program already serves and so defeats the port probe. Only SO_REUSEADDR is set
// instead; on Windows, where SO_REUSEADDR itself allows that, SO_EXCLUSIVEADDRUSE.
void setListenSocketOptions(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof(yes));
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
}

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

// Whether the library reads the request's content, which it does before routing, for these
// methods only, whether or not a route exists (for a DELETE only with a Content-Length).
bool libraryReadsContent(const httplib::Request& req) {
    const std::string& method = req.method;
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI" ||
           (method == "DELETE" && req.has_header("Content-Length"));
}

bool carriesContent(const httplib::Request& req) {
    return req.has_header("Transfer-Encoding") ||
           req.get_header_value<std::uint64_t>("Content-Length") != 0;
}

// A POST, PUT or PATCH without Content-Length and Transfer-Encoding has no content, but the
// library would wait for the connection to end (up to its 5-second read time-out) and answer 400.
bool awaitsMissingContent(const httplib::Request& req) {
    return (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
           !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

// Whether bytes of the request may still be unread when this answer goes out, to be read as the
// next request on the connection: content the library does not read (that of a GET or OPTIONS,
// or of a method it refuses), or any answer the library makes itself, an error without a body
// (every route's answer has one), which it may give before it has read the request whole (a
// request line it cannot parse, an overlong target, a bad Range, content it cannot read).
bool mayLeaveRequestUnread(const httplib::Request& req, const httplib::Response& res) {
    return (carriesContent(req) && !libraryReadsContent(req)) ||
           (res.status >= 400 && res.body.empty());
}

// 0.11.4 ends a connection after an answer only when writing the answer fails, whatever its
// headers say. So the body goes out through a content provider that reports failure once it has
// written the body: the client gets the whole answer, then the library closes the connection.
// The library writes no body for HEAD, so a HEAD request cannot end its connection this way.
void endConnectionAfter(httplib::Response& res) {
    httplib::Headers headers = std::move(res.headers);  // as the library has settled them
    headers.erase("Keep-Alive");
    headers.erase("Connection");
    headers.emplace("Connection", "close");
    auto body = std::make_shared<const std::string>(std::move(res.body));
    res.body.clear();
    res.set_content_provider(std::string(), [body](std::size_t, httplib::DataSink& sink) {
        sink.write(body->data(), body->size());
        return false;
    });
    res.headers = std::move(headers);  // without the provider's content type
}

// A library server with the settings this server is written for, where 0.11.4's differ.
std::unique_ptr<httplib::Server> makeLibraryServer() {
    auto server = std::make_unique<httplib::Server>();
    server->set_keep_alive_max_count(100);  // 0.11.4 closes a connection after 5 requests
    server->set_socket_options(setListenSocketOptions);
    // An answer is written as head and body; with Nagle's algorithm the body waits for the
    // client's delayed acknowledgement, some 40 ms on every keep-alive request.
    server->set_tcp_nodelay(true);
    // The library's default answer to an exception puts its text into a response header; an
    // escaping exception is answered 500 with an empty body and nothing else.
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            res.status = 500;
            res.headers.clear();
            res.body.clear();
        });
    // The library's 404 for a path and method without a route; a web page gets 403 instead, so
    // that it cannot learn which paths exist. By now the library has read what it reads of the
    // request, as for a routed one.
    server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (res.status != 404 || isLocal(req)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            sendFixed(res, 403, kForbiddenBody);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "HEAD" && mayLeaveRequestUnread(req, res)) {
            endConnectionAfter(res);
        }
    });
    return server;
}

}  // namespace

HttpServer::HttpServer(TapCommandQueue& tapQueue, int port, const std::string& host,
                       BoolGetter driverDetectionActiveGetter, ConfigGetter configGetter,
                       ConfigMutator configMutator, StateGetter stateGetter,
                       ErrorClearer errorClearer, RmsGetter rmsGetter, DeviceLister deviceLister,
                       TrainingAction trainingStart, TrainingProgressGetter trainingProgressGetter,
                       TrainingFinalizer trainingFinalize, TrainingAction trainingCancel,
                       TrainingRecomputer trainingRecompute, BoolGetter driverTrainingActiveGetter,
                       BoolGetter driverAudioEnabledGetter, VersionGetter driverVersionGetter)
    : tapQueue_(tapQueue),
      port_(port),
      host_(host),
      driverDetectionActiveGetter_(std::move(driverDetectionActiveGetter)),
      configGetter_(std::move(configGetter)),
      configMutator_(std::move(configMutator)),
      stateGetter_(std::move(stateGetter)),
      errorClearer_(std::move(errorClearer)),
      rmsGetter_(std::move(rmsGetter)),
      deviceLister_(std::move(deviceLister)),
      trainingStart_(std::move(trainingStart)),
      trainingProgressGetter_(std::move(trainingProgressGetter)),
      trainingFinalize_(std::move(trainingFinalize)),
      trainingCancel_(std::move(trainingCancel)),
      trainingRecompute_(std::move(trainingRecompute)),
      driverTrainingActiveGetter_(std::move(driverTrainingActiveGetter)),
      driverAudioEnabledGetter_(std::move(driverAudioEnabledGetter)),
      driverVersionGetter_(std::move(driverVersionGetter)) {
    driverLog("HttpServer created (host: %s, port: %d)\n", host_.c_str(), port_);
}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::setThreadHookForTesting(ThreadHook hook) {
    threadHook_ = std::move(hook);
}

bool HttpServer::Start() {
    if (running_) {
        driverLog("HttpServer already running\n");
        return true;
    }
    driverLog("Starting HttpServer...\n");
    joinServerThread();  // one whose accept loop failed has ended by itself
    if (!createServer("Failed to create HTTP server\n")) {
        return false;
    }
    const int first = port_;
    const int last = first + 10;
    for (int port = first; port <= last; ++port) {
        driverLog("Trying to bind to port %d...\n", port);
        port_ = port;
        if (tryPort()) {
            driverLog("Successfully bound to port %d\n", port_);
            driverLog("HttpServer started successfully on port %d\n", port_);
            return true;
        }
        // A library server whose bind failed cannot be bound again.
        endServerThread();
        if (!createServer("Failed to recreate HTTP server\n")) {
            return false;
        }
    }
    driverLog("HttpServer failed to start - no available ports in range %d-%d\n", first, last);
    return false;
}

void HttpServer::Stop() {
    if (!running_) {
        joinServerThread();
        return;
    }
    driverLog("Stopping HttpServer...\n");
    running_ = false;
    endServerThread();
    server_.reset();
    driverLog("HttpServer stopped\n");
}

bool HttpServer::createServer(const char* failureText) {
    server_ = makeLibraryServer();
    if (!server_->is_valid()) {
        driverLog("%s", failureText);
        return false;
    }
    setupRoutes();
    return true;
}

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

bool HttpServer::preRoutingHandler(const httplib::Request& req, httplib::Response& res) {
    running_ = true;
    if (!awaitsMissingContent(req)) {
        return false;
    }
    // Served here, with the empty body the request has; nothing of it is left to read. The
    // route patterns are plain paths, which the library matches whole.
    const auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& r) {
        return req.method == r.method && req.path == r.path;
    });
    if (route == std::end(kRoutes)) {
        res.status = 404;  // as the library answers a request without a route
    } else {
        serveRoute(route->handler, req, res);
    }
    return true;
}

bool HttpServer::tryPort() {
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        stopRequested_ = false;
        threadDone_ = false;
    }
    serverThread_ = std::thread(&HttpServer::serverThreadMain, this);
    std::unique_lock<std::mutex> lock(threadMutex_);
    threadChanged_.wait_for(lock, kBindWait, [this] { return running_ || threadDone_; });
    if (running_) {
        return true;
    }
    // Judged under the lock, so that a bind coming after this never reports success.
    stopRequested_ = true;
    return false;
}

void HttpServer::serverThreadMain() {
    driverLog("HttpServer thread starting on %s:%d\n", host_.c_str(), port_);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return preRoutingHandler(req, res) ? httplib::Server::HandlerResponse::Handled
                                           : httplib::Server::HandlerResponse::Unhandled;
    });
    // 0.11.4's listen_after_bind returns true without serving after a failed bind.
    if (server_->bind_to_port(host_, port_, 0)) {
        runThreadHook(ThreadPoint::AfterBind);
        reportBound();
        runThreadHook(ThreadPoint::BeforeListen);
        // Entered even when the try was given up meanwhile: only the library's stop, once this
        // loop runs, closes the bound socket (endServerThread waits for that).
        if (server_->listen_after_bind()) {
            driverLog("HttpServer thread exiting\n");
        } else {
            driverLog("HttpServer listen failed on %s:%d\n", host_.c_str(), port_);
        }
    } else {
        driverLog("HttpServer failed to bind to %s:%d (port may be in use)\n", host_.c_str(),
                  port_);
    }
    finishServerThread();
}

void HttpServer::reportBound() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!stopRequested_) {
        running_ = true;
        threadChanged_.notify_all();
    }
}

void HttpServer::finishServerThread() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    running_ = false;  // after the library has finished every handler
    threadDone_ = true;
    threadChanged_.notify_all();
}

// Ends the current thread whatever it is doing: binding, bound but not yet in the accept loop,
// or serving. The library's stop closes the socket only once its accept loop has begun, and a
// thread that has bound always goes on into that loop, so the stop waits for the loop to begin
// (a few instructions after the hook point) or for the thread to end.
void HttpServer::endServerThread() {
    if (!serverThread_.joinable()) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(threadMutex_);
        stopRequested_ = true;
        while (!threadDone_ && !server_->is_running()) {
            threadChanged_.wait_for(lock, kLoopStartPoll);
        }
    }
    server_->stop();
    joinServerThread();
}

void HttpServer::joinServerThread() {
    if (serverThread_.joinable()) {
        serverThread_.join();
    }
}

void HttpServer::runThreadHook(ThreadPoint point) const {
    if (threadHook_) {
        threadHook_(point);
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
