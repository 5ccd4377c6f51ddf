// The device provider's slot for its one training session: the training callbacks start, use and
// remove the session, and the detection thread learns from the slot's flag that blocks go to the
// session instead of the detector.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "detection/steady_clock_now.h"

namespace korvel::driver {

class TrainingSession;

// What a request to start a training session came to.
enum class TrainingStartOutcome {
    Started,
    SessionPresent,  // another session is in the slot, whatever its state
    NotMade,         // the session's detector could not be made; the slot stays empty
};

// A session is handed out as a shared owner, so that it stays alive while a caller uses it,
// whatever another thread does to the slot meanwhile. Lock order: the slot's mutex before the
// session's, the detector's and the logging locks.
class TrainingSessionSlot {
  public:
    // now is the clock of the sessions' time-out.
    explicit TrainingSessionSlot(detection::SteadyClockNow now);
    ~TrainingSessionSlot();
    TrainingSessionSlot(const TrainingSessionSlot&) = delete;
    TrainingSessionSlot& operator=(const TrainingSessionSlot&) = delete;

    // Changes nothing unless the session is started: while any session exists, or when the new
    // one could not be made.
    TrainingStartOutcome startTrainingSession(std::uint32_t sampleRate, std::uint64_t fftSize);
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

    // Set after a session is stored and cleared before it is taken out.
    std::atomic<bool> trainingActive_{false};
    std::shared_ptr<TrainingSession> trainingSession_;  // guarded by sessionMutex_
    std::mutex sessionMutex_;
    detection::SteadyClockNow now_;
};

}  // namespace korvel::driver
