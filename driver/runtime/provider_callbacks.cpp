// The device provider's side of the HTTP control API: the snapshots behind the status and
// settings routes, the fifteen callbacks it hands to the control server, and the detection
// runner's state reports.
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/path_text.h"
#include "driver/config/config_storage.h"
#include "driver/config/config_validation.h"
#include "driver/control_api/http_server.h"
#include "driver/log/driver_log.h"
#include "driver/runtime/audio_worker.h"
#include "driver/runtime/detection_runner.h"
#include "driver/runtime/device_provider.h"
#include "driver/runtime/training_io.h"
#include "driver/runtime/training_session.h"

namespace korvel::driver {

namespace {

using nlohmann::json;

constexpr const char* kHttpHost = "127.0.0.1";
constexpr int kHttpPort = 27015;
constexpr const char* kOkBody = R"({"status":"ok"})";

HttpResult failure(int status, const char* error, const std::string& reason) {
    return {status, json{{"error", error}, {"reason", reason}}.dump()};
}

const char* trainingStateName(TrainingSessionState state) {
    switch (state) {
        case TrainingSessionState::Collecting:
            return "collecting";
        case TrainingSessionState::Computing:
            return "computing";
        case TrainingSessionState::Ready:
            return "ready";
        case TrainingSessionState::Finalized:
            return "finalized";
        case TrainingSessionState::Cancelled:
            return "cancelled";
    }
    return "unknown";
}

ThresholdsPreview preview(const TrainingResult& result) {
    ThresholdsPreview view;
    view.sensitivity = result.sensitivity;
    view.energyThreshold = result.energyThreshold;
    view.spectralProfileSummary = {result.mean, result.stddev,
                                   static_cast<std::size_t>(result.profileBins)};
    return view;
}

// Floats go into the JSON value as doubles, which it writes in their shortest exact form.
json thresholdsBody(const TrainingResult& result) {
    return {{"sensitivity", static_cast<double>(result.sensitivity)},
            {"energy_threshold", static_cast<double>(result.energyThreshold)},
            {"spectral_profile_summary",
             {{"mean", static_cast<double>(result.mean)},
              {"stddev", static_cast<double>(result.stddev)},
              {"size", result.profileBins}}}};
}

}  // namespace

std::shared_ptr<const core::AppConfig> DeviceProvider::configSnapshot() const {
    return config_.load();
}

std::shared_ptr<const DriverState> DeviceProvider::stateSnapshot() const {
    return state_.load();
}

void DeviceProvider::publishState(DriverState state) {
    state_.store(std::make_shared<const DriverState>(std::move(state)));
}

// The snapshot changes only once the file holds the record. Two changes at once would otherwise
// publish in either order after saving in one, and serve one record over the file of the other.
bool DeviceProvider::applyValidatedConfig(core::AppConfig config) {
    const std::filesystem::path path = configFilePath();
    const std::string text = common::pathText(path);
    std::lock_guard<std::mutex> lock(configWriteMutex_);
    if (!saveConfigJson(path, config)) {
        common::logError("applyValidatedConfig: saveConfigJson failed for ", text);
        return false;
    }
    config_.store(std::make_shared<const core::AppConfig>(std::move(config)));
    common::logInfo("applyValidatedConfig: snapshot updated and persisted to ", text);
    return true;
}

void DeviceProvider::changeState(const std::function<void(DriverState&)>& change) {
    std::lock_guard<std::mutex> lock(stateWriteMutex_);
    DriverState next;
    if (const std::shared_ptr<const DriverState> current = stateSnapshot()) {
        next = *current;
    }
    change(next);
    publishState(std::move(next));
}

// An absent time keeps the previous trigger time.
void DeviceProvider::detectionStatePublisher(
    std::string name, std::optional<std::chrono::system_clock::time_point> at) {
    changeState([&](DriverState& state) {
        state.detectionState = std::move(name);
        if (at) {
            state.lastTriggerAt = at;
        }
    });
}

std::unique_ptr<HttpServer> DeviceProvider::createHttpServer() {
    return std::make_unique<HttpServer>(
        *tapQueue_, kHttpPort, kHttpHost, [this] { return driverDetectionActiveGetter(); },
        [this] { return configSnapshot(); },
        [this](const core::AppConfig& candidate) { return configMutator(candidate); },
        [this] { return stateSnapshot(); }, [this] { errorClearer(); },
        [this] { return rmsGetter(); }, [this] { return deviceLister(); },
        [this] { return trainingStart(); }, [this] { return trainingProgressGetter(); },
        [this](const FinalizePayload& payload) { return trainingFinalize(payload); },
        [this] { return trainingCancel(); },
        [this](float sensitivity) { return trainingRecompute(sensitivity); },
        [this] { return driverTrainingActiveGetter(); },
        [this] { return driverAudioEnabledGetter(); }, [] { return std::string(kDriverVersion); });
}

// The callbacks load each worker or runner once and keep that owner while they use it; Init
// publishes them only once they run, and Cleanup releases them only after the server stopped.
// A training callback holds the session it looked at as a shared owner, and removes only that
// one: a session that another request started in between stays.

bool DeviceProvider::driverDetectionActiveGetter() const {
    if (!enableDriverDetection_.load() || !audioWorker_.load()) {
        return false;
    }
    const std::shared_ptr<DetectionRunner> runner = detectionRunner_.load();
    return runner && runner->IsRunning();
}

bool DeviceProvider::configMutator(const core::AppConfig& candidate) {
    if (validateSettings(candidate)) {
        common::logError(
            "configMutator: validateSettings rejected candidate (handler-side validation should "
            "have caught this)");
        return false;
    }
    return applyValidatedConfig(candidate);
}

void DeviceProvider::errorClearer() {
    changeState([](DriverState& state) { state.lastError.reset(); });
}

float DeviceProvider::rmsGetter() const {
    const std::shared_ptr<AudioWorker> worker = audioWorker_.load();
    return worker ? worker->level() : 0.0f;
}

// Names that cannot be converted are listed empty, never dropped.
std::vector<DeviceInfo> DeviceProvider::deviceLister() const {
    const std::shared_ptr<AudioWorker> worker = audioWorker_.load();
    if (!worker) {
        return {};
    }
    const std::vector<audio::AudioDeviceInfo> rawDevices = worker->enumerateDevices();
    std::vector<DeviceInfo> fresh;
    fresh.reserve(rawDevices.size());
    for (const audio::AudioDeviceInfo& device : rawDevices) {
        DeviceInfo info;
        info.id = core::wideToUtf8(device.id);
        info.name = core::wideToUtf8(device.name);
        info.isDefault = device.isDefault;
        fresh.push_back(std::move(info));
    }
    return fresh;
}

HttpResult DeviceProvider::trainingStart() {
    if (!enableDriverAudio_.load()) {
        return failure(503, "audio_disabled", "enable_driver_audio is false");
    }
    const std::shared_ptr<AudioWorker> worker = audioWorker_.load();
    std::uint32_t sampleRate = worker ? worker->sampleRate() : 0;
    if (sampleRate == 0) {
        sampleRate = kAssumedSampleRate;
        driverLog(
            "Korvel: trainingStart fallback sampleRate=48000 (AudioWorker has not published a "
            "rate)\n");
    }
    // Without a configured size, the size detection runs at, which the profile must match.
    std::uint64_t fftSize = DetectionRunner::kFftSize;
    if (const std::shared_ptr<const core::AppConfig> config = configSnapshot();
        config && config->detection.fftSize > 0) {
        fftSize = static_cast<std::uint64_t>(config->detection.fftSize);
    }
    switch (sessionSlot_.startTrainingSession(sampleRate, fftSize)) {
        case TrainingStartOutcome::Started:
            return {200, kOkBody};
        case TrainingStartOutcome::SessionPresent:
            return failure(409, "training_in_progress", "another session is active");
        case TrainingStartOutcome::NotMade:
            break;
    }
    // As the HTTP library answers a failed handler: the log says what went wrong.
    return {500, ""};
}

// A session is reported in its final state once, then removed; later requests see "idle".
TrainingProgressView DeviceProvider::trainingProgressGetter() {
    TrainingProgressView view;
    const std::shared_ptr<TrainingSession> session = sessionSlot_.trainingSession();
    if (!session) {
        view.state = "idle";
        return view;
    }
    session->checkTimeout(now_());
    const TrainingSessionStatus status = session->status();
    view.samplesCollected = static_cast<std::size_t>(status.samplesCollected);
    view.target = static_cast<std::size_t>(status.target);
    view.lastError = status.lastError;
    view.state = trainingStateName(status.state);
    if (status.result) {
        view.thresholdsPreview = preview(*status.result);
    }
    if (status.state == TrainingSessionState::Cancelled ||
        status.state == TrainingSessionState::Finalized) {
        sessionSlot_.resetTrainingSession(session);
    }
    return view;
}

// Every answer but success leaves the session in place.
HttpResult DeviceProvider::trainingFinalize(const FinalizePayload& payload) {
    const std::shared_ptr<TrainingSession> session = sessionSlot_.trainingSession();
    if (!session) {
        return failure(409, "no_active_session", "no training session in progress");
    }
    if (session->status().state == TrainingSessionState::Collecting) {
        if (!payload.confirm) {
            return failure(409, "insufficient_samples", "call recompute or wait for ready state");
        }
        if (const std::optional<std::string> error = session->compute()) {
            return failure(409, "insufficient_samples", *error);
        }
    }
    if (payload.sensitivity) {
        session->setSensitivity(*payload.sensitivity);
    }
    // Stored under the session's lock: a recompute at the same moment changes the detector
    // under that lock only.
    const std::filesystem::path path = defaultTrainingFilePath();
    const std::optional<bool> saved = session->saveDetector(
        [&path](detection::INoiseDetector& detector) { return saveTrainingFile(path, detector); });
    if (!saved) {
        return failure(500, "no_detector", "trained detector unavailable");
    }
    if (!*saved) {
        return failure(500, "persist_failed", "saveTrainingFile returned false");
    }
    if (const std::shared_ptr<DetectionRunner> runner = detectionRunner_.load()) {
        runner->reloadTrainingDataAsync(path);
    }
    session->finalize();
    sessionSlot_.resetTrainingSession(session);
    return {200, kOkBody};
}

HttpResult DeviceProvider::trainingCancel() {
    const std::shared_ptr<TrainingSession> session = sessionSlot_.trainingSession();
    if (session) {
        session->cancel();
    }
    sessionSlot_.resetTrainingSession(session);
    return {200, json{{"cancelled", session != nullptr}}.dump()};
}

HttpResult DeviceProvider::trainingRecompute(float sensitivity) {
    const std::shared_ptr<TrainingSession> session = sessionSlot_.trainingSession();
    if (!session) {
        return failure(409, "no_active_session", "no training session in progress");
    }
    if (session->status().state != TrainingSessionState::Ready) {
        return failure(409, "not_ready", "recompute only valid in ready state");
    }
    if (!session->setSensitivity(sensitivity)) {
        return failure(500, "recompute_failed", "detector rejected new sensitivity");
    }
    const TrainingSessionStatus fresh = session->status();
    if (!fresh.result) {
        return {200, kOkBody};
    }
    return {200, thresholdsBody(*fresh.result).dump()};
}

bool DeviceProvider::driverTrainingActiveGetter() const {
    return sessionSlot_.trainingActiveFlag().load(std::memory_order_acquire);
}

bool DeviceProvider::driverAudioEnabledGetter() const {
    return enableDriverAudio_.load();
}

}  // namespace korvel::driver
