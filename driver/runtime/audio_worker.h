// The driver's microphone. A thread of its own (the audio thread) enters the multithreaded COM
// apartment, creates the WASAPI capture, chooses a device and captures until it is told to stop.
// Each packet goes, on the capture's own thread, into the ring that the detection runner reads;
// the worker also publishes the device's sample rate and the packets' level, and lists the
// capture devices.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "driver/runtime/audio_ring.h"
#include "platform/win_base.h"

namespace korvel::driver {

class DetectionRunner;

// Runtime thread: construction, Start, Stop, SetDetectionRunner, destruction. Any thread:
// sampleRate, level, enumerateDevices. The detection thread: the ring's consuming side.
class AudioWorker {
  public:
    // The two calls of the audio thread that tests replace, to reach failures that this
    // machine cannot produce.
    using ApartmentEntry = HRESULT (*)(LPVOID reserved, DWORD coInit);
    using CaptureFactory = std::unique_ptr<audio::IAudioCapture> (*)();

    AudioWorker();
    AudioWorker(ApartmentEntry enterApartment, CaptureFactory createCapture);
    ~AudioWorker();
    AudioWorker(const AudioWorker&) = delete;
    AudioWorker& operator=(const AudioWorker&) = delete;

    // Starts the audio thread; true when it runs. Its failures show later, as a sample rate
    // that stays 0.
    bool Start();
    // Safe twice and before Start. Waits at most 2 s for the audio thread, then leaves it.
    void Stop();
    // Once this returns, no packet handler uses the previous runner any more, so the caller may
    // destroy it.
    void SetDetectionRunner(DetectionRunner* runner);
    // 0 until the audio thread has started capture.
    std::uint32_t sampleRate() const;
    // The RMS of the last packet, full scale 1.0; 0 once capture has stopped, by Stop or because
    // the device was lost.
    float level() const;
    // The running capture's device list, or none while there is no capture.
    std::vector<audio::AudioDeviceInfo> enumerateDevices();
    AudioRing& ring();

  private:
    struct State;
    struct Run;

    static void threadMain(const std::shared_ptr<Run>& run);
    static bool captureUntilStopped(Run& run);
    static void onAudioFrames(Run& run, audio::IAudioCapture& source, const float* samples,
                              std::size_t count);
    static void onStreamEnded(Run& run);

    std::shared_ptr<State> state_;
    std::shared_ptr<Run> run_;  // the current or last audio thread's
    std::thread thread_;
    std::atomic<bool> running_{false};
    ApartmentEntry enterApartment_;
    CaptureFactory createCapture_;
};

}  // namespace korvel::driver
