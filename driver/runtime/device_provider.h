// The object that the OpenVR runtime drives: it initialises the driver, runs once per server
// frame (turning queued taps into presses of the headset's system button), handles standby and
// shuts the driver down. It serves the HTTP control API through the callbacks it hands to the
// control server, and holds the one training session that those callbacks and the detection
// thread share.
#pragma once

#include <openvr_driver.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "detection/steady_clock_now.h"
#include "driver/control_api/control_api_records.h"
#include "driver/runtime/detection_config.h"
#include "driver/runtime/training_session_slot.h"
#include "driver/util/atomic_shared_ptr.h"

namespace korvel::driver {

class AudioWorker;
class DetectionRunner;
class HttpServer;
class TapCommandQueue;

// Whether the click component's handle is usable: only Created allows updates.
enum class ClickHandleState : int {
    None = 0,         // never created, or reset by Cleanup
    Created = 1,      // the handle is valid
    Invalidated = 2,  // the headset was deactivated or an update failed
};

// The provider interface's version and the terminating null.
extern const char* const kProviderInterfaceVersions[2];

// The driver's version, as the frame banner and GET /health report it.
inline constexpr const char* kDriverVersion = "0.0.0";

// The name of an input error without the enumeration's prefix ("NoActiveActionSet" for 8);
// "Unknown" for anything outside 0 to 20. It takes the error's number: a value outside the
// enumeration's range, such as -1, cannot be held in its type.
const char* VRInputErrorName(int error);

// The bindings patcher's report callback: each text goes to the driver log unchanged.
void forwardPatchLog(const char* text);

// final: the runtime's interface has no virtual destructor.
class DeviceProvider final : public vr::IServerTrackedDeviceProvider {
  public:
    // now is the steady clock of the frame loop (press, release, watchdog) and of the training
    // sessions' time-out; tests pass their own.
    explicit DeviceProvider(detection::SteadyClockNow now = detection::steadyClockNow);
    // Cleans up, then releases the members in reverse order.
    ~DeviceProvider();
    DeviceProvider(const DeviceProvider&) = delete;
    DeviceProvider& operator=(const DeviceProvider&) = delete;

    vr::EVRInitError Init(vr::IVRDriverContext* driverContext) override;
    void Cleanup() override;
    const char* const* GetInterfaceVersions() override;
    void RunFrame() override;
    bool ShouldBlockStandbyMode() override;
    void EnterStandby() override;
    void LeaveStandby() override;

    // The snapshots: immutable records, replaced whole. A holder keeps a consistent record
    // however often they are replaced meanwhile.
    std::shared_ptr<const core::AppConfig> configSnapshot() const;
    std::shared_ptr<const DriverState> stateSnapshot() const;
    void publishState(DriverState state);
    // Saves the record as config.json and only then publishes it; false when the save failed.
    bool applyValidatedConfig(core::AppConfig config);
    // The detection runner's report of a state change (and of a tap's time), on its thread.
    void detectionStatePublisher(std::string name,
                                 std::optional<std::chrono::system_clock::time_point> at);

    // The one training session, which the training callbacks and the detection thread share.
    TrainingSessionSlot& trainingSessionSlot() { return sessionSlot_; }

    // For tests only: the queue that the detection thread fills, so that a test can hand the
    // frame loop taps of its own. Null outside Init and Cleanup.
    TapCommandQueue* tapQueueForTesting() { return tapQueue_.get(); }
    // For tests only: the detection values that Init read and handed to the detection runner.
    const DetectionConfig& detectionConfigForTesting() const { return detectionConfig_; }
    // For tests and benchmarks only: the running detection runner, or null; Cleanup destroys it.
    const DetectionRunner* detectionRunnerForTesting() const {
        return detectionRunner_.load().get();
    }

  private:
    // The rate that detection and training assume while the audio worker has published none.
    static constexpr std::uint32_t kAssumedSampleRate = 48000;

    // Start-up steps after the HTTP server runs.
    void readAudioSetting();
    void startAudio();
    void readDetectionSettings();
    void startDetection();

    // The frame loop's steps.
    void pollEvents();
    void createClickComponent();
    void takeTaps();
    void setClickButton(bool down);
    void invalidateClickHandle();

    // The read-copy-publish of the driver state's two writers, one at a time.
    void changeState(const std::function<void(DriverState&)>& change);

    // The control server and its fifteen callbacks.
    std::unique_ptr<HttpServer> createHttpServer();
    bool driverDetectionActiveGetter() const;
    bool configMutator(const core::AppConfig& candidate);
    void errorClearer();
    float rmsGetter() const;
    std::vector<DeviceInfo> deviceLister() const;
    HttpResult trainingStart();
    TrainingProgressView trainingProgressGetter();
    HttpResult trainingFinalize(const FinalizePayload& payload);
    HttpResult trainingCancel();
    HttpResult trainingRecompute(float sensitivity);
    bool driverTrainingActiveGetter() const;
    bool driverAudioEnabledGetter() const;

    std::unique_ptr<TapCommandQueue> tapQueue_;
    std::unique_ptr<HttpServer> httpServer_;
    std::atomic<bool> initialized_{false};
    // Init sets the flags, the worker and the runner while the HTTP server already runs, and
    // the snapshots are replaced while other threads read them: atomics, and shared owners that
    // a reader keeps alive while it uses them. A worker or runner is published only once it
    // runs, so no callback meets one that a failed start destroys.
    std::atomic<bool> enableDriverAudio_{false};
    AtomicSharedPtr<AudioWorker> audioWorker_;
    std::atomic<bool> enableDriverDetection_{false};
    DetectionConfig detectionConfig_;  // the runtime thread's only
    AtomicSharedPtr<DetectionRunner> detectionRunner_;
    AtomicSharedPtr<const core::AppConfig> config_;
    // Held across a settings change's save and publication, so that the snapshot changes in the
    // order in which the file did.
    std::mutex configWriteMutex_;
    AtomicSharedPtr<const DriverState> state_;
    // Held by the error clearer and the state publisher across their read-copy-publish, so
    // that neither replaces the state with a copy that lacks the other's change.
    std::mutex stateWriteMutex_;
    TrainingSessionSlot sessionSlot_;
    // The click component; touched only on the runtime thread.
    vr::VRInputComponentHandle_t clickHandle_ = 0;
    ClickHandleState clickHandleState_ = ClickHandleState::None;
    std::chrono::steady_clock::time_point lastDownAt_{};
    std::optional<std::chrono::steady_clock::time_point> pendingUpAt_;
    bool buttonHeld_ = false;
    bool lastSentValue_ = false;
    bool runFrameLogged_ = false;
    bool awaitingContainerLogged_ = false;
    detection::SteadyClockNow now_;
};

}  // namespace korvel::driver
