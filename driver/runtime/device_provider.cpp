#include "driver/runtime/device_provider.h"

#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/file_log_sink.h"
#include "common/logger.h"
#include "common/multi_sink_logger.h"
#include "common/path_text.h"
#include "driver/bindings_patcher/steamvr_bindings_patcher.h"
#include "driver/config/config_storage.h"
#include "driver/control_api/http_server.h"
#include "driver/control_api/tap_command_queue.h"
#include "driver/log/driver_log.h"
#include "driver/log/driver_log_sink.h"
#include "driver/runtime/audio_worker.h"
#include "driver/runtime/detection_runner.h"

namespace korvel::driver {

const char* const kProviderInterfaceVersions[2] = {vr::IServerTrackedDeviceProvider_Version,
                                                   nullptr};

namespace {

using std::chrono::milliseconds;

constexpr const char* kSettingsSection = "driver_korvel";
constexpr const char* kLogFileName = "korvel-driver.log";
constexpr milliseconds kSampleRateWait{500};
constexpr milliseconds kSampleRatePoll{10};

// How each type of runtime setting is read and reported.
template <typename T>
struct SettingType;

template <>
struct SettingType<bool> {
    static constexpr const char* kGetter = "GetBool";
    static bool get(const char* key, vr::EVRSettingsError* error) {
        return vr::VRSettings()->GetBool(kSettingsSection, key, error);
    }
    static void report(const char* key, bool value) {
        driverLog("Korvel: %s = %s\n", key, value ? "true" : "false");
    }
};

template <>
struct SettingType<float> {
    static constexpr const char* kGetter = "GetFloat";
    static float get(const char* key, vr::EVRSettingsError* error) {
        return vr::VRSettings()->GetFloat(kSettingsSection, key, error);
    }
    static void report(const char* key, float value) {
        driverLog("Korvel: %s = %.3f\n", key, static_cast<double>(value));
    }
};

template <>
struct SettingType<std::int32_t> {
    static constexpr const char* kGetter = "GetInt32";
    static std::int32_t get(const char* key, vr::EVRSettingsError* error) {
        return vr::VRSettings()->GetInt32(kSettingsSection, key, error);
    }
    static void report(const char* key, std::int32_t value) {
        driverLog("Korvel: %s = %d\n", key, value);
    }
};

// The setting's value, or the fallback when it is unset or cannot be read; each outcome is
// reported.
template <typename T>
T readSetting(const char* key, T fallback, const char* fallbackText) {
    vr::EVRSettingsError error = vr::VRSettingsError_None;
    const T value = SettingType<T>::get(key, &error);
    if (error == vr::VRSettingsError_UnsetSettingHasNoDefault) {
        driverLog("Korvel: %s unset, defaulting to %s\n", key, fallbackText);
        return fallback;
    }
    if (error != vr::VRSettingsError_None) {
        // The flags' error texts name no default.
        constexpr bool kFlag = std::is_same_v<T, bool>;
        driverLog("Korvel: VRSettings %s(%s) error=%d%s%s\n", SettingType<T>::kGetter, key,
                  static_cast<int>(error), kFlag ? "" : ", defaulting to ",
                  kFlag ? "" : fallbackText);
        return fallback;
    }
    SettingType<T>::report(key, value);
    return value;
}

// The SDK's set-up checks neither the input interface nor the properties interface behind its
// property helpers, and the frame loop calls both unchecked: a runtime without them is refused
// as one without any other interface.
vr::EVRInitError initDriverContext(vr::IVRDriverContext* driverContext) {
    const vr::EVRInitError error = vr::InitServerDriverContext(driverContext);
    if (error != vr::VRInitError_None) {
        return error;
    }
    if (vr::VRDriverInput() == nullptr || vr::VRPropertiesRaw() == nullptr) {
        return vr::VRInitError_Init_InterfaceNotFound;
    }
    return vr::VRInitError_None;
}

// Installed while no other thread of the driver exists: the logger slot takes no lock.
void installLogger() {
    std::vector<std::shared_ptr<common::ILogSink>> sinks;
    sinks.push_back(createDriverLogSink());
    sinks.push_back(common::createFileLogSink(configDirectory() / kLogFileName));
    common::setLogger(common::createMultiSinkLogger(std::move(sinks)));
}

void publishLoadedConfig(AtomicSharedPtr<const core::AppConfig>& config) {
    core::AppConfig initial;
    const std::filesystem::path path = configFilePath();
    if (!loadConfigJson(path, initial)) {
        driverLog("Korvel: loadConfigJson rejected path (programmer error); using defaults\n");
    }
    config.store(std::make_shared<const core::AppConfig>(std::move(initial)));
    driverLog("Korvel: config snapshot published from %s\n", common::pathText(path).c_str());
}

}  // namespace

void forwardPatchLog(const char* text) {
    driverLog("%s", text);
}

DeviceProvider::DeviceProvider(detection::SteadyClockNow now)
    : sessionSlot_(now), now_(std::move(now)) {}

DeviceProvider::~DeviceProvider() {
    DeviceProvider::Cleanup();
}

vr::EVRInitError DeviceProvider::Init(vr::IVRDriverContext* driverContext) {
    if (driverContext == nullptr) {
        driverLog(
            "Korvel: DeviceProvider::Init called with null IVRDriverContext — bailing out "
            "(headless test path)\n");
        return vr::VRInitError_Init_InvalidInterface;
    }
    if (const vr::EVRInitError error = initDriverContext(driverContext);
        error != vr::VRInitError_None) {
        // The set-up keeps the context it was given even when it fails; nothing of a driver
        // that did not start may keep pointing into the runtime.
        vr::CleanupDriverContext();
        return error;
    }
    installLogger();
    driverLog("Korvel driver initializing (sidecar mode)\n");
    publishLoadedConfig(config_);
    publishState(DriverState{});
    patchSteamVRBindings(PatchLogFn(forwardPatchLog));

    // A server left by an earlier failed Init goes before the queue it was given.
    httpServer_.reset();
    tapQueue_ = std::make_unique<TapCommandQueue>();
    httpServer_ = createHttpServer();
    if (!httpServer_->Start()) {
        driverLog("Korvel: failed to start HTTP server\n");
        return vr::VRInitError_Driver_Failed;
    }
    driverLog("Korvel: HTTP server listening on port %d\n", httpServer_->getPort());
    // From here on the callbacks run on the server's threads while the steps below go on.

    readAudioSetting();
    if (enableDriverAudio_.load()) {
        startAudio();
    }
    readDetectionSettings();
    if (enableDriverDetection_.load()) {
        startDetection();
    }
    initialized_.store(true);
    return vr::VRInitError_None;
}

void DeviceProvider::readAudioSetting() {
    enableDriverAudio_.store(readSetting("enable_driver_audio", false, "false"));
}

void DeviceProvider::startAudio() {
    auto worker = std::make_shared<AudioWorker>();
    if (!worker->Start()) {
        driverLog("Korvel: AudioWorker::Start failed — continuing without audio\n");
        return;
    }
    audioWorker_.store(std::move(worker));
}

void DeviceProvider::readDetectionSettings() {
    enableDriverDetection_.store(readSetting("enable_driver_detection", false, "false"));
    const DetectionConfig defaults;
    detectionConfig_.sensitivity =
        readSetting("detection_sensitivity", defaults.sensitivity, "0.7");
    detectionConfig_.threshold = readSetting("detection_threshold", defaults.threshold, "0.6");
    detectionConfig_.cooldownMs = readSetting("detection_cooldown_ms", defaults.cooldownMs, "1000");
    detectionConfig_.minDurationMs =
        readSetting("detection_min_duration_ms", defaults.minDurationMs, "200");
}

void DeviceProvider::startDetection() {
    const std::shared_ptr<AudioWorker> worker = audioWorker_.load();
    if (!worker) {
        driverLog(
            "Korvel: enable_driver_detection requires enable_driver_audio — skipping detection "
            "construction\n");
        return;
    }
    std::uint32_t sampleRate = 0;
    const auto deadline = std::chrono::steady_clock::now() + kSampleRateWait;
    while (std::chrono::steady_clock::now() < deadline) {
        sampleRate = worker->sampleRate();
        if (sampleRate != 0) {
            break;
        }
        std::this_thread::sleep_for(kSampleRatePoll);
    }
    if (sampleRate == 0) {
        sampleRate = kAssumedSampleRate;
        driverLog(
            "Korvel: WARNING - AudioWorker did not publish a sample rate within 500 ms; FFT "
            "detector built against assumed %u Hz (actual device rate may differ; trained profile "
            "may not match)\n",
            sampleRate);
    } else {
        driverLog("Korvel: detection sampleRate=%u Hz (live from AudioWorker)\n", sampleRate);
    }
    auto runner = std::make_shared<DetectionRunner>(
        &worker->ring(), tapQueue_.get(), sampleRate, detectionConfig_,
        [this](std::string name, std::optional<std::chrono::system_clock::time_point> at) {
            detectionStatePublisher(std::move(name), at);
        },
        &sessionSlot_);
    if (!runner->Start()) {
        driverLog("Korvel: DetectionRunner::Start failed — continuing without detection\n");
        return;
    }
    // Hooked in only once its thread runs; published only then, so no callback ever reaches a
    // runner that a failed start destroys.
    worker->SetDetectionRunner(runner.get());
    detectionRunner_.store(std::move(runner));
    driverLog("Korvel: DetectionRunner active (sampleRate=%u)\n", sampleRate);
}

void DeviceProvider::Cleanup() {
    if (!initialized_.load()) {
        return;
    }
    driverLog("Korvel driver cleaning up...\n");
    // Once the server has stopped no callback runs, so nothing but this thread holds the runner
    // or the worker below: each is destroyed where it is released.
    if (httpServer_) {
        httpServer_->Stop();
    }
    sessionSlot_.resetTrainingSession();
    if (const std::shared_ptr<AudioWorker> worker = audioWorker_.load()) {
        worker->SetDetectionRunner(nullptr);
    }
    // The runner goes first: its thread reads the worker's ring.
    detectionRunner_.store(nullptr);
    audioWorker_.store(nullptr);
    httpServer_.reset();
    tapQueue_.reset();

    // A button that is down now is not released through the runtime.
    clickHandle_ = 0;
    clickHandleState_ = ClickHandleState::None;
    pendingUpAt_.reset();
    buttonHeld_ = false;
    lastSentValue_ = false;
    runFrameLogged_ = false;
    awaitingContainerLogged_ = false;

    enableDriverAudio_.store(false);
    enableDriverDetection_.store(false);
    detectionConfig_ = DetectionConfig{};
    initialized_.store(false);
    vr::CleanupDriverContext();
    driverLog("Korvel driver cleanup complete\n");
}

const char* const* DeviceProvider::GetInterfaceVersions() {
    return kProviderInterfaceVersions;
}

bool DeviceProvider::ShouldBlockStandbyMode() {
    return false;
}

// Capture, the click component and the HTTP server go on through standby.
void DeviceProvider::EnterStandby() {
    driverLog("Korvel driver entering standby\n");
    if (const std::shared_ptr<DetectionRunner> runner = detectionRunner_.load()) {
        runner->Pause();
    }
}

void DeviceProvider::LeaveStandby() {
    driverLog("Korvel driver leaving standby\n");
    if (const std::shared_ptr<DetectionRunner> runner = detectionRunner_.load()) {
        runner->Resume();
    }
}

}  // namespace korvel::driver
