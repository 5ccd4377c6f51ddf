/*
 * Runs detection on a thread of its own. Start builds the detector, loads the stored profile,
 * builds the state machine and applies the configuration. detectionLoop then waits for ring blocks
 * and applies pending profile reloads and newly stored configurations. It feeds each block either
 * to an active training session or to the detector and state machine. Taps reach the tap queue and
 * the state publisher through pushTap. The configuration is swapped as a whole pointer and
 * compared by pointer, so only a newly stored object is applied again.
 */
#include "driver/runtime/detection_runner.h"

#include <system_error>
#include <utility>

#include "common/path_text.h"
#include "driver/log/driver_log.h"
#include "driver/runtime/training_session.h"
#include "driver/runtime/training_session_slot.h"
#include "driver/util/thread_exit_wait.h"
#include "platform/win_combaseapi.h"
#include "platform/win_shlobj.h"

namespace korvel::driver {

namespace {

// This bounds each wait, so signals sent without the mutex, such as a new configuration, are
// picked up within 50 ms even when the wait misses their notify.
constexpr std::chrono::milliseconds kWaitLimit{50};

// Values pass through as given; for example, cooldownMs 1000 becomes a cooldown of 1000 ms.
core::StateMachineConfig stateMachineConfig(const DetectionConfig& config) {
    core::StateMachineConfig result;
    result.threshold = config.threshold;
    result.minDuration = std::chrono::milliseconds(config.minDurationMs);
    result.cooldown = std::chrono::milliseconds(config.cooldownMs);
    return result;
}

// The return after the switch covers a value outside the five listed states and leaves its name to
// core::stateName.
const char* lowerCaseStateName(core::DetectionState state) {
    switch (state) {
        case core::DetectionState::Idle:
            return "idle";
        case core::DetectionState::Training:
            return "training";
        case core::DetectionState::Detecting:
            return "detecting";
        case core::DetectionState::Triggered:
            return "triggered";
        case core::DetectionState::Cooldown:
            return "cooldown";
    }
    return core::stateName(state);
}

// The trained profile in the roaming application-data folder; empty, with the lookup's result
// in hr, when that folder is unknown.
std::optional<std::filesystem::path> roamingProfilePath(HRESULT& hr) {
    PWSTR appData = nullptr;
    hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &appData);
    std::optional<std::filesystem::path> path;
    // An empty folder path counts as a failure, so the profile is never looked up relative to the
    // working directory.
    if (SUCCEEDED(hr) && appData != nullptr && appData[0] != L'\0') {
        path = std::filesystem::path(appData) / "Korvel" / "training_data.bin";
    }
    // appData is freed on every path, including failure; CoTaskMemFree accepts null.
    CoTaskMemFree(appData);
    return path;
}

}  // namespace

// The constructor only stores its arguments; Start builds the detector and state machine. ring,
// tapQueue and sessionSlot are used but never freed here.
DetectionRunner::DetectionRunner(AudioRing* ring, TapCommandQueue* tapQueue,
                                 std::uint32_t sampleRate, const DetectionConfig& config,
                                 StatePublisher statePublisher, TrainingSessionSlot* sessionSlot,
                                 DetectorFactory createDetector)
    : ring_(ring),
      tapQueue_(tapQueue),
      sampleRate_(sampleRate),
      config_(std::make_shared<const DetectionConfig>(config)),
      clock_(sampleRate),
      statePublisher_(std::move(statePublisher)),
      sessionSlot_(sessionSlot),
      createDetector_(std::move(createDetector)) {}

// Stop joins the thread before any member dies, which is required because the thread uses this
// object through its lambda.
DetectionRunner::~DetectionRunner() {
    Stop();
}

bool DetectionRunner::Start() {
    // A second Start while running leaves the running thread untouched and only reports whether it
    // is joinable.
    if (running_.load(std::memory_order_acquire)) {
        driverLog("Korvel detection: Start called while already running\n");
        return thread_.joinable();
    }
    // One snapshot serves both the state machine and applyConfig, so a concurrent UpdateConfig
    // cannot split them.
    const std::shared_ptr<const DetectionConfig> config = config_.load();
    detector_ = createDetector_(sampleRate_, kFftSize);
    if (!detector_) {
        driverLog("Korvel detection: createFFTDetector returned null - Start failed\n");
        return false;
    }
    // Start never fails on the profile: a missing or bad profile leaves the detector without one.
    loadProfile();
    stateMachine_ = core::createStateMachine(stateMachineConfig(*config));
    if (!stateMachine_) {
        driverLog("Korvel detection: createStateMachine returned null - Start failed\n");
        // Dropping the detector returns the runner to its state before Start, so a later Start
        // builds both objects again.
        detector_.reset();
        return false;
    }
    // The sensitivity goes in after the load, so it replaces the loaded profile's correlation
    // threshold; a profile reloaded later keeps its own until the configuration changes.
    applyConfig(*config);
    // Recording the applied snapshot keeps detectionLoop from applying the same configuration a
    // second time.
    appliedConfig_ = config;

    // The flags are cleared before the thread starts, so a request left over from an earlier Stop
    // cannot end the new thread at once.
    stopRequested_.store(false, std::memory_order_release);
    paused_.store(false, std::memory_order_release);
    threadExited_.store(false, std::memory_order_release);
    triggerCount_.store(0, std::memory_order_release);
    // A fresh clock restarts the sample time that the state machine sees on each Start.
    clock_ = SampleClock(sampleRate_);
    running_.store(true, std::memory_order_release);
    // The lambda captures this, so the runner must outlive the thread; Stop, which the destructor
    // also runs, joins it.
    thread_ = std::thread([this] { detectionLoop(); });
    driverLog("Korvel detection: thread spawned (sampleRate=%u, fftSize=%d)\n", sampleRate_,
              static_cast<int>(kFftSize));
    return thread_.joinable();
}

// This runs on the caller's thread before the detection thread exists, so the detector is used by
// one thread only.
void DetectionRunner::loadProfile() {
    HRESULT hr = S_OK;
    const std::optional<std::filesystem::path> path = roamingProfilePath(hr);
    if (!path) {
        driverLog(
            "Korvel detection: SHGetKnownFolderPath(FOLDERID_RoamingAppData) failed (hr=0x%08X) "
            "- no profile load attempted (detection inert)\n",
            static_cast<unsigned>(hr));
        return;
    }
    const std::string text = common::pathText(*path);
    // A failure other than absence (a denied access, say) comes back in error instead of as an
    // exception: the profile then counts as absent, and detection starts inert.
    std::error_code error;
    // With an error code, exists returns false on any error, so such a case is logged as a missing
    // file.
    if (!std::filesystem::exists(*path, error)) {
        driverLog(
            "Korvel detection: profile file does not exist at %s - detection inert until valid "
            "profile\n",
            text.c_str());
        return;
    }
    if (detector_->loadTrainingData(*path)) {
        driverLog("Korvel detection: loaded training profile from %s\n", text.c_str());
    } else {
        driverLog(
            "Korvel detection: loadTrainingData failed for %s - detection inert until valid "
            "profile\n",
            text.c_str());
    }
}

void DetectionRunner::Stop() {
    // With no joinable thread only the flag is cleared, so calling Stop before Start, or twice,
    // does nothing more.
    if (!thread_.joinable()) {
        running_.store(false, std::memory_order_release);
        return;
    }
    {
        // The flag is set under the mutex so it cannot land between the waiter's predicate check
        // and its sleep, where the notify would be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    // The thread reads the audio worker's ring, which dies right after the runner: it is joined
    // even when it overstays the watchdog, never detached.
    const bool exited = waitForThreadExit(threadExited_);
    if (!exited) {
        driverLog(
            "Korvel detection: WARNING - did not exit within 2 s watchdog; joining anyway to "
            "avoid UAF on AudioWorker ring teardown\n");
    }
    thread_.join();
    if (exited) {
        driverLog("Korvel detection: thread joined cleanly\n");
    }
    running_.store(false, std::memory_order_release);
}

void DetectionRunner::Pause() {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    // exchange returns the old value, so only the call that actually pauses notifies and logs; a
    // second Pause returns here.
    if (paused_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // The wake lets a waiting loop see the pause and start draining without sleeping out the 50
    // ms.
    cv_.notify_one();
    driverLog("Korvel detection: paused\n");
}

void DetectionRunner::Resume() {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    const bool wasPaused = paused_.exchange(false, std::memory_order_acq_rel);
    // The notify happens even when nothing was paused, which costs only a spurious wake.
    cv_.notify_one();
    if (wasPaused) {
        driverLog("Korvel detection: resumed\n");
    }
}

void DetectionRunner::UpdateConfig(std::shared_ptr<const DetectionConfig> config) {
    // A null configuration is ignored, and the current one stays.
    if (!config) {
        return;
    }
    // The loop applies it on its next pass by comparing pointers, so storing the same object again
    // changes nothing.
    config_.store(std::move(config));
    cv_.notify_one();
}

std::shared_ptr<const DetectionConfig> DetectionRunner::currentConfig() const {
    return config_.load();
}

void DetectionRunner::NotifyAudio() {
    // The count is only for audioNotifications; the loop itself decides by ring_->hasData.
    audioNotifications_.fetch_add(1, std::memory_order_relaxed);
    cv_.notify_one();
}

std::uint64_t DetectionRunner::audioNotifications() const {
    return audioNotifications_.load(std::memory_order_relaxed);
}

void DetectionRunner::reloadTrainingDataAsync(std::filesystem::path path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the latest path is kept: a second request made before the loop takes it replaces
        // the first.
        pendingReloadPath_ = std::move(path);
    }
    cv_.notify_one();
}

bool DetectionRunner::IsRunning() const {
    return running_.load(std::memory_order_acquire);
}

void DetectionRunner::detectionLoop() {
    // Holds a whole ring slot, because tryPop always copies kBlockSamples floats.
    float block[AudioRing::kBlockSamples] = {};
    std::uint64_t blockCount = 0;
    for (;;) {
        waitForWork();
        // Stop is checked before any work, so blocks still in the ring at stop are left
        // unprocessed.
        if (stopRequested_.load(std::memory_order_acquire)) {
            break;
        }
        applyPendingReload();
        const std::shared_ptr<const DetectionConfig> config = config_.load();
        if (config != appliedConfig_) {
            applyConfig(*config);
            appliedConfig_ = config;
        }
        // While paused, blocks are popped and discarded, so the producer keeps finding free slots
        // and detection resumes on fresh audio.
        if (paused_.load(std::memory_order_acquire)) {
            while (ring_->tryPop(block, &blockCount)) {
            }
            continue;
        }
        // The publication comes before this pass's blocks, so a change they cause is reported on
        // the next pass.
        publishStateChange();
        // The training flag is read once per pass, so every block of one drain takes the same
        // path.
        const bool training = sessionSlot_ != nullptr &&
                              sessionSlot_->trainingActiveFlag().load(std::memory_order_acquire);
        while (ring_->tryPop(block, &blockCount)) {
            processBlock(block, blockCount, training);
        }
    }
    // The detector and state machine are destroyed on the one thread that used them, before
    // threadExited_ lets Stop finish its wait.
    stateMachine_.reset();
    detector_.reset();
    driverLog("Korvel detection: thread exiting cleanly (triggers=%u)\n",
              triggerCount_.load(std::memory_order_relaxed));
    threadExited_.store(true, std::memory_order_release);
}

void DetectionRunner::waitForWork() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A paused thread waits for its resume (or stop) rather than for blocks, so it drains the
    // ring once per wait instead of spinning while the blocks keep coming.
    const bool paused = paused_.load(std::memory_order_acquire);
    // paused was sampled under the lock, so it decides which wake condition applies for this whole
    // wait.
    cv_.wait_for(lock, kWaitLimit, [&] {
        if (stopRequested_.load(std::memory_order_acquire)) {
            return true;
        }
        if (paused) {
            return !paused_.load(std::memory_order_acquire);
        }
        // When not paused, a new pause or any unread block ends the wait; otherwise it times out
        // after kWaitLimit.
        return paused_.load(std::memory_order_acquire) || ring_->hasData();
    });
}

void DetectionRunner::applyPendingReload() {
    std::optional<std::filesystem::path> path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The path is taken and cleared under the lock, so a request made meanwhile waits for the
        // next pass and is applied once.
        path = std::exchange(pendingReloadPath_, std::nullopt);
    }
    // Without a detector the request is discarded, not kept for later.
    if (!path || !detector_) {
        return;
    }
    const std::string text = common::pathText(*path);
    // The load runs on the detection thread between blocks, so it never overlaps detect.
    if (detector_->loadTrainingData(*path)) {
        driverLog("Korvel detection: reloaded training profile from %s (D-24 in-memory swap)\n",
                  text.c_str());
    } else {
        driverLog(
            "Korvel detection: WARNING - reloadTrainingDataAsync loadTrainingData failed for %s; "
            "detector retains prior profile\n",
            text.c_str());
    }
}

// Start calls this before the thread exists, and afterwards only the detection thread does, so one
// thread at a time touches the detector and state machine.
void DetectionRunner::applyConfig(const DetectionConfig& config) {
    if (detector_) {
        detector_->setSensitivity(config.sensitivity);
    }
    if (stateMachine_) {
        stateMachine_->configure(stateMachineConfig(config));
        // Every tap also publishes its time, on the thread as before its start: the provider
        // never changes the configuration, so a callback that only counted would leave the
        // driver state without a trigger time for good.
        stateMachine_->setTapCallback([this] { pushTap(); });
    }
}

void DetectionRunner::publishStateChange() {
    if (!statePublisher_ || !stateMachine_) {
        return;
    }
    const char* name = lowerCaseStateName(stateMachine_->getState());
    // Only a change of state name is published, and it carries no trigger time.
    if (lastStateName_ == name) {
        return;
    }
    statePublisher_(name, std::nullopt);
    lastStateName_ = name;
}

void DetectionRunner::processBlock(const float* block, std::uint64_t count, bool training) {
    if (training) {
        // A shared owner: the session outlives this feed even when a request resets the slot
        // meanwhile. Without a session the block is dropped.
        if (const std::shared_ptr<TrainingSession> session = sessionSlot_->trainingSession()) {
            session->addSample(block, count);
            // tryAutoCompute is tried after every added block.
            session->tryAutoCompute();
        }
        return;
    }
    const detection::DetectionResult result = detector_->detect(block, count);
    // The clock advances by this block's sample count, so the state machine's durations follow the
    // samples fed, not wall time.
    stateMachine_->update(result.confidence, clock_.advance(count));
}

void DetectionRunner::pushTap() {
    // The tap is queued before it is counted and published, so the queue always holds it first.
    tapQueue_->push(TapCommand{});
    // fetch_add returns the previous count, so adding one gives this tap's number; the first tap
    // logs n=1.
    const std::uint32_t n = triggerCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    driverLog("Korvel detection: TapCommand pushed (n=%u)\n", n);
    if (statePublisher_) {
        // This is the one publication that carries a time; publishStateChange always sends none.
        statePublisher_("triggered", std::chrono::system_clock::now());
    }
}

}  // namespace korvel::driver
