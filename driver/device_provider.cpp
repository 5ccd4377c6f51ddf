#include "driver/device_provider.h"

#include <utility>

#include "common/logger.h"
#include "driver/http_server.h"
#include "driver/tap_command_queue.h"
#include "driver/training_session.h"

namespace korvel::driver {

const char* const kProviderInterfaceVersions[2] = {vr::IServerTrackedDeviceProvider_Version,
                                                   nullptr};

DeviceProvider::DeviceProvider() = default;

DeviceProvider::~DeviceProvider() {
    DeviceProvider::Cleanup();
}

vr::EVRInitError DeviceProvider::Init(vr::IVRDriverContext* /*driverContext*/) {
    // Filled in next: the driver's start-up.
    return vr::VRInitError_Driver_Failed;
}

void DeviceProvider::Cleanup() {
    // Filled in next: the driver's shut-down.
}

const char* const* DeviceProvider::GetInterfaceVersions() {
    return kProviderInterfaceVersions;
}

void DeviceProvider::RunFrame() {
    // Filled in next: the frame loop.
}

bool DeviceProvider::ShouldBlockStandbyMode() {
    return false;
}

void DeviceProvider::EnterStandby() {
    // Filled in next: pausing detection.
}

void DeviceProvider::LeaveStandby() {
    // Filled in next: resuming detection.
}

bool DeviceProvider::startTrainingSession(std::uint32_t sampleRate, std::uint64_t fftSize) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (trainingSession_) {
        return false;
    }
    trainingSession_ = std::make_shared<TrainingSession>(sampleRate, fftSize);
    trainingActive_.store(true, std::memory_order_release);
    common::logInfo("DeviceProvider: training session started (sampleRate=", sampleRate,
                    ", fftSize=", fftSize, ")");
    return true;
}

void DeviceProvider::resetTrainingSession() {
    // Cleared before the lock, so that the detection thread stops feeding the session as early
    // as possible.
    trainingActive_.store(false, std::memory_order_release);
    removeSession(nullptr);
}

void DeviceProvider::resetTrainingSession(const std::shared_ptr<TrainingSession>& examined) {
    removeSession(&examined);
}

std::shared_ptr<TrainingSession> DeviceProvider::trainingSession() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return trainingSession_;
}

// The flag is cleared under the lock as well: a start that ran since an earlier clear must not
// leave it set over the emptied slot. The session dies outside the lock, with its last owner:
// here, or a thread that is still using it.
void DeviceProvider::removeSession(const std::shared_ptr<TrainingSession>* examined) {
    std::shared_ptr<TrainingSession> doomed;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (examined != nullptr && trainingSession_ != *examined) {
            return;
        }
        trainingActive_.store(false, std::memory_order_release);
        doomed = std::move(trainingSession_);
    }
    if (doomed) {
        common::logInfo("DeviceProvider: training session reset");
    }
}

}  // namespace korvel::driver
