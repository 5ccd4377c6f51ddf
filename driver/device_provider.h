// The object that the OpenVR runtime drives: it initialises the driver, runs once per server
// frame (turning queued taps into presses of the headset's system button), handles standby and
// shuts the driver down. It also holds the one training session that the HTTP training
// callbacks and the detection thread share.
#pragma once

#include <openvr_driver.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_config.h"
#include "driver/atomic_shared_ptr.h"
#include "driver/control_api_records.h"
#include "driver/detection_config.h"

namespace korvel::driver {

class AudioWorker;
class DetectionRunner;
class HttpServer;
class TapCommandQueue;
class TrainingSession;

// Whether the click component's handle is usable: only Created allows updates.
enum class ClickHandleState : int {
    None = 0,         // never created, or reset by Cleanup
    Created = 1,      // the handle is valid
    Invalidated = 2,  // the headset was deactivated or an update failed
};

// The provider interface's version and the terminating null.
extern const char* const kProviderInterfaceVersions[2];

// final: the runtime's interface has no virtual destructor.
class DeviceProvider final : public vr::IServerTrackedDeviceProvider {
  public:
    DeviceProvider();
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

    // The training session slot. A session is handed out as a shared owner, so that it stays
    // alive while a caller uses it, whatever another thread does to the slot meanwhile.
    //
    // False, changing nothing, while any session exists.
    bool startTrainingSession(std::uint32_t sampleRate, std::uint64_t fftSize);
    // Removes whatever session is there.
    void resetTrainingSession();
    // Removes the session only if it is still the one the caller examined: between a look at
    // the slot and the reset, another request may have started a newer session, which stays.
    void resetTrainingSession(const std::shared_ptr<TrainingSession>& examined);
    std::shared_ptr<TrainingSession> trainingSession();
    // Set while a session exists; the detection thread reads it with acquire order to learn
    // that blocks go to the session.
    const std::atomic<bool>& trainingActiveFlag() const { return trainingActive_; }

  private:
    // Removes the session, or only the examined one when given.
    void removeSession(const std::shared_ptr<TrainingSession>* examined);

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
    AtomicSharedPtr<const DriverState> state_;
    // Set after a session is stored and cleared before it is taken out.
    std::atomic<bool> trainingActive_{false};
    std::shared_ptr<TrainingSession> trainingSession_;  // guarded by sessionMutex_
    std::mutex sessionMutex_;
    // The click component; touched only on the runtime thread.
    vr::VRInputComponentHandle_t clickHandle_ = 0;
    ClickHandleState clickHandleState_ = ClickHandleState::None;
    std::chrono::steady_clock::time_point lastDownAt_{};
    std::optional<std::chrono::steady_clock::time_point> pendingUpAt_;
    bool buttonHeld_ = false;
    bool lastSentValue_ = false;
    bool runFrameLogged_ = false;
    bool awaitingContainerLogged_ = false;
};

}  // namespace korvel::driver
