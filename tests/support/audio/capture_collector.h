// Collects what an audio capture delivers, each packet with its arrival time on the steady clock;
// tests wait on it instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/audio_capture.h"

namespace korvel::testing {

// How long a test waits for audio that is on its way.
inline constexpr std::chrono::milliseconds kAudioTimeout{10000};

class CaptureCollector {
  public:
    struct Packet {
        std::size_t first = 0;  // the index of its first sample among all samples delivered
        std::vector<float> samples;
        std::chrono::steady_clock::time_point at;  // when the callback received it
    };

    // The callback to give the capture; it must not outlive the collector.
    audio::AudioCallback callback();

    bool waitForSamples(std::size_t count, std::chrono::milliseconds timeout = kAudioTimeout);
    // Waits for the first sample louder than the level (in magnitude) in the packets from the
    // index fromPacket on; its index among all samples delivered, or nothing on time-out.
    std::optional<std::size_t> waitForOnset(double level, std::size_t fromPacket,
                                            std::chrono::milliseconds timeout);

    // When the callback received the sample of the given index; nothing before it has.
    std::optional<std::chrono::steady_clock::time_point> receivedAt(std::size_t sample) const;

    std::vector<float> samples() const;
    std::vector<Packet> packets() const;
    Packet packet(std::size_t index) const;
    std::size_t sampleCount() const;
    std::size_t packetCount() const;
    // The longest time between the arrivals of two packets in a row, both at or after the time;
    // zero when fewer than two arrived since.
    std::chrono::steady_clock::duration longestWaitSince(
        std::chrono::steady_clock::time_point since) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    std::vector<Packet> packets_;
};

// The first endpoint the capture lists that passes the test; a test failure and an empty
// record when none does.
audio::AudioDeviceInfo findCaptureDevice(
    audio::IAudioCapture& capture, const std::function<bool(const audio::AudioDeviceInfo&)>& test);
audio::AudioDeviceInfo defaultCaptureDevice(audio::IAudioCapture& capture);

// Selects the device and starts the capture into the collector; fatal test failures when it
// cannot.
void startCollecting(audio::IAudioCapture& capture, const audio::AudioDeviceInfo& device,
                     CaptureCollector& collector);

}  // namespace korvel::testing
