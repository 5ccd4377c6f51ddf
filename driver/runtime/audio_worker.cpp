#include "driver/runtime/audio_worker.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "driver/log/driver_log.h"
#include "driver/runtime/block_assembler.h"
#include "driver/runtime/detection_runner.h"
#include "driver/util/thread_exit_wait.h"
#include "platform/win_combaseapi.h"

namespace korvel::driver {

// What the worker, its audio threads and their capture callbacks share. Each of them holds an
// owner, so a detached audio thread, and the capture it may still run, never reach freed
// memory when the worker is destroyed.
struct AudioWorker::State {
    std::atomic<DetectionRunner*> runner{nullptr};
    std::atomic<std::uint32_t> sampleRate{0};
    std::atomic<float> level{0.0f};
    // Packet handlers under way. Whoever must know that no handler still uses what it changes
    // waits for this to reach 0; the handlers themselves never wait, lock or allocate.
    std::atomic<std::uint32_t> handlersInFlight{0};
    AudioRing ring;
    // The running capture, shown to enumerateDevices, which calls it under the lock: the audio
    // thread takes it back under the same lock before releasing it.
    std::mutex captureMutex;
    audio::IAudioCapture* capture = nullptr;
};

// One audio thread's own flags and carried samples, made by each Start. A thread that Stop had
// to leave behind keeps its Run, so its late steps cannot disturb a later thread's.
struct AudioWorker::Run {
    Run(std::shared_ptr<State> sharedState, ApartmentEntry enter, CaptureFactory create)
        : state(std::move(sharedState)), enterApartment(enter), createCapture(create) {}

    std::shared_ptr<State> state;
    // Made by this run's capture thread at its first packet, at the rate the stream runs at, and
    // used by that thread alone: every start, and so every device, begins with nothing carried,
    // and there is no reset that could race the producer. A run left behind is inactive, so its
    // capture never reaches it again.
    std::optional<BlockAssembler> assembler;
    ApartmentEntry enterApartment;
    CaptureFactory createCapture;
    std::mutex mutex;  // carries the stop request to the waiting thread
    std::condition_variable cv;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> active{true};  // packets are handled while set
    std::atomic<bool> threadExited{false};
};

namespace {

constexpr wchar_t kPreferredDeviceName[] = L"Razevi";

HRESULT enterComApartment(LPVOID reserved, DWORD coInit) {
    return CoInitializeEx(reserved, coInit);
}

bool isPreferred(const audio::AudioDeviceInfo& device) {
    return device.name.find(kPreferredDeviceName) != std::wstring::npos;
}

// The first preferred device, else the first default one, else the first.
std::size_t chooseDevice(const std::vector<audio::AudioDeviceInfo>& devices) {
    auto chosen = std::find_if(devices.begin(), devices.end(), isPreferred);
    if (chosen == devices.end()) {
        chosen =
            std::find_if(devices.begin(), devices.end(),
                         [](const audio::AudioDeviceInfo& device) { return device.isDefault; });
    }
    return chosen == devices.end() ? 0 : static_cast<std::size_t>(chosen - devices.begin());
}

float rootMeanSquare(const float* samples, std::size_t count) {
    double squares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        squares += static_cast<double>(samples[i]) * samples[i];
    }
    return static_cast<float>(
        std::sqrt(squares / static_cast<double>(std::max<std::size_t>(count, 1))));
}

// Counts a packet handler for its whole run. The entry is sequentially consistent, so a waiter
// that has just changed a flag or pointer (sequentially consistent too) and then sees 0 knows
// that every later handler sees the change.
class HandlerScope {
  public:
    explicit HandlerScope(std::atomic<std::uint32_t>& count) : count_(count) {
        count_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~HandlerScope() { count_.fetch_sub(1, std::memory_order_release); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

  private:
    std::atomic<std::uint32_t>& count_;
};

// Handlers are a copy and a few atomic operations long, so the wait is short.
void waitForHandlers(const std::atomic<std::uint32_t>& count) {
    while (count.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
}

// Shows the capture to enumerateDevices for as long as it lives.
class CapturePublication {
  public:
    CapturePublication(std::mutex& mutex, audio::IAudioCapture*& slot,
                       audio::IAudioCapture* capture)
        : mutex_(mutex), slot_(slot), capture_(capture) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot_ = capture_;
    }
    // A later thread may have shown its own capture meanwhile; that one stays.
    ~CapturePublication() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot_ == capture_) {
            slot_ = nullptr;
        }
    }
    CapturePublication(const CapturePublication&) = delete;
    CapturePublication& operator=(const CapturePublication&) = delete;

  private:
    std::mutex& mutex_;
    audio::IAudioCapture*& slot_;
    audio::IAudioCapture* capture_;
};

}  // namespace

AudioWorker::AudioWorker() : AudioWorker(enterComApartment, audio::createWASAPICapture) {}

AudioWorker::AudioWorker(ApartmentEntry enterApartment, CaptureFactory createCapture)
    : state_(std::make_shared<State>()),
      enterApartment_(enterApartment),
      createCapture_(createCapture) {
    driverLog("Korvel: AudioWorker created\n");
}

AudioWorker::~AudioWorker() {
    Stop();
}

bool AudioWorker::Start() {
    if (running_.load(std::memory_order_acquire)) {
        driverLog("Korvel: AudioWorker::Start called while already running\n");
        return thread_.joinable();
    }
    run_ = std::make_shared<Run>(state_, enterApartment_, createCapture_);
    state_->sampleRate.store(0, std::memory_order_release);
    state_->level.store(0.0f, std::memory_order_release);
    running_.store(true, std::memory_order_release);
    thread_ = std::thread(threadMain, run_);
    driverLog("Korvel: AudioWorker thread spawned\n");
    return thread_.joinable();
}

void AudioWorker::Stop() {
    if (!thread_.joinable()) {
        running_.store(false, std::memory_order_release);
        return;
    }
    // From here on no packet of this run touches the ring or the runner, also when the thread
    // has to be left behind below.
    run_->active.store(false, std::memory_order_seq_cst);
    waitForHandlers(state_->handlersInFlight);
    // After the wait, so that no packet of this run stores its level over the reset.
    state_->level.store(0.0f, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(run_->mutex);
        run_->stopRequested.store(true, std::memory_order_release);
    }
    run_->cv.notify_all();
    if (waitForThreadExit(run_->threadExited)) {
        thread_.join();
        driverLog("Korvel: AudioWorker thread joined cleanly\n");
    } else {
        // The thread owns its Run and, through it, the State: leaving it is safe.
        driverLog(
            "Korvel: audio worker did not exit within 2 s watchdog - detaching (T3 "
            "mitigation)\n");
        thread_.detach();
    }
    running_.store(false, std::memory_order_release);
}

void AudioWorker::SetDetectionRunner(DetectionRunner* runner) {
    state_->runner.store(runner, std::memory_order_seq_cst);
    driverLog("Korvel: AudioWorker SetDetectionRunner=%p\n", static_cast<void*>(runner));
    waitForHandlers(state_->handlersInFlight);
}

std::uint32_t AudioWorker::sampleRate() const {
    return state_->sampleRate.load(std::memory_order_acquire);
}

float AudioWorker::level() const {
    return state_->level.load(std::memory_order_acquire);
}

std::vector<audio::AudioDeviceInfo> AudioWorker::enumerateDevices() {
    std::lock_guard<std::mutex> lock(state_->captureMutex);
    if (state_->capture == nullptr) {
        return {};
    }
    return state_->capture->enumerateDevices();
}

AudioRing& AudioWorker::ring() {
    return state_->ring;
}

void AudioWorker::threadMain(const std::shared_ptr<Run>& run) {
    const HRESULT hr = run->enterApartment(nullptr, COINIT_MULTITHREADED);
    if (hr == RPC_E_CHANGED_MODE) {
        driverLog(
            "Korvel: audio worker thread already in another COM apartment (RPC_E_CHANGED_MODE = "
            "0x80010106) — bailing out\n");
    } else if (FAILED(hr)) {
        driverLog("Korvel: audio worker CoInitializeEx failed hr=0x%08X\n",
                  static_cast<unsigned>(hr));
    } else {
        driverLog("Korvel: audio worker thread COM apartment = MTA (hr=0x%08X)\n",
                  static_cast<unsigned>(hr));
        const bool stopped = captureUntilStopped(*run);
        CoUninitialize();
        if (stopped) {
            driverLog("Korvel: audio worker thread exiting cleanly\n");
        }
    }
    run->active.store(false, std::memory_order_release);
    run->threadExited.store(true, std::memory_order_release);
}

// False on a failure, which it has logged. The capture is released here, on the audio thread
// and inside its apartment, whichever way this returns.
bool AudioWorker::captureUntilStopped(Run& run) {
    State& state = *run.state;
    const std::unique_ptr<audio::IAudioCapture> capture = run.createCapture();
    if (!capture) {
        driverLog("Korvel: audio worker createWASAPICapture returned null - bailing out\n");
        return false;
    }
    const CapturePublication publication(state.captureMutex, state.capture, capture.get());
    {
        const std::vector<audio::AudioDeviceInfo> devices = capture->enumerateDevices();
        if (devices.empty()) {
            driverLog(
                "Korvel: audio worker enumerateDevices returned 0 capture endpoints - bailing "
                "out\n");
            return false;
        }
        const std::size_t index = chooseDevice(devices);
        if (!capture->selectDeviceById(devices[index].id)) {
            driverLog(
                "Korvel: audio worker selectDeviceById failed for device index %zu - bailing "
                "out\n",
                index);
            return false;
        }
        driverLog(
            "Korvel: audio worker selected device index=%zu of %zu (isDefault=%d, "
            "razevi=%d)\n",
            index, devices.size(), devices[index].isDefault ? 1 : 0,
            isPreferred(devices[index]) ? 1 : 0);
    }
    // The capture, and this callback with it, dies before this thread lets go of its Run.
    capture->setAudioCallback(
        [&run, source = capture.get()](const float* samples, std::size_t count) {
            onAudioFrames(run, *source, samples, count);
        });
    capture->setStreamEndedCallback([&run] { onStreamEnded(run); });
    if (!capture->startCapture()) {
        driverLog("Korvel: audio worker capture_->startCapture() failed - bailing out\n");
        return false;
    }
    const std::uint32_t rate = capture->getSampleRate();
    // A thread that Stop has already left behind must not overwrite a later thread's rate.
    if (run.active.load(std::memory_order_acquire)) {
        state.sampleRate.store(rate, std::memory_order_release);
    }
    driverLog("Korvel: audio worker capture started (sampleRate=%u, channels=%u)\n", rate,
              static_cast<unsigned>(capture->getChannelCount()));
    {
        std::unique_lock<std::mutex> lock(run.mutex);
        run.cv.wait(lock, [&run] { return run.stopRequested.load(std::memory_order_acquire); });
    }
    capture->stopCapture();
    return true;
}

// On the capture's thread, under its callback lock. The capture set its rate before that thread
// started, so reading it here needs no lock of its own.
void AudioWorker::onAudioFrames(Run& run, audio::IAudioCapture& source, const float* samples,
                                std::size_t count) {
    State& state = *run.state;
    const HandlerScope scope(state.handlersInFlight);
    if (!run.active.load(std::memory_order_seq_cst)) {
        return;
    }
    if (!run.assembler) {
        run.assembler.emplace(state.ring, source.getSampleRate());
    }
    const BlockAssembler::PushResult pushed = run.assembler->push(samples, count);
    if (pushed.dropped != 0) {
        const std::uint32_t drops = state.ring.drops();
        // Every 100th drop is logged; a long packet may drop several blocks at once.
        if (drops / 100 != (drops - pushed.dropped) / 100) {
            driverLog("Korvel detection: ring overflow drops=%u\n", drops);
        }
    }
    // Once per packet that queued a block, after its last one: the runner wakes for its blocks,
    // not for samples that wait in the carry or blocks that the full ring refused.
    if (pushed.queued != 0) {
        if (DetectionRunner* runner = state.runner.load(std::memory_order_seq_cst)) {
            runner->NotifyAudio();
        }
    }
    // The whole packet, also the part that the ring dropped or that waits in the carry.
    state.level.store(rootMeanSquare(samples, count), std::memory_order_release);
}

// On the capture's thread, after the lost stream's last packet: no level can follow this one.
void AudioWorker::onStreamEnded(Run& run) {
    const HandlerScope scope(run.state->handlersInFlight);
    if (!run.active.load(std::memory_order_seq_cst)) {
        return;
    }
    run.state->level.store(0.0f, std::memory_order_release);
    driverLog(
        "Korvel: audio worker capture lost its device - no audio until the driver restarts\n");
}

}  // namespace korvel::driver
