#include "driver/runtime/training_session_slot.h"

#include <cstddef>
#include <utility>

#include "common/logger.h"
#include "driver/runtime/training_session.h"

namespace korvel::driver {

TrainingSessionSlot::TrainingSessionSlot(detection::SteadyClockNow now) : now_(std::move(now)) {}

// Out of line, where TrainingSession is complete.
TrainingSessionSlot::~TrainingSessionSlot() = default;

TrainingStartOutcome TrainingSessionSlot::startTrainingSession(std::uint32_t sampleRate,
                                                               std::uint64_t fftSize) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (trainingSession_) {
        return TrainingStartOutcome::SessionPresent;
    }
    auto session =
        std::make_shared<TrainingSession>(sampleRate, static_cast<std::size_t>(fftSize), now_);
    // A new session lacks a detector only when it could not be made; it could never train.
    if (session->detector() == nullptr) {
        common::logError("DeviceProvider: training session not started (sampleRate=", sampleRate,
                         ", fftSize=", fftSize, "): no detector could be made");
        return TrainingStartOutcome::NotMade;
    }
    trainingSession_ = std::move(session);
    trainingActive_.store(true, std::memory_order_release);
    common::logInfo("DeviceProvider: training session started (sampleRate=", sampleRate,
                    ", fftSize=", fftSize, ")");
    return TrainingStartOutcome::Started;
}

void TrainingSessionSlot::resetTrainingSession() {
    // Cleared before the lock, so that the detection thread stops feeding the session as early
    // as possible.
    trainingActive_.store(false, std::memory_order_release);
    removeSession(nullptr);
}

void TrainingSessionSlot::resetTrainingSession(const std::shared_ptr<TrainingSession>& examined) {
    removeSession(&examined);
}

std::shared_ptr<TrainingSession> TrainingSessionSlot::trainingSession() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return trainingSession_;
}

// The flag is cleared under the lock as well: a start that ran since an earlier clear must not
// leave it set over the emptied slot. The session dies outside the lock, with its last owner:
// here, or a thread that is still using it.
void TrainingSessionSlot::removeSession(const std::shared_ptr<TrainingSession>* examined) {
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
